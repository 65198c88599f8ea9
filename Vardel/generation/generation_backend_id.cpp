#include "Vardel/generation/generation_backend_id.h"

#include <array>

namespace vardel {

namespace {
struct BackendNames {
    GenerationBackendID backend;
    std::string_view raw;
    std::string_view display;
};
constexpr std::array<BackendNames, 3> backendNames{{
    {GenerationBackendID::comfyUI, "comfyUI", "ComfyUI"},
    {GenerationBackendID::localMLX, "localMLX", "Local (MLX)"},
    {GenerationBackendID::localUpscale, "localUpscale", "Local Upscale (MLX)"},
}};
}  // namespace

std::string_view rawValue(GenerationBackendID backend) {
    for (const auto& n : backendNames)
        if (n.backend == backend) return n.raw;
    return {};
}

std::optional<GenerationBackendID> generationBackendFromRaw(std::string_view raw) {
    for (const auto& n : backendNames)
        if (n.raw == raw) return n.backend;
    return std::nullopt;
}

std::string_view displayName(GenerationBackendID backend) {
    for (const auto& n : backendNames)
        if (n.backend == backend) return n.display;
    return {};
}

std::optional<GenerationBackendID> generationBackendFromDisplayName(std::string_view name) {
    for (const auto& n : backendNames)
        if (n.display == name) return n.backend;
    return std::nullopt;
}

}  // namespace vardel
