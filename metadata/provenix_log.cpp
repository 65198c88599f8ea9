/*
 * Provides the module's stderr logger and masks private values for its messages. extraction()
 * builds the logger on first use, and privateArgument consults its current level on every call, so
 * a level changed at run time decides whether values formatted afterwards appear in full.
 */
#include "metadata/provenix_log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace provenix::log {

const std::shared_ptr<spdlog::logger>& extraction() {
    // Not registered with spdlog's global registry, so it never clashes with the application's loggers.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto created = std::make_shared<spdlog::logger>(std::string(kSubsystem) + ".Extraction", std::move(sink));
        created->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
        created->set_level(spdlog::level::info);
        return created;
    }();
    return logger;
}

bool debugLoggingEnabled() {
    return extraction()->should_log(spdlog::level::debug);
}

std::string privateArgument(std::string_view value) {
    if (debugLoggingEnabled()) {
        return std::string(value);
    }
    return "<private>";
}

}  // namespace provenix::log
