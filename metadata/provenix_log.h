#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

// The module's own logging: subsystem "com.quorvane.Provenix", one logger per category. It is kept
// apart from the application's logger so that the module depends on nothing of the application.
namespace provenix::log {

inline constexpr std::string_view kSubsystem = "com.quorvane.Provenix";

// The "Extraction" category. Created once, thread-safely, on first use; writes to standard error
// at info level unless a caller changes its sinks or level.
const std::shared_ptr<spdlog::logger>& extraction();

// Whether debug logging is on for the module: the logger's level is debug or finer.
bool debugLoggingEnabled();

// The text of an argument marked private: the value itself when debug logging is on, otherwise
// the placeholder "<private>".
std::string privateArgument(std::string_view value);

}  // namespace provenix::log
