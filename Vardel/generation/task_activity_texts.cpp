/*
 * Turns the state of jobs and run items into the short texts that the task views show. The
 * functions keep no state and work only from their arguments, so the same input gives the same
 * text. Larger texts are built from smaller ones: a detail line joins a status, a time from
 * TaskTimeLeft and a location from outputLocationText. An empty string or an empty optional means
 * there is nothing to show, and the callers here leave that part out.
 */
#include "Vardel/generation/task_activity_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vardel {

namespace {

// The separator is added only once out holds text, so empty parts at the front leave no stray
// separator. An empty part further on would still get one, which is why callers test a part before
// adding it.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::string sizeText(const JobRunSize& size) { return std::to_string(size.width) + " \u00D7 " + std::to_string(size.height); }

std::string quoted(const std::string& title) { return "\u201C" + title + "\u201D"; }

}  // namespace

std::optional<std::string> TaskTimeLeft::describe(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // Rounding up comes first, so 59.2 counts as 60 seconds and is no longer "less than a minute".
    // Negative values end up in that wording too.
    const double up = std::ceil(seconds);
    // Room for the 59 seconds added below.
    if (up >= 9.2e18 || up < -9.2e18) return std::nullopt;
    const auto s = static_cast<std::int64_t>(up);
    if (s <= 59) return "less than a minute";
    // Adding 59 makes the division by 60 round up to whole minutes: 60 gives 119 and "about 1
    // min", 61 gives 120 and "about 2 min".
    const std::int64_t t = s + 59;
    // The hour test uses the raised value, so 3540 seconds is still "about 59 min", while 3541
    // becomes 3600 and reads "about 1 h" instead of "about 60 min".
    if (t <= 3599) return "about " + std::to_string(t / 60) + " min";
    const std::int64_t h = t / 3600;
    const std::int64_t m = t / 60;
    // m counts all the minutes, hours included. For 5400 seconds t is 5459, h is 1 and m is 90,
    // which gives "about 1 h 30 min".
    if (m == h * 60) return "about " + std::to_string(h) + " h";
    return "about " + std::to_string(h) + " h " + std::to_string(m % 60) + " min";
}

std::string outputLocationText(const std::string& projectName, const std::optional<std::string>& subfolder) {
    std::vector<std::string> parts{projectName};
    const std::string text = subfolder.value_or(std::string());
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        const std::string piece = text.substr(start, slash - start);
        // Drops the same pieces as normalizedSubfolder, so the text names the folder that the
        // cleaned subfolder leads to. Project "P" with "a//b/../c" gives "P / a / b / c".
        if (!piece.empty() && piece != "." && piece != "..") parts.push_back(piece);
        start = slash + 1;
    }
    return joined(parts, " / ");
}

std::string generationStatusText(const GenerationJobStatus& status) {
    switch (status.kind()) {
    case GenerationJobStatus::Kind::failed: return {};
    case GenerationJobStatus::Kind::queued: return "Waiting";
    case GenerationJobStatus::Kind::loadingModel: return "Loading model\u2026";
    case GenerationJobStatus::Kind::completed: return "Finishing\u2026";
    case GenerationJobStatus::Kind::running:
        // Without a usable total there is no "of t" to show.
        if (status.total() < 1) return "Generating\u2026";
        return "Step " + std::to_string(status.step()) + " of " + std::to_string(status.total());
    }
    return {};
}

std::string GenerationProgressTexts::titleText(const GenerationJob& job, const std::vector<QUuid>& canvasRun) {
    if (std::find(canvasRun.begin(), canvasRun.end(), job.id) == canvasRun.end()) return "Generating";
    const int position = job.batchIndex + 1;
    // batchIndex counts from 0. The larger of the two numbers is shown as the total, so an index
    // of 2 with a batch size of 1 reads "3 of 3" and not "3 of 1".
    return "Generating " + std::to_string(position) + " of " + std::to_string(std::max(job.batchSize, position));
}

std::string GenerationProgressTexts::detailText(const GenerationJob& job, const std::string& projectName) {
    std::vector<std::string> parts;
    // The waiting text replaces the status and also suppresses the time left below. Once the job
    // is no longer live, a leftover waiting text is ignored.
    const bool waiting = job.waitingText && job.status.isLive();
    if (waiting)
        parts.push_back(*job.waitingText);
    else if (auto status = generationStatusText(job.status); !status.empty())
        parts.push_back(std::move(status));
    if (job.status.isRunning() && !waiting) {
        // The measured time left wins over the estimate. If describe finds no wording for it, the
        // part is dropped and the estimate is not tried.
        const auto seconds = job.secondsLeft ? job.secondsLeft : job.estimatedSeconds;
        if (seconds)
            if (const auto left = TaskTimeLeft::describe(*seconds)) parts.push_back(*left + " left");
    }
    parts.push_back("saves to " + outputLocationText(projectName, job.outputSubfolder));
    return joined(parts, " \u00B7 ");
}

