#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumagen {

using Environment = std::map<std::string, std::string>;

// The process environment as a map (every NAME=value entry of environ).
Environment processEnvironment();

// The worker's settings, read once at start from the environment.
struct WorkerConfiguration {
    double idle = 60.0;         // seconds a reusing generation worker waits for the next item
    double parentGrace = 5.0;   // seconds between losing the parent and the forced exit
    bool fakeEngine = false;    // simulated generation engine and simulated upscaler
    bool mlxMetrics = false;    // memory-metric lines on standard error
    double fakePublishPause = 0.0;  // seconds paused inside publishing, before the rename
    bool fakeConvert = false;   // simulated conversion backend
    Environment environment;    // the whole environment, for the simulated components

    static WorkerConfiguration fromEnvironment(const Environment& environment);

    // The value of `key` read as a floating-point number of milliseconds (C-locale strtod syntax,
    // the whole value, no surrounding white space), in seconds; `defaultMilliseconds` / 1000 when
    // the key is missing or its value does not parse.
    static double seconds(std::string_view key, const Environment& environment, double defaultMilliseconds);
};

// A switch is on only when its value is exactly "1".
bool environmentSwitch(const Environment& environment, std::string_view key);

// Whole value parsed as a C-locale floating-point number; nothing when it does not parse.
std::optional<double> parseCLocaleDouble(std::string_view text);

}  // namespace lumagen
