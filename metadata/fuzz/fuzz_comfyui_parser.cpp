// libFuzzer target: the ComfyUI prompt-graph reader and the InvokeAI readers. Odd first bytes feed
// the text in as it is; even ones build a graph from the bytes (classes, inputs and links drawn
// from small tables), which reaches cycles, self links and deep conditioning chains quickly.
#include "metadata/format_parsers.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace provenix::FormatParsers;
using provenix::ExtractedMediaMetadata;
using nlohmann::json;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

constexpr std::array<const char*, 14> kClasses = {
    "KSampler", "KSamplerAdvanced", "SamplerCustom", "SamplerCustomAdvanced", "SaveImage", "PreviewImage",
    "CLIPTextEncode", "CLIPTextEncodeSDXL", "CheckpointLoaderSimple", "UNETLoader", "FluxGuidance",
    "BasicGuider", "ConditioningCombine", "PrimitiveNode"};
constexpr std::array<const char*, 24> kInputs = {
    "images", "samples", "latent_image", "positive", "negative", "conditioning", "conditioning_1",
    "conditioning_to", "model", "guider", "sampler", "sigmas", "noise", "seed", "noise_seed", "steps",
    "cfg", "guidance", "text", "text_g", "ckpt_name", "unet_name", "value", "sampler_name"};

// Each node takes 1 byte of class and id, then (count) pairs of input and value bytes.
json graphFromBytes(std::string_view bytes) {
    json graph = json::object();
    std::size_t i = 0;
    while (i + 2 <= bytes.size()) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
        const unsigned char head = b(i);
        const std::string id = std::to_string(b(i + 1) % 32);
        const unsigned count = (head >> 4) % 6;
        i += 2;
        json inputs = json::object();
        for (unsigned k = 0; k < count && i + 2 <= bytes.size(); ++k, i += 2) {
            const char* key = kInputs[b(i) % kInputs.size()];
            const unsigned char v = b(i + 1);
            switch (v >> 6) {
            case 0:
                inputs[key] = json::array({std::to_string(v % 32), (v >> 5) & 1});
                break;
            case 1:
                inputs[key] = "t" + std::to_string(v % 8);
                break;
            case 2:
                inputs[key] = static_cast<int>(v % 64) - 8;
                break;
            default:
                inputs[key] = (v % 64) / 4.0;
                break;
            }
        }
        graph[id] = {{"class_type", kClasses[head % kClasses.size()]}, {"inputs", std::move(inputs)}};
    }
    return graph;
}

void checkRecord(const ExtractedMediaMetadata& r, const ExtractedMediaMetadata& start) {
    check(r.sourcePlatform == start.sourcePlatform && r.width == start.width && r.aspectRatio == start.aspectRatio &&
          r.codec == start.codec);
    check(std::isfinite(r.guidanceScale) && std::isfinite(r.denoise));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    ExtractedMediaMetadata start;
    start.sourcePlatform = "platform";
    start.width = 8;
    start.aspectRatio = "1:1";
    start.codec = "avc1";

    std::string text;
    if (data[0] & 1) {
        text = std::string(input);
    } else {
        const json graph = graphFromBytes(input);
        text = (data[0] & 2) ? json{{"prompt", graph.dump()}}.dump() : graph.dump();
    }
    const bool isPrompt = isComfyUIPrompt(text);
    const ExtractedMediaMetadata r = parseComfyUI(text, start);
    checkRecord(r, start);
    check(parseComfyUI(text, start) == r);  // pure: the same input gives the same record
    if (!isPrompt) {
        // Without a node (bare or wrapped) there is nothing to read.
        check(r == start);
    }

    if (data[0] & 1) {
        if (isInvokeAIMetadata(text)) {
            checkRecord(parseInvokeAI(text, start), start);
        }
        if (isLegacyInvokeAIMetadata(text)) {
            checkRecord(parseLegacyInvokeAI(text, start), start);
        }
    }
    return 0;
}
