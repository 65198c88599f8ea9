#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"
#include "metadata/number_text.h"

#include <array>

namespace provenix::FormatParsers {

using nlohmann::json;

namespace {

std::int32_t saturatedWholeNumber(const json* value) {
    const auto whole = wholeNumber(value);
    return whole ? NumberText::saturateToInt32(*whole) : 0;
}

std::string invokeModelName(const json& metadata) {
    const json* model = member(metadata, "model");
    if (!model || !model->is_object()) {
        return {};
    }
    if (const std::string* name = textMember(*model, "name")) {
        return *name;
    }
    return textOrEmpty(*model, "model_name");
}

// Older releases store the prompt as text, later ones as a list of weighted prompt objects
// ([{"prompt": "...", "weight": 1}]): the first element's text is the prompt.
std::string legacyPrompt(const json& image) {
    const json* prompt = member(image, "prompt");
    if (!prompt) {
        return {};
    }
    if (prompt->is_string()) {
        return prompt->get<std::string>();
    }
    if (prompt->is_array() && !prompt->empty()) {
        return textOrEmpty((*prompt)[0], "prompt");
    }
    return {};
}

}  // namespace

bool isInvokeAIMetadata(std::string_view text) {
    const auto object = readJSONObject(text);
    if (!object) {
        return false;
    }
    constexpr std::array<std::string_view, 5> keys = {"positive_prompt", "negative_prompt", "model",
                                                      "cfg_scale", "seed"};
    for (const std::string_view key : keys) {
        if (member(*object, key)) {
            return true;
        }
    }
    return false;
}

ExtractedMediaMetadata parseInvokeAI(std::string_view text, ExtractedMediaMetadata record) {
    const auto object = readJSONObject(text);
    if (!object) {
        return record;
    }
    const json& m = *object;
    record.prompt = textOrEmpty(m, "positive_prompt");
    record.negativePrompt = textOrEmpty(m, "negative_prompt");
    record.model = invokeModelName(m);
    record.steps = saturatedWholeNumber(member(m, "steps"));
    record.guidanceScale = exactDouble(member(m, "cfg_scale")).value_or(0);
    record.sampler = textOrEmpty(m, "scheduler");
    record.seed = stringValue(member(m, "seed"));
    return record;
}

bool isLegacyInvokeAIMetadata(std::string_view text) {
    const auto object = readJSONObject(text);
    if (!object) {
        return false;
    }
    const json* image = member(*object, "image");
    return image && image->is_object();
}

ExtractedMediaMetadata parseLegacyInvokeAI(std::string_view text, ExtractedMediaMetadata record) {
    const auto object = readJSONObject(text);
    if (!object) {
        return record;
    }
    const json* image = member(*object, "image");
    if (!image || !image->is_object()) {
        return record;
    }
    record.prompt = legacyPrompt(*image);
    record.steps = saturatedWholeNumber(member(*image, "steps"));
    record.guidanceScale = exactDouble(member(*image, "cfg_scale")).value_or(0);
    record.sampler = textOrEmpty(*image, "sampler");
    record.seed = stringValue(member(*image, "seed"));
    return record;
}

}  // namespace provenix::FormatParsers
