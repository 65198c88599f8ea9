/*
 * Checks how environment variables turn into worker settings and simulated delays. The texts go in
 * through hand-made maps, so no case reads or changes the environment of the test process itself.
 * Tables pair a text with the value it must give, and a refused text shows up as the setting's
 * default. The switch cases also check that one setting can hide another.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "LocalWorker/worker/fake_engine.h"
#include "LocalWorker/worker/worker_configuration.h"

namespace lumagen {
namespace {

TEST(WorkerConfiguration, MillisecondValuesParseAsWholeCLocaleNumbers) {
    struct Case {
        const char* value;
        double seconds;
    };
    // "1500" gives 1500 / 1000 = 1.5 s, while 60.0 is the default and marks a refused text: "5ms"
    // is not read as 5.
    const Case cases[] = {
        {"1500", 1.5}, {"0", 0.0},     {"2.5", 0.0025}, {"-5", -0.005}, {"1e3", 1.0},   {"0x10", 0.016},
        {"+7", 0.007}, {"abc", 60.0},  {"", 60.0},      {" 5", 60.0},   {"5 ", 60.0},   {"5ms", 60.0},
        {"1,5", 60.0}, {"\t1", 60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Environment env = {{"VARDEL_WORKER_IDLE_MS", c.value}};
        EXPECT_DOUBLE_EQ(WorkerConfiguration::fromEnvironment(env).idle, c.seconds);
    }
    // Infinity and NaN count as numbers here: they come through instead of the fallback of 1.
    EXPECT_TRUE(std::isinf(WorkerConfiguration::seconds("K", {{"K", "inf"}}, 1)));
    EXPECT_TRUE(std::isnan(WorkerConfiguration::seconds("K", {{"K", "nan"}}, 1)));
}

TEST(WorkerConfiguration, DefaultsAndSwitches) {
    WorkerConfiguration none = WorkerConfiguration::fromEnvironment({});
    EXPECT_DOUBLE_EQ(none.idle, 60.0);
    EXPECT_DOUBLE_EQ(none.parentGrace, 5.0);
    EXPECT_FALSE(none.fakeEngine);
    EXPECT_FALSE(none.mlxMetrics);
    EXPECT_FALSE(none.fakeConvert);
    EXPECT_DOUBLE_EQ(none.fakePublishPause, 0.0);

    // "01" and " 1" stay off, so the switch goes by the exact text and not by a parsed number.
    for (const char* off : {"0", "true", "01", " 1", "yes", ""}) {
        SCOPED_TRACE(off);
        WorkerConfiguration c = WorkerConfiguration::fromEnvironment({{"VARDEL_WORKER_FAKE_ENGINE", off},
                                                                      {"VARDEL_WORKER_FAKE_CONVERT", off}});
        EXPECT_FALSE(c.fakeEngine);
        EXPECT_FALSE(c.fakeConvert);
    }

    // Metrics only without the simulated engine; the publish pause only with it.
    Environment metricsAndPause = {{"VARDEL_WORKER_MLX_METRICS", "1"}, {"VARDEL_WORKER_FAKE_PUBLISH_PAUSE_MS", "500"},
                                   {"VARDEL_WORKER_PARENT_GRACE_MS", "250"}};
    WorkerConfiguration real = WorkerConfiguration::fromEnvironment(metricsAndPause);
    EXPECT_TRUE(real.mlxMetrics);
    EXPECT_DOUBLE_EQ(real.fakePublishPause, 0.0);
    EXPECT_DOUBLE_EQ(real.parentGrace, 0.25);
    metricsAndPause["VARDEL_WORKER_FAKE_ENGINE"] = "1";
    WorkerConfiguration fake = WorkerConfiguration::fromEnvironment(metricsAndPause);
    EXPECT_TRUE(fake.fakeEngine);
    EXPECT_FALSE(fake.mlxMetrics);
    EXPECT_DOUBLE_EQ(fake.fakePublishPause, 0.5);
    EXPECT_EQ(fake.environment.at("VARDEL_WORKER_PARENT_GRACE_MS"), "250");
}

TEST(FakeDelay, WholeMillisecondsOnlyAndClampedToOneSleep) {
    struct Case {
        const char* value;
        std::uint64_t microseconds;
    };
    // 9999999 ms would be 9999999000 microseconds; the cap of 4294967000 is the last whole
    // millisecond below 2^32. A negative becomes 0, while a number too long to parse takes the
    // default of 10 ms.
    const Case cases[] = {
        {"25", 25000}, {"+7", 7000}, {"0", 0}, {"2.5", 10000}, {"abc", 10000}, {"", 10000}, {" 3", 10000},
        {"3 ", 10000}, {"-3", 0},    {"99999999999999999999", 10000}, {"9999999", 4294967000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fakeDelayMicroseconds({{"VARDEL_WORKER_FAKE_STEP_MS", c.value}}, "VARDEL_WORKER_FAKE_STEP_MS", 10),
                  c.microseconds);
    }
    EXPECT_EQ(fakeDelayMicroseconds({}, "VARDEL_WORKER_FAKE_STEP_MS", 10), 10000u);
}

}  // namespace
}  // namespace lumagen
