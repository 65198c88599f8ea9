#pragma once

// The backends that run generation and upscale jobs.

#include <optional>
#include <string_view>

namespace vardel {

enum class GenerationBackendID { comfyUI, localMLX, localUpscale };

// "comfyUI", "localMLX", "localUpscale".
std::string_view rawValue(GenerationBackendID backend);
// The backend of a raw value; none for any other text (display names included).
std::optional<GenerationBackendID> generationBackendFromRaw(std::string_view raw);
// "ComfyUI", "Local (MLX)", "Local Upscale (MLX)": what the history stores as a row's provider.
std::string_view displayName(GenerationBackendID backend);
// The backend whose display name this is; none for any other text.
std::optional<GenerationBackendID> generationBackendFromDisplayName(std::string_view name);

}  // namespace vardel
