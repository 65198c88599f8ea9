// Time estimates: step timing with its runs and fallback, the per-model history in a real
// settings file, duration texts, download rates and the texts of unexpected worker exits.

#include "Vardel/local/local_defaults.h"
#include "Vardel/local/local_generation_timing.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardel {
namespace {

// The tests feed the estimators hand-made instants and compare the exact rates and texts that come
// back. This helper turns an offset in seconds into a UTC time counted from one fixed instant, so
// no test waits or reads the clock, and at(2) minus at(0) is exactly 2000 ms. Step timing, the
// stored history and download rates are tested apart; the step estimator takes the history's rate
// as a plain number. The history test alone writes a file, inside a temporary folder.
QDateTime at(double seconds) {
    return QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + static_cast<qint64>(seconds * 1000), QTimeZone::utc());
}

TEST(LocalGenerationTiming, StepsMeasureRunsAndTheFallbackFillsIn) {
    LocalGenerationTimeEstimator e;
    e.finishingSeconds = 1.5;
    e.record(1, 10, at(0));
    // A step reported without a total keeps the last known one, so lastTotal stays 10. Steps 1 to
    // 3 arrive 2 s apart, and the time left is 2.0 * 7 + 1.5 = 15.5 s.
    e.record(2, std::nullopt, at(2));
    e.record(3, std::nullopt, at(4));
    EXPECT_EQ(e.secondsPerStep(), 2.0);
    EXPECT_EQ(e.lastTotal, 10);
    EXPECT_DOUBLE_EQ(*e.rateForTimeLeft() * (10 - 3) + e.finishingSeconds, 15.5);

    // Steps 4 to 9 arrive at 7, 10, ... 22 s. That makes eight durations in the run, of which the
    // newest five stay, and with both 2 s ones gone the rate is exactly 3.0.
    for (int step = 4; step <= 9; ++step) e.record(step, 10, at(4 + (step - 3) * 3.0));
    EXPECT_EQ(e.durations.size(), 5u);
    EXPECT_EQ(e.secondsPerStep(), 3.0);
    e.record(9, 10, at(30));  // a repeated step starts a new run
    EXPECT_TRUE(e.durations.empty());
    EXPECT_EQ(e.secondsPerStep(), std::nullopt);

    LocalGenerationTimeEstimator withFallback;
    withFallback.fallbackSecondsPerStep = 4.0;
    withFallback.record(1, 4, at(0));
    withFallback.record(2, 4, at(1));
    EXPECT_EQ(withFallback.secondsPerStep(), 1.0);
    EXPECT_EQ(withFallback.rateForTimeLeft(), 4.0) << "one duration: the history's rate";
    // The second duration moves rateForTimeLeft from the fallback of 4.0 to the measured 1.0;
    // secondsPerStep gave the measured value from the first duration on.
    withFallback.record(3, 4, at(2));
    EXPECT_EQ(withFallback.rateForTimeLeft(), 1.0);
    LocalGenerationTimeEstimator skipped;
    skipped.record(1, 8, at(0));
    // Spreading the jump from step 1 to 3 over two steps would bring in 0.5 s; the expected 1.0 is
    // the second between steps 3 and 4.
    skipped.record(3, 8, at(1));
    skipped.record(4, 8, at(2));
    EXPECT_EQ(skipped.secondsPerStep(), 1.0);
}

