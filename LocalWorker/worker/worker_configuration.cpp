#include "LocalWorker/worker/worker_configuration.h"

#include <locale.h>
#include <unistd.h>

#include <cstdlib>

namespace lumagen {

Environment processEnvironment() {
    Environment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
}

bool environmentSwitch(const Environment& environment, std::string_view key) {
    auto it = environment.find(std::string(key));
    return it != environment.end() && it->second == "1";
}

std::optional<double> parseCLocaleDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space; the whole value must be the number, so refuse it here.
    unsigned char first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string copy(text);
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

double WorkerConfiguration::seconds(std::string_view key, const Environment& environment, double defaultMilliseconds) {
    auto it = environment.find(std::string(key));
    double milliseconds = defaultMilliseconds;
    if (it != environment.end()) {
        if (auto parsed = parseCLocaleDouble(it->second)) milliseconds = *parsed;
    }
    return milliseconds / 1000.0;
}

WorkerConfiguration WorkerConfiguration::fromEnvironment(const Environment& environment) {
    WorkerConfiguration c;
    c.idle = seconds("VARDEL_WORKER_IDLE_MS", environment, 60000);
    c.parentGrace = seconds("VARDEL_WORKER_PARENT_GRACE_MS", environment, 5000);
    c.fakeEngine = environmentSwitch(environment, "VARDEL_WORKER_FAKE_ENGINE");
    c.mlxMetrics = !c.fakeEngine && environmentSwitch(environment, "VARDEL_WORKER_MLX_METRICS");
    c.fakePublishPause = c.fakeEngine ? seconds("VARDEL_WORKER_FAKE_PUBLISH_PAUSE_MS", environment, 0) : 0.0;
    c.fakeConvert = environmentSwitch(environment, "VARDEL_WORKER_FAKE_CONVERT");
    c.environment = environment;
    return c;
}

}  // namespace lumagen
