#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

// The client library's own logging: subsystem "com.quorvane.ComfyUI", category "ComfyUI". Kept apart
// from the application's loggers so that the library depends on nothing of the application.
namespace comfyui::log {

inline constexpr std::string_view kSubsystem = "com.quorvane.ComfyUI";
inline constexpr std::string_view kCategory = "ComfyUI";

// Created once, thread-safely, on first use; writes to standard error at info level unless a
// caller changes its sinks or level.
const std::shared_ptr<spdlog::logger>& comfyUI();

}  // namespace comfyui::log
