// The settings of a stored run: parameters, backend, template.

#include "Vardel/genfields/history_run_settings.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using comfyui::AnyCodableValue;

TEST(HistoryRunSettings, NothingWithoutUsableParameters) {
    // In order: no JSON, an empty object, empty text, an array, an object whose only value is
    // null, a truncated object, a bare string, and bytes that are not UTF-8. The provider and
    // template passed with them are usable, so the parameters alone decide the empty result.
    const std::optional<std::string> cases[] = {
        std::nullopt, std::string("{}"), std::string(""), std::string("[1, 2]"), std::string("{\"seed\": null}"),
        std::string("{\"seed\": 1"), std::string("\"text\""), std::string("\xff\xfe"),
    };
    for (const auto& json : cases)
        EXPECT_FALSE(decodedHistorySettings(json, "ComfyUI", "sdxl", "SDXL")) << json.value_or("(none)");
}

TEST(HistoryRunSettings, BackendByExactProviderName) {
    struct Case {
        std::string provider;
        std::optional<GenerationBackendID> backend;
    };
    // A trailing space or a different case is enough to lose the backend. The settings themselves
    // still come back, with values and template name intact, as the checks in the loop require for
    // each row.
    const Case cases[] = {
        {"ComfyUI", GenerationBackendID::comfyUI},
        {"Local (MLX)", GenerationBackendID::localMLX},
        {"Local Upscale (MLX)", GenerationBackendID::localUpscale},
        {"Local (MLX) ", std::nullopt},
        {"comfyUI", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto settings = decodedHistorySettings(std::string(R"({"seed": 42, "prompt": "a cat", "cfg": 7.5})"),
                                                     c.provider, std::nullopt, "SDXL");
        ASSERT_TRUE(settings) << c.provider;
        EXPECT_EQ(settings->backend, c.backend) << c.provider;
        EXPECT_FALSE(settings->templateID);
        EXPECT_EQ(settings->templateName, "SDXL");
        // The number types must survive decoding: 42 is compared as a 64-bit integer and 7.5 as a
        // double.
        EXPECT_EQ(settings->values.at("seed"), AnyCodableValue(std::int64_t{42}));
        EXPECT_EQ(settings->values.at("prompt"), AnyCodableValue("a cat"));
        EXPECT_EQ(settings->values.at("cfg"), AnyCodableValue(7.5));
    }
    // A nested value keeps its structure, and a given template ID is passed through.
    const auto withTemplate = decodedHistorySettings(std::string(R"({"w": [1, {"a": true}]})"), "ComfyUI", "t-1", "T");
    ASSERT_TRUE(withTemplate);
    EXPECT_EQ(withTemplate->templateID, "t-1");
    EXPECT_TRUE(withTemplate->values.at("w").isArray());
}

}  // namespace
}  // namespace vardel