TEST(LocalGenerationTiming, TheHistoryKeepsFiveSamplesPerModelAndSizeInTheSettings) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath("defaults.ini"), QSettings::IniFormat);
    QSettingsLocalDefaults defaults(settings);
    LocalGenerationTimingHistory history(&defaults);
    EXPECT_EQ(LocalGenerationTimingHistory::key("m", 1024, 768), "m|1024x768");
    EXPECT_EQ(history.estimate("m", 1024, 768), std::nullopt);

    // Two of the five samples count: (1 + 3) / 2 = 2.0 and (2 + 0) / 2 = 1.0. A step time that is
    // NaN or zero, or an infinite finishing time, drops the whole sample.
    history.add("m", 1024, 768, {1.0, 2.0});
    history.add("m", 1024, 768, {3.0, -1.0});  // stored as 0
    history.add("m", 1024, 768, {std::nan(""), 1.0});
    history.add("m", 1024, 768, {0.0, 1.0});
    history.add("m", 1024, 768, {1.0, std::numeric_limits<double>::infinity()});
    EXPECT_EQ(history.estimate("m", 1024, 768), (std::pair{2.0, 1.0}));
    // Six more samples push out both older ones, since a key holds five.
    for (int i = 0; i < 6; ++i) history.add("m", 1024, 768, {10.0, 5.0});
    EXPECT_EQ(history.samplesByKey().at("m|1024x768").size(), 5u);
    EXPECT_EQ(history.estimate("m", 1024, 768), (std::pair{10.0, 5.0}));
    // Width and height are not interchangeable in the key.
    EXPECT_EQ(history.estimate("m", 768, 1024), std::nullopt);

    settings.sync();
    QSettings reread(dir.filePath("defaults.ini"), QSettings::IniFormat);
    QSettingsLocalDefaults rereadDefaults(reread);
    EXPECT_EQ(LocalGenerationTimingHistory(&rereadDefaults).estimate("m", 1024, 768), (std::pair{10.0, 5.0}));

    // What cannot be read counts as empty, and the next sample replaces it.
    defaults.setData(LocalGenerationTimingHistory::defaultsKey, "{not json");
    EXPECT_TRUE(history.samplesByKey().empty());
    defaults.setData(LocalGenerationTimingHistory::defaultsKey,
                     QByteArray::fromStdString(R"({"m|1024x768":[{"secondsPerStep":1,"finishingSeconds":1}],"x":)" +
                                               std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}"));
    // The well-formed entry for m is lost too: the stored text is read whole or not at all.
    EXPECT_TRUE(history.samplesByKey().empty());
    history.add("n", 512, 512, {2.0, 0.5});
    EXPECT_EQ(history.estimate("n", 512, 512), (std::pair{2.0, 0.5}));
}

TEST(LocalGenerationTiming, DurationTexts) {
    // Minutes round up once a full minute is reached: 61 s gives 2 min, and 3541 s gives 60 min,
    // written as 1 h. 59 s stays below that limit.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "less than a minute"},   {59, "less than a minute"}, {60, "about 1 min"}, {61, "about 2 min"},
        {3540, "about 59 min"},      {3541, "about 1 h"},        {3661, "about 1 h 2 min"}, {7200, "about 2 h"},
        {58.2, "less than a minute"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(LocalGenerationTimeEstimator::describe(seconds), text) << seconds;
}

TEST(LocalGenerationTiming, DownloadRates) {
    DownloadRateEstimator d;
    d.record(0, at(0));
    d.record(500, at(0.5));
    // Half a second of samples is too short a span for a rate.
    EXPECT_EQ(d.bytesPerSecond(), std::nullopt);
    d.record(2'000'000, at(2));
    EXPECT_DOUBLE_EQ(*d.bytesPerSecond(), 1'000'000.0);
    EXPECT_EQ(d.timeLeftText(2'000'000, 2'000'000), "1.0 MB/s");
    // 198,000,000 bytes remain at 1,000,000 per second: 198 s, rounded up to 4 min.
    EXPECT_EQ(d.timeLeftText(2'000'000, 200'000'000), "1.0 MB/s \xC2\xB7 about 4 min left");
    d.record(10, at(3));  // restarted
    EXPECT_EQ(d.samples.size(), 1u);
    d.record(20, at(14));  // the first sample is now older than ten seconds
    EXPECT_EQ(d.samples.size(), 1u);
}

TEST(LocalGenerationTiming, ExitTexts) {
    EXPECT_EQ(localWorkerExitMessage(9, true, true),
              "Local generation was stopped by signal 9 (SIGKILL). The system or another process ended it, and the "
              "cause is not known. Memory pressure is possible: this computer is short of memory for this model. Try a "
              "smaller image size or close other apps.");
    EXPECT_EQ(localWorkerExitMessage(9, true, false),
              "Local generation was stopped by signal 9 (SIGKILL). The system or another process ended it, and the "
              "cause is not known. Memory pressure is one possible cause. Try a smaller image size or close other apps.");
    EXPECT_EQ(localWorkerExitMessage(11, true, false), "Local generation stopped unexpectedly (signal 11)");
    // The last argument is true here, yet a plain exit status gets no memory hint.
    EXPECT_EQ(localWorkerExitMessage(3, false, true), "Local generation stopped unexpectedly (exit status 3)");
}

}  // namespace
}  // namespace vardel
