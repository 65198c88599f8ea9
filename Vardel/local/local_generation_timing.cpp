/*
 * Keeps the numbers behind remaining-time texts, for generation steps and for downloads. The
 * history lives in one user default: add reads all of it through samplesByKey, changes one key's
 * list and writes everything back with store, while estimate averages one key's list. The two
 * estimators stay in memory and are fed by record calls with the caller's timestamps; a step that
 * does not follow the last one, or a byte count that falls, restarts the measurement. An empty
 * optional means there is no usable figure yet, which is not the same as zero.
 */
#include "Vardel/local/local_generation_timing.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/local/local_defaults.h"
#include "Vardel/support/byte_count_text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <numeric>

namespace vardel {

// Width and height keep their order, so 1024x768 and 768x1024 have separate histories. Changing
// this format orphans the samples stored under the earlier keys.
std::string LocalGenerationTimingHistory::key(const std::string& modelID, std::int64_t width, std::int64_t height) {
    return modelID + "|" + std::to_string(width) + "x" + std::to_string(height);
}

std::map<std::string, std::vector<LocalGenerationTimingSample>> LocalGenerationTimingHistory::samplesByKey() const {
    std::map<std::string, std::vector<LocalGenerationTimingSample>> out;
    if (!defaults_) return out;
    auto data = defaults_->data(QString::fromLatin1(defaultsKey));
    if (!data) return out;
    auto o = parseOutsideJSON(std::string_view(data->data(), static_cast<std::size_t>(data->size())));
    if (o.is_discarded() || !o.is_object()) return out;
    for (auto it = o.begin(); it != o.end(); ++it) {
        // One malformed list or sample discards the whole history, not just its own key. The next
        // add then writes back a history with the new sample alone.
        if (!it->is_array()) return {};
        std::vector<LocalGenerationTimingSample> list;
        for (const auto& s : *it) {
            // The size test refuses extra members too, so a new field in a sample needs a change
            // both here and in store; otherwise what store writes is read back as empty.
            if (!s.is_object() || s.size() != 2 || !s.contains("secondsPerStep") || !s["secondsPerStep"].is_number() ||
                !s.contains("finishingSeconds") || !s["finishingSeconds"].is_number())
                return {};
            list.push_back({s["secondsPerStep"].get<double>(), s["finishingSeconds"].get<double>()});
        }
        out.emplace(it.key(), std::move(list));
    }
    return out;
}

void LocalGenerationTimingHistory::store(const std::map<std::string, std::vector<LocalGenerationTimingSample>>& samples) {
    if (!defaults_) return;
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, list] : samples) {
        auto& array = o[k] = nlohmann::json::array();
        for (const auto& s : list) {
            // nlohmann writes a non-finite number as null, which samplesByKey would refuse for the
            // whole history. The stored value is removed instead, and with it the samples of the
            // other keys.
            if (!std::isfinite(s.secondsPerStep) || !std::isfinite(s.finishingSeconds)) {
                defaults_->remove(QString::fromLatin1(defaultsKey));
                return;
            }
            array.push_back({{"secondsPerStep", s.secondsPerStep}, {"finishingSeconds", s.finishingSeconds}});
        }
    }
    defaults_->setData(QString::fromLatin1(defaultsKey), QByteArray::fromStdString(o.dump()));
}

std::optional<std::pair<double, double>> LocalGenerationTimingHistory::estimate(const std::string& modelID,
                                                                                std::int64_t width,
                                                                                std::int64_t height) const {
    const auto all = samplesByKey();
    auto it = all.find(key(modelID, width, height));
    if (it == all.end() || it->second.empty()) return std::nullopt;
    double perStep = 0, finishing = 0;
    for (const auto& s : it->second) {
        perStep += s.secondsPerStep;
        finishing += s.finishingSeconds;
    }
    const double n = static_cast<double>(it->second.size());
    return std::pair{perStep / n, finishing / n};
}

void LocalGenerationTimingHistory::add(const std::string& modelID, std::int64_t width, std::int64_t height,
                                       LocalGenerationTimingSample sample) {
    if (!std::isfinite(sample.secondsPerStep) || sample.secondsPerStep <= 0 || !std::isfinite(sample.finishingSeconds))
        return;
    if (sample.finishingSeconds < 0) sample.finishingSeconds = 0;
    auto all = samplesByKey();
    auto& list = all[key(modelID, width, height)];
    list.push_back(sample);
    // The oldest samples sit at the front: with five stored and one appended, the first is erased.
    // A longer stored list is cut to five as well.
    if (list.size() > samplesPerKey) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(samplesPerKey));
    store(all);
}

