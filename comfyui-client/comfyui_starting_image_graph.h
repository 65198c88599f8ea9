#pragma once

#include "comfyui-client/comfyui_wire_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace comfyui {

// Rewrites an API-format graph that starts from an empty latent so that it starts from an uploaded
// picture instead: load it, encode it with the graph's own VAE and feed every user of the latent.
namespace ComfyUIStartingImageGraph {

inline constexpr const char* kLoadNodeID = "start_image_load";
inline constexpr const char* kEncodeNodeID = "start_image_encode";
inline constexpr const char* kRepeatNodeID = "start_image_repeat";

struct Plan {
    std::string latentNodeID;
    AnyCodableValue vae;  // the VAEDecode node's "vae" link
    bool operator==(const Plan&) const = default;
};

// A plan, or nothing when the graph cannot be rewritten.
std::optional<Plan> plan(const ComfyUIGraph& graph);
// (width, height) of the plan's empty latent, or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> latentSize(const Plan& plan, const ComfyUIGraph& graph);
// The rewritten graph; never fails.
ComfyUIGraph apply(const Plan& plan, const ComfyUIGraph& graph, const std::string& imageName);

}  // namespace ComfyUIStartingImageGraph
}  // namespace comfyui
