// Model names matched against the server's lists, the model restore's messages and the size note.

#include "Vardel/genfields/settings_reuse.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using Kind = ParameterType::Kind;
using comfyui::AnyCodableValue;

TEST(NormalizedModelName, LastSegmentWithoutModelExtensionLowerCased) {
    struct Case {
        std::string name, expected;
    };
    // Both slashes and backslashes separate segments, and trailing separators are ignored, so
    // "folder/" gives "folder". A name of separators alone has no segment and comes back
    // unchanged, while ".ckpt" is all extension and leaves an empty text.
    const Case cases[] = {
        {"models/SDXL/JuggernautXL.safetensors", "juggernautxl"},
        {"C:\\Models\\Stable\\DreamShaper.pt", "dreamshaper"},
        {"flux1-dev.GGUF", "flux1-dev"},
        {"realvis.v5.0", "realvis.v5.0"},  // not a model extension: part of the name
        {"model.safetensors.bin", "model.safetensors"},  // one extension only
        {"folder/", "folder"},
        {"///", "///"},
        {"", ""},
        {".ckpt", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalizedModelName(c.name), c.expected) << c.name;
}

TEST(MatchingModelName, ExactThenOneDistinctNormalizedEntry) {
    const std::string recorded = "models/SDXL/JuggernautXL.safetensors";
    // Both names reduce to "juggernautxl". The result is the entry as the server spells it, not
    // the recorded name.
    EXPECT_EQ(matchingModelName(recorded, {"other.ckpt", "juggernautxl.ckpt"}), "juggernautxl.ckpt");
    // Two different entries that reduce to the same name give no match instead of a guess. It
    // makes no difference whether they differ in the folder, as here, or in the extension, as
    // below.
    EXPECT_FALSE(matchingModelName(recorded, {"a/juggernautxl.ckpt", "b/juggernautxl.ckpt"}));
    EXPECT_FALSE(matchingModelName(recorded, {"juggernautxl.ckpt", "juggernautxl.safetensors"}));
    // The same entry listed twice is one distinct candidate.
    EXPECT_EQ(matchingModelName(recorded, {"juggernautxl.ckpt", "juggernautxl.ckpt"}), "juggernautxl.ckpt");
    // "X.ckpt" reduces to "x" as well, which alone would make the match ambiguous. The exact entry
    // is looked for first and settles it.
    EXPECT_EQ(matchingModelName("x.safetensors", {"x.safetensors", "X.ckpt"}), "x.safetensors");
    EXPECT_FALSE(matchingModelName("x", {}));
}

TemplateParameter modelParameter(Kind kind, std::string label) {
    TemplateParameter p;
    p.id = "model";
    p.label = std::move(label);
    p.nodeID = "4";
    p.fieldName = kind == Kind::checkpoint ? "ckpt_name" : "unet_name";
    p.type = ParameterType::of(kind);
    // The default differs from the "current.safetensors" that the restorer starts with, so a test
    // can tell a kept value from one reset to the default.
    p.defaultValue = "default.safetensors";
    return p;
}

// The restorer keeps a pointer to the template, so the template must outlive it; a temporary
// passed here would leave the pointer dangling. The stored value uses the id "model", which is the
// id modelParameter gives.
ComfyUISettingsRestorer restorer(const WorkflowTemplate& t) {
    ComfyUISettingsRestorer r;
    r.workflowTemplate = &t;
    r.values = {{"model", AnyCodableValue("current.safetensors")}};
    return r;
}

TEST(RestoreModel, FindsTheModelOrSaysWhyNot) {
    WorkflowTemplate flux;
    flux.name = "Flux Dev";
    flux.parameters = {modelParameter(Kind::diffusionModel, "Diffusion model")};
    const std::vector<std::string> checkpoints{"sdxl/base.safetensors"};
    const std::vector<std::string> diffusion{"flux1-dev.safetensors"};
    const auto other = ComfyUISettingsRestorer::otherModelKind(checkpoints, diffusion);

    {  // found in its own list: stored, nothing noted
        auto r = restorer(flux);
        // "Flux1-Dev.gguf" matches by its normalized name, "flux1-dev", and the server's entry
        // with its own extension is what gets stored.
        r.restoreModel("Flux1-Dev.gguf", "Model", &other, checkpoints, diffusion);
        EXPECT_EQ(r.values.at("model"), AnyCodableValue("flux1-dev.safetensors"));
        EXPECT_EQ(r.report, MediaSettingsReport{});
    }
    {  // a checkpoint for a diffusion model field
        auto r = restorer(flux);
        // "base.ckpt" reduces to "base", which is missing from the diffusion models but matches
        // "sdxl/base.safetensors" among the checkpoints. That is how the note can name the other
        // kind.
        r.restoreModel("base.ckpt", "Model", &other, checkpoints, diffusion);
        EXPECT_EQ(r.values.at("model"), AnyCodableValue("current.safetensors"));
        EXPECT_TRUE(r.report.kept.empty()) << "the note says what the field kept";
        EXPECT_EQ(r.report.notes, (std::vector<std::string>{
                                      "Model: base.ckpt is a checkpoint in ComfyUI, which Flux Dev does not load; kept "
                                      "current.safetensors. Choose a template with a checkpoint setting and use the "
                                      "settings again."}));
    }
    {  // listed nowhere
        auto r = restorer(flux);
        r.restoreModel("mystery.pt", "Model", &other, checkpoints, diffusion);
        EXPECT_EQ(r.report.notes,
                  (std::vector<std::string>{"Model: mystery.pt is not one ComfyUI lists; kept current.safetensors."}));
    }
    {  // ComfyUI not connected: every list empty
        auto r = restorer(flux);
        const auto none = ComfyUISettingsRestorer::otherModelKind({}, {});
        // With every list empty, a missing name proves nothing about the model, so the note says
        // it could not be checked instead of saying that it is not listed.
        r.restoreModel("mystery.pt", "Model", &none, {}, {});
        EXPECT_EQ(r.report.notes,
                  (std::vector<std::string>{
                      "Model: mystery.pt could not be checked, as ComfyUI is not connected; kept current.safetensors."}));
        EXPECT_TRUE(r.report.kept.empty());
    }
    {  // no model recorded: kept without a note
        auto r = restorer(flux);
        r.restoreModel(std::nullopt, "Model", &other, checkpoints, diffusion);
        // The kept entry is the label of the template's field, not the "Model" passed in the call,
        // which the notes above use as their prefix.
        EXPECT_EQ(r.report.kept, (std::vector<std::string>{"Diffusion model"}));
        EXPECT_TRUE(r.report.notes.empty());
    }
    {  // a template without a model field
        WorkflowTemplate bare;
        bare.name = "Bare";
        auto r = restorer(bare);
        r.restoreModel("x.ckpt", "Model", &other, checkpoints, diffusion);
        // The restorer still holds a value under "model", but the template has no parameter for
        // it. The recorded model is listed as unused, and the report itself stays empty.
        EXPECT_EQ(r.unused, (std::vector<std::string>{"model"}));
        EXPECT_EQ(r.report, MediaSettingsReport{});
    }
}

TEST(UpscaledSizeNote, TypographicApostropheAndMultiplicationSign) {
    EXPECT_EQ(upscaledSizeNote(1024, 768),
              "Size 1024 \u00d7 768 is the image\u2019s pixel size; if it was upscaled, set the size it was made at yourself.");
}

}  // namespace
}  // namespace vardel
