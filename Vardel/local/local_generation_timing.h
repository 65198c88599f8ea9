#pragma once

// The figures behind "time left": the step timing of a running job, the remembered speed of
// earlier jobs per model and size (user default "generation.local.timingHistory"), the byte rate
// of a download, and the texts in which durations and unexpected worker exits are shown.

#include <QDateTime>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

class LocalDefaults;

struct LocalGenerationTimingSample {
    double secondsPerStep = 0;
    double finishingSeconds = 0;
    friend bool operator==(const LocalGenerationTimingSample&, const LocalGenerationTimingSample&) = default;
};

class LocalGenerationTimingHistory {
public:
    static constexpr const char* defaultsKey = "generation.local.timingHistory";
    static constexpr std::size_t samplesPerKey = 5;

    explicit LocalGenerationTimingHistory(LocalDefaults* defaults) : defaults_(defaults) {}

    // Model id, "|", width, "x", height.
    static std::string key(const std::string& modelID, std::int64_t width, std::int64_t height);
    // Empty when nothing usable is stored.
    std::map<std::string, std::vector<LocalGenerationTimingSample>> samplesByKey() const;
    void store(const std::map<std::string, std::vector<LocalGenerationTimingSample>>& samples);
    // Means of the key's samples (seconds per step, finishing seconds); none without samples.
    std::optional<std::pair<double, double>> estimate(const std::string& modelID, std::int64_t width,
                                                      std::int64_t height) const;
    // Appends a sample (a negative finishing time as 0) and keeps the newest five; a sample
    // whose rate is not a finite number above 0 or whose finishing time is not finite is skipped.
    void add(const std::string& modelID, std::int64_t width, std::int64_t height, LocalGenerationTimingSample sample);

private:
    LocalDefaults* defaults_;
};

struct LocalGenerationTimeEstimator {
    double finishingSeconds = 0;
    std::optional<double> fallbackSecondsPerStep;
    std::optional<std::int64_t> lastStep;
    std::optional<QDateTime> lastTime;
    std::optional<std::int64_t> lastTotal;
    std::optional<std::int64_t> firstStep;
    std::vector<double> durations;

    friend bool operator==(const LocalGenerationTimeEstimator&, const LocalGenerationTimeEstimator&) = default;

    void record(std::int64_t step, std::optional<std::int64_t> total, const QDateTime& at);
    // The measured step duration: one duration only over at most two steps, else their mean.
    std::optional<double> secondsPerStep() const;
    // The rate the time left uses: measured when more than one duration or no fallback, else the
    // fallback.
    std::optional<double> rateForTimeLeft() const;

    // "less than a minute", "about 3 min", "about 1 h", "about 1 h 2 min".
    static std::string describe(double seconds);
};

struct DownloadRateEstimator {
    struct Sample {
        std::int64_t bytes = 0;
        QDateTime time;
        friend bool operator==(const Sample&, const Sample&) = default;
    };
    std::vector<Sample> samples;

    friend bool operator==(const DownloadRateEstimator&, const DownloadRateEstimator&) = default;

    void record(std::int64_t bytes, const QDateTime& at);
    std::optional<double> bytesPerSecond() const;
    // "12.3 MB/s · about 2 min left", or the rate alone when nothing is left.
    std::optional<std::string> timeLeftText(std::int64_t completed, std::int64_t total) const;
};

// The failure text of a worker that ended during a job.
std::string localWorkerExitMessage(int status, bool signaled, bool memoryTight);

}  // namespace vardel
