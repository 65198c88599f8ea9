/*
 * Replaces a graph's single empty latent with an uploaded picture encoded by the graph's own VAE.
 * plan() decides whether that is possible and records the latent's identifier and the VAE link;
 * latentSize() and apply() take that plan with the same graph. apply() works on a copy, so the
 * caller's graph stays as it was.
 */
#include "comfyui-client/comfyui_starting_image_graph.h"

namespace comfyui::ComfyUIStartingImageGraph {
namespace {

// Matches variants too, such as "EmptySD3LatentImage".
bool isEmptyLatent(const std::string& classType) {
    return classType.starts_with("Empty") && classType.ends_with("LatentImage") &&
           classType.size() >= std::string_view("EmptyLatentImage").size();
}

// An API-format link is a pair of node identifier and output index; index 0 is the first output.
AnyCodableValue link(const char* node) {
    return AnyCodableValue(AnyCodableValue::Array{AnyCodableValue(node), AnyCodableValue(std::int64_t{0})});
}

}  // namespace

std::optional<Plan> plan(const ComfyUIGraph& graph) {
    const std::string* latent = nullptr;
    std::size_t latentCount = 0;
    for (const auto& [id, node] : graph) {
        if (node.classType == "LoadImage") {
            // A graph that already loads a picture is left alone.
            return std::nullopt;
        }
        if (isEmptyLatent(node.classType)) {
            latent = &id;
            ++latentCount;
        }
    }
    // With two empty latents it would be unclear which one to replace.
    if (latentCount != 1) {
        return std::nullopt;
    }
    for (const auto& [id, node] : graph) {
        if (node.classType != "VAEDecode") {
            continue;
        }
        auto vae = node.inputs.find("vae");
        if (vae == node.inputs.end() || !vae->second.isArray() || vae->second.asArray()->size() != 2) {
            // The first VAEDecode met decides: if its "vae" is not a two-element link, later ones
            // are not tried.
            return std::nullopt;
        }
        return Plan{*latent, vae->second};
    }
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> latentSize(const Plan& plan, const ComfyUIGraph& graph) {
    auto node = graph.find(plan.latentNodeID);
    if (node == graph.end()) {
        return std::nullopt;
    }
    auto width = node->second.inputs.find("width");
    auto height = node->second.inputs.find("height");
    if (width == node->second.inputs.end() || height == node->second.inputs.end()) {
        return std::nullopt;
    }
    // A size that is not stored as an integer, for instance a link to another node, counts as
    // unknown.
    const std::int64_t* w = width->second.asInt();
    const std::int64_t* h = height->second.asInt();
    if (w == nullptr || h == nullptr || *w <= 0 || *h <= 0) {
        return std::nullopt;
    }
    return std::make_pair(*w, *h);
}

ComfyUIGraph apply(const Plan& plan, const ComfyUIGraph& graph, const std::string& imageName) {
    ComfyUIGraph out = graph;
    // A "batch_size" that is missing or not an integer counts as 1.
    std::int64_t batchSize = 1;
    if (auto latent = out.find(plan.latentNodeID); latent != out.end()) {
        if (auto batch = latent->second.inputs.find("batch_size"); batch != latent->second.inputs.end()) {
            if (const std::int64_t* value = batch->second.asInt()) {
                batchSize = *value;
            }
        }
    }
    out.erase(plan.latentNodeID);
    out[kLoadNodeID] = ComfyUINode{"LoadImage", {{"image", AnyCodableValue(imageName)}}};
    out[kEncodeNodeID] = ComfyUINode{"VAEEncode", {{"pixels", link(kLoadNodeID)}, {"vae", plan.vae}}};
    const char* source = kEncodeNodeID;
    // Encoding one picture gives one latent, so a larger batch needs the repeat node to keep its
    // count.
    if (batchSize > 1) {
        out[kRepeatNodeID] =
            ComfyUINode{"RepeatLatentBatch", {{"samples", link(kEncodeNodeID)}, {"amount", AnyCodableValue(batchSize)}}};
        source = kRepeatNodeID;
    }
    // Runs after the source is settled. With latent "5" and a batch of 4, an input ["5", 0]
    // becomes ["start_image_repeat", 0].
    for (auto& [id, node] : out) {
        for (auto& [name, value] : node.inputs) {
            const auto* items = value.asArray();
            if (items != nullptr && items->size() == 2 && (*items)[0].asString() != nullptr &&
                *(*items)[0].asString() == plan.latentNodeID) {
                value = link(source);
            }
        }
    }
    return out;
}

}  // namespace comfyui::ComfyUIStartingImageGraph
