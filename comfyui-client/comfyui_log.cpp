#include "comfyui-client/comfyui_log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace comfyui::log {

const std::shared_ptr<spdlog::logger>& comfyUI() {
    // Not registered with spdlog's global registry, so it never clashes with the application's loggers.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto created = std::make_shared<spdlog::logger>(std::string(kSubsystem) + "." + std::string(kCategory),
                                                        std::move(sink));
        created->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
        created->set_level(spdlog::level::info);
        return created;
    }();
    return logger;
}

}  // namespace comfyui::log