std::string JobRunTexts::outputFileName(const JobRunItem& item) {
    if (!item.outputPath) return {};
    const auto slash = item.outputPath->rfind('/');
    return slash == std::string::npos ? *item.outputPath : item.outputPath->substr(slash + 1);
}

std::string JobRunTexts::itemTitle(const JobRunItem& item) {
    const bool done = item.phase == JobRunItem::Phase::done;
    const bool failed = item.phase == JobRunItem::Phase::failed;
    // An item that still waits gets the same title as a running one.
    if (!item.isUpscale()) return done ? "Generated" : failed ? "Could not generate" : "Generating";
    return (done ? "Upscaled " : failed ? "Could not upscale " : "Upscaling ") + quoted(item.title);
}

std::string JobRunTexts::itemSubtitle(const JobRunItem& item) {
    if (item.phase == JobRunItem::Phase::done) {
        if (!item.isUpscale()) return outputFileName(item);
        std::vector<std::string> parts;
        if (item.outputPath) parts.push_back(outputFileName(item));
        // item.upscale is read only after isUpscale() has held, here and in the other functions.
        parts.push_back(sizeText(item.upscale->outputSize));
        return joined(parts, " \u00B7 ");
    }
    if (!item.isUpscale()) return item.title;
    return sizeText(item.upscale->sourceSize) + " \u2192 " + sizeText(item.upscale->outputSize);
}

std::string JobRunTexts::rowTitle(const JobRunItem& item) {
    // The output's file name wins as soon as there is a path, then the item's own title, then a
    // generic word.
    if (item.outputPath) return outputFileName(item);
    if (!item.title.empty()) return item.title;
    return item.isUpscale() ? "Upscale" : "Generation";
}

std::string JobRunTexts::rowStatusText(const JobRunItem& item) {
    switch (item.phase) {
    case JobRunItem::Phase::waiting: return "Waiting";
    case JobRunItem::Phase::running: return {};
    case JobRunItem::Phase::done:
        return item.isUpscale() ? "Done \u00B7 " + sizeText(item.upscale->outputSize) : "Done";
    case JobRunItem::Phase::failed: return "Failed";
    }
    return {};
}

std::string JobRunTexts::progressStatusText(const GenerationJob* job, bool isUpscale) {
    if (job) {
        const auto& status = job->status;
        // A job whose backend waits on where it runs says so in place of its progress.
        if (job->waitingText && status.isLive()) return *job->waitingText;
        if (status.kind() == GenerationJobStatus::Kind::queued) return "Waiting";
        if (status.kind() == GenerationJobStatus::Kind::loadingModel) return "Loading the model";
        // With a total of 1 the percentage could only jump from 0 to 100, so such a job falls
        // through to the plain word below. Finished and failed jobs end there too.
        if (status.isRunning() && status.total() >= 2) {
            std::string text = percentText(std::clamp(double(status.step()) / double(status.total()), 0.0, 1.0));
            // Unlike detailText, this does not fall back to estimatedSeconds.
            if (job->secondsLeft)
                if (const auto left = TaskTimeLeft::describe(*job->secondsLeft)) text += " \u00B7 " + *left + " left";
            return text;
        }
    }
    return isUpscale ? "Upscaling" : "Generating";
}

JobRunTexts::Progress JobRunTexts::progressFraction(const JobRunItem& item, const GenerationJob* job, bool inListRow) {
    const bool consulted = inListRow ? item.phase == JobRunItem::Phase::running : item.isUnfinished();
    // The empty result has fraction 0 and determinate false, which tells the caller that no share
    // of the work is known.
    if (!consulted || !job || !job->status.isRunning() || job->status.total() < 2) return {};
    return {std::clamp(double(job->status.step()) / double(job->status.total()), 0.0, 1.0), true};
}

std::string JobRunTexts::listHeader(const std::vector<JobRunItem>& items) {
    if (std::any_of(items.begin(), items.end(), [](const JobRunItem& i) { return i.isUnfinished(); }))
        return "Working on " + jobRunProgressText(items);
    // Failed items count in the total but not as done: three done and one failed give "Finished 3
    // of 4".
    const auto done = std::count_if(items.begin(), items.end(),
                                    [](const JobRunItem& i) { return i.phase == JobRunItem::Phase::done; });
    return "Finished " + std::to_string(done) + " of " + std::to_string(items.size());
}

std::string JobRunTexts::locationText(const JobRunItem& item, const std::string& projectName) {
    return std::string(item.isUnfinished() ? "Saves" : "Saved") + " to " +
           outputLocationText(projectName, item.outputSubfolder);
}

}  // namespace vardel