void LocalGenerationTimeEstimator::record(std::int64_t step, std::optional<std::int64_t> total, const QDateTime& at) {
    // Only the direct successor yields a duration: after step 3, step 4 adds one, while step 3
    // again or step 5 clears the list and starts afresh. A clock that runs backwards gives 0
    // instead of a negative duration.
    if (lastStep && lastTime && step == *lastStep + 1) {
        const double d = std::max(0.0, static_cast<double>(lastTime->msecsTo(at)) / 1000.0);
        durations.push_back(d);
        if (durations.size() > 5) durations.erase(durations.begin(), durations.end() - 5);
        lastStep = step;
        lastTime = at;
    } else {
        durations.clear();
        firstStep = step;
        lastStep = step;
        lastTime = at;
    }
    // An absent total leaves the last known one in place, even after a restart.
    if (total) lastTotal = total;
}

std::optional<double> LocalGenerationTimeEstimator::secondsPerStep() const {
    if (durations.empty()) return std::nullopt;
    if (durations.size() == 1) {
        if (lastStep && firstStep && *lastStep - *firstStep + 1 <= 2) return durations.front();
        return std::nullopt;
    }
    return std::accumulate(durations.begin(), durations.end(), 0.0) / static_cast<double>(durations.size());
}

std::optional<double> LocalGenerationTimeEstimator::rateForTimeLeft() const {
    // With a fallback set, a single measured duration is still ignored; the second one switches to
    // the measured mean.
    if (durations.size() > 1 || !fallbackSecondsPerStep) return secondsPerStep();
    return fallbackSecondsPerStep;
}

std::string LocalGenerationTimeEstimator::describe(double seconds) {
    // Rounding goes up twice, to whole seconds and then to whole minutes: 59.2 s becomes 60 s and
    // "about 1 min", 61 s becomes "about 2 min".
    const auto s = static_cast<std::int64_t>(std::ceil(seconds));
    if (s <= 59) return "less than a minute";
    const std::int64_t m = (s + 59) / 60;
    if (m < 60) return "about " + std::to_string(m) + " min";
    // The same rounded-up seconds as for m, so the two agree: 3541 s gives m = 60 and h = 1, shown
    // as "about 1 h"; 3661 s gives m = 62, shown as "about 1 h 2 min".
    const std::int64_t h = (s + 59) / 3600;
    if (m == 60 * h) return "about " + std::to_string(h) + " h";
    return "about " + std::to_string(h) + " h " + std::to_string(m % 60) + " min";
}

void DownloadRateEstimator::record(std::int64_t bytes, const QDateTime& at) {
    if (!samples.empty() && samples.back().bytes > bytes) samples.clear();
    samples.push_back({bytes, at});
    // The new sample has age 0 and stays, so the list is not empty after a call. A sample exactly
    // 10 seconds old stays too.
    std::erase_if(samples, [&](const Sample& s) { return s.time.msecsTo(at) > 10'000; });
}

std::optional<double> DownloadRateEstimator::bytesPerSecond() const {
    if (samples.empty()) return std::nullopt;
    const double span = static_cast<double>(samples.front().time.msecsTo(samples.back().time)) / 1000.0;
    // Asking for at least a second and for growth keeps the result above 0, which timeLeftText
    // needs when it divides by it. 10 MB at 0 s and 30 MB at 4 s give 5 MB/s.
    if (span < 1.0 || samples.back().bytes <= samples.front().bytes) return std::nullopt;
    return static_cast<double>(samples.back().bytes - samples.front().bytes) / span;
}

std::optional<std::string> DownloadRateEstimator::timeLeftText(std::int64_t completed, std::int64_t total) const {
    auto rate = bytesPerSecond();
    if (!rate) return std::nullopt;
    std::string text = byteRateText(*rate);
    if (completed < total)
        text += " \xC2\xB7 " + LocalGenerationTimeEstimator::describe(static_cast<double>(total - completed) / *rate) +
                " left";
    return text;
}

// status is read as a signal number when signaled is set and as an exit status otherwise, so a
// plain exit with status 9 gets the last text. memoryTight affects the SIGKILL text alone.
std::string localWorkerExitMessage(int status, bool signaled, bool memoryTight) {
    if (signaled && status == 9) {
        std::string text =
            "Local generation was stopped by signal 9 (SIGKILL). The system or another process ended it, and the cause "
            "is not known. ";
        text += memoryTight ? "Memory pressure is possible: this computer is short of memory for this model."
                            : "Memory pressure is one possible cause.";
        return text + " Try a smaller image size or close other apps.";
    }
    if (signaled) return "Local generation stopped unexpectedly (signal " + std::to_string(status) + ")";
    return "Local generation stopped unexpectedly (exit status " + std::to_string(status) + ")";
}

}  // namespace vardel
