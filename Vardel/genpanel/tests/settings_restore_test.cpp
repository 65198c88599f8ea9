/*
 * Takes the generation settings recorded for an image, fits them to a ComfyUI template's
 * parameters and checks the values written, the notes and the final summary text. The first tests
 * build settings by hand and vary the template, the values already in the panel and the server's
 * lists. The later ones read image files through the metadata readers and an in-memory store
 * before making the same restore call, and they skip when the fixture directory is absent. A value
 * is written only if the template has a field for it and it passes that field's check; otherwise a
 * note says why and the earlier value stands.
 */
#include "Vardel/genpanel/comfyui_settings_restore.h"
#include "Vardel/genpanel/tests/template_fixtures.h"

#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace vardel;
using namespace vardel::test;
using Kind = ParameterType::Kind;
using Lists = ComfyUISettingsRestorer::Lists;

namespace {

// A template with one field of each kind the restorer fills.
WorkflowTemplate fullTemplate() {
    // The ranges and defaults here are what the expected notes quote: steps 1–30 with 20, cfg 1–20
    // with 7, sizes 64–2048 with 1024. Changing one means changing those texts. The graph has no
    // LoadImage node, which is why a denoise below 1 is refused for it.
    return imageTemplate(
        "SDXL", {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                 parameter("negative_prompt", "text", textType(), V(""), std::nullopt, "7"),
                 parameter("seed", "seed", ofKind(Kind::seed), V(0)), parameter("steps", "steps", ParameterType::integer(1, 30), V(20)),
                 parameter("cfg", "cfg", ParameterType::number(1, 20), V(7.0)),
                 parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0)),
                 parameter("width", "width", ParameterType::integer(64, 2048), V(1024), std::nullopt, "5"),
                 parameter("height", "height", ParameterType::integer(64, 2048), V(1024), std::nullopt, "5"),
                 parameter("ckpt", "ckpt_name", ofKind(Kind::checkpoint), V("base.safetensors"), std::nullopt, "4"),
                 parameter("sampler", "sampler_name", ofKind(Kind::sampler), V("euler")),
                 parameter("scheduler", "scheduler", ofKind(Kind::scheduler), V("normal"))});
}

// In order: checkpoints, diffusion models, samplers, schedulers. The flux entry stands in the
// second list alone, so naming it as a checkpoint gives the diffusion-model note instead of the
// plain "not one ComfyUI lists".
Lists connectedLists() {
    return {{"sd_xl_base_1.0.safetensors", "models/Realistic_Vision.ckpt"}, {"flux1-dev.safetensors"},
            {"euler", "dpmpp_2m"}, {"normal", "karras"}};
}

}  // namespace

TEST(SettingsRestore, EveryFieldThatFitsIsWrittenAndTheSizeNoteIsAdded) {
    const WorkflowTemplate t = fullTemplate();
    MediaGenerationSettings s;
    s.prompt = "a cat";
    s.negativePrompt = "blurry";
    s.seed = "12345";
    s.steps = 25;
    s.guidanceScale = 7.5;
    s.width = 832;
    s.height = 1216;
    // Differs from the listed models/Realistic_Vision.ckpt in folder, separators, case and
    // extension, yet it must match: the bare name decides, without regard to case. What gets
    // written is the server's spelling, since that is the name the server knows.
    s.model = "C:\\models\\realistic_vision.safetensors";
    s.sampler = "Euler";
    s.scheduler = "karras";
    const ComfyUISettingsRestorer r = restoreComfyUISettings(s, t, {}, connectedLists());
    // seed_mode has no source in the settings. It is written as "fixed" along with the seed,
    // because an advancing mode would move away from the restored 12345.
    const GenerationValues want = {{"prompt", V("a cat")}, {"negative_prompt", V("blurry")}, {"seed", V(std::int64_t(12345))},
                                   {"seed_mode", V("fixed")}, {"steps", V(std::int64_t(25))}, {"cfg", V(7.5)},
                                   {"width", V(std::int64_t(832))}, {"height", V(std::int64_t(1216))},
                                   {"ckpt", V("models/Realistic_Vision.ckpt")}, {"sampler", V("euler")},
                                   {"scheduler", V("karras")}};
    // Compares the whole map, so a stray extra entry fails too. Denoise must be absent, not filled
    // with its default of 1.
    EXPECT_EQ(r.values, want);
    EXPECT_EQ(r.report.notes,
              (std::vector<std::string>{noTemplateInFileNote, "Size 832 \u00d7 1216 is the image\u2019s pixel size; if it was "
                                                              "upscaled, set the size it was made at yourself."}));
    EXPECT_EQ(r.report.kept, (std::vector<std::string>{"denoise"}));  // the file records none
    // With an empty kept list the summary leaves out its "Not in the file, so kept as they were"
    // sentence altogether.
    EXPECT_EQ(settingsReuseSummary("cat.png", "the SDXL template", {noTemplateInFileNote}, {}),
              "Settings from cat.png are in the SDXL template. Nothing has been generated. It does not identify a ComfyUI "
              "template, so its settings went to the one selected. Review before you generate: the file may not record "
              "every setting, model version or workflow.");
}

// Each case gives one reason for refusing a value. The note must name the value that stays, taken
// from the panel's earlier values where there is one and otherwise from the template's default.
TEST(SettingsRestore, FieldsThatDoNotFitKeepTheirValuesWithTheirNotes) {
    const WorkflowTemplate t = fullTemplate();
    // Holds steps and ckpt only. For cfg, "kept 7" therefore has to come from the template's
    // default.
    const GenerationValues before = {{"steps", V(std::int64_t(20))}, {"ckpt", V("base.safetensors")}};
    struct Case {
        const char* name;
        MediaGenerationSettings settings;
        Lists lists;
        std::vector<std::string> notes;  // after the leading note
        std::vector<std::string> kept;   // labels with their field's own spelling
    };
    // Starts each case from blank settings, so a note can only come from the fields that the case
    // sets.
    auto with = [](auto set) {
        MediaGenerationSettings s;
        set(s);
        return s;
    };
    // Some refusals are less obvious. NaN needs its own check, because comparing it with a range's
    // bounds is false either way. Denoise 0.75 lies inside 0–1 but is refused since this template
    // loads no image. The name dream fits both a/dream.safetensors and b/dream.ckpt, and Euler
    // fits both euler and EULER without equalling either, so neither is guessed. An empty list
    // means "could not be checked", even for a sampler equal to the one already kept.
    const std::vector<Case> cases = {
        {"steps out of range", with([](auto& s) { s.steps = 40; }), connectedLists(),
         {"Steps: 40 is outside this template's 1\u201330; kept 20."}, {}},
        {"seed that is no whole number", with([](auto& s) { s.seed = "abc"; }), connectedLists(),
         {"Seed: abc is not a whole number Vardel can use; kept 0."}, {}},
        {"NaN guidance", with([](auto& s) { s.guidanceScale = std::nan(""); }), connectedLists(),
         {"CFG scale: NaN is not a number Vardel can use; kept 7."}, {}},
        {"guidance out of range, C-locale numbers", with([](auto& s) { s.guidanceScale = 25.5; }), connectedLists(),
         {"CFG scale: 25.5 is outside this template's 1\u201320; kept 7."}, {}},
        {"denoise below 1 on a text-to-image template", with([](auto& s) { s.denoise = 0.75; }), connectedLists(),
         {"Denoise: 0.75 applies to an input or upscaled image, which Reuse Settings does not carry; kept 1."}, {}},
        {"size out of range", with([](auto& s) { s.width = 4096; s.height = 4096; }), connectedLists(),
         {"Size: 4096 \u00d7 4096 is outside this template's width and height ranges; kept 1024 \u00d7 1024."}, {}},
        {"a model on two server entries", with([](auto& s) { s.model = "dream.safetensors"; }),
         Lists{{"a/dream.safetensors", "b/dream.ckpt"}, {}, {"euler"}, {"normal"}},
         {"Model: dream.safetensors is not one ComfyUI lists; kept base.safetensors."}, {}},
        {"a model that is a diffusion model", with([](auto& s) { s.model = "flux1-dev"; }), connectedLists(),
         {"Model: flux1-dev is a diffusion model in ComfyUI, which SDXL does not load; kept base.safetensors. Choose a "
          "template with a diffusion model setting and use the settings again."},
         {}},
        {"empty server lists", with([](auto& s) { s.model = "x.ckpt"; s.sampler = "euler"; s.scheduler = "normal"; }), Lists{},
         {"Model: x.ckpt could not be checked, as ComfyUI is not connected; kept base.safetensors.",
          "Sampler: euler could not be checked, as ComfyUI is not connected; kept euler.",
          "Scheduler: normal could not be checked, as ComfyUI is not connected; kept normal."},
         {}},
        {"Euler with euler and EULER listed", with([](auto& s) { s.sampler = "Euler"; }),
         Lists{{"a"}, {}, {"euler", "EULER"}, {}},
         {"Sampler: Euler is not one ComfyUI lists; kept euler."}, {}},
    };
    for (const Case& c : cases) {
        const ComfyUISettingsRestorer r = restoreComfyUISettings(c.settings, t, before, c.lists);
        // Drops the leading note that all cases share, so that c.notes lists just what the case
        // itself adds. The dropped note is checked separately below.
        std::vector<std::string> notes(r.report.notes.begin() + 1, r.report.notes.end());
        EXPECT_EQ(notes, c.notes) << c.name;
        EXPECT_EQ(r.report.notes.front(), noTemplateInFileNote) << c.name;
        // Fields the file lacks, or whose value did not fit, keep the values they had.
        EXPECT_EQ(r.values.at("steps"), V(std::int64_t(20))) << c.name;
        EXPECT_EQ(r.values.at("ckpt"), V("base.safetensors")) << c.name;
        // Keeping a default does not copy it into the values: the note may say "kept 7", but cfg
        // stays absent because it was absent before.
        EXPECT_FALSE(r.values.contains("cfg")) << c.name;
        EXPECT_FALSE(r.values.contains("width")) << c.name;
    }
}

TEST(SettingsRestore, PromptFieldsByRoleAndIdAndTheFinalListOfUnusedSettings) {
    // Neither field has a role or an id that marks it as the prompt. With two equal candidates the
    // prompt is written to neither, and the note says so.
    const WorkflowTemplate two = imageTemplate("Two", {parameter("prompt_a", "text", textType()), parameter("prompt_b", "text", textType())});
    MediaGenerationSettings s;
    s.prompt = "a fox";
    s.steps = 20;
    s.sampler = "euler";
    s.scheduler = "normal";
    ComfyUISettingsRestorer r = restoreComfyUISettings(s, two, {}, connectedLists());
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(r.report.notes,
              (std::vector<std::string>{noTemplateInFileNote, "The template has several prompt fields, so it was not applied.",
                                        "Two has no setting for: steps, sampler, scheduler."}));

    // No field has a role here, so the ids decide: text_prompt takes the prompt and
    // negative_prompt the negative one. The extra caption field does not make the choice
    // ambiguous, unlike prompt_a and prompt_b above.
    const WorkflowTemplate byId = imageTemplate(
        "ById", {parameter("text_prompt", "text", textType()), parameter("negative_prompt", "text", textType()),
                 parameter("caption", "text", textType())});
    // Clears the steps, sampler and scheduler of the previous scenario, which would otherwise
    // appear in the list of unused settings.
    s = {};
    s.prompt = "a fox";
    s.negativePrompt = "dark";
    s.seed = "7";
    r = restoreComfyUISettings(s, byId, {}, connectedLists());
    // With no seed field, seed_mode is not written either; the seed is only reported as unused.
    EXPECT_EQ(r.values, (GenerationValues{{"text_prompt", V("a fox")}, {"negative_prompt", V("dark")}}));
    EXPECT_EQ(r.report.notes.back(), "ById has no setting for: seed.");

    // A template whose range is inverted never writes into it and says why.
    const WorkflowTemplate broken = imageTemplate("Broken", {parameter("steps", "steps", ParameterType::integer(30, 1))});
    s = {};
    s.steps = 10;
    // No integer lies between 30 and 1, so the fault is reported as the template's and not as 10
    // being out of range. "Kept empty" follows from the parameter having no default and no earlier
    // values being passed.
    r = restoreComfyUISettings(s, broken, {}, connectedLists());
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(r.report.notes.back(),
              "Steps: 10 could not be checked, as this template's range 30\u20131 has its minimum above its maximum; kept "
              "empty.");
    EXPECT_TRUE(r.report.kept.empty()) << "its note says what it kept";
}

TEST(SettingsRestore, DenoiseIsWrittenWhenTheTemplateLoadsAnImage) {
    // The denoise field is the same as in the full template. What lets 0.6 through is the
    // LoadImage node in the graph, since denoise then has an image to apply to.
    const WorkflowTemplate t = loadImageTemplate("Img2Img", {parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))});
    MediaGenerationSettings s;
    s.denoise = 0.6;
    const ComfyUISettingsRestorer r = restoreComfyUISettings(s, t, {}, connectedLists());
    EXPECT_EQ(r.values.at("denoise"), V(0.6));
    EXPECT_EQ(decimalText(7.0), "7");
    // Enough digits are kept to give back the same double, so the sum does not show as 0.3. The
    // notes on files depend on this, as with 0.8700000000000001 below, while whole numbers drop
    // their fraction.
    EXPECT_EQ(decimalText(0.1 + 0.2), "0.30000000000000004");
}

// ---- real generator files ----

namespace {

const std::filesystem::path fixtures = std::filesystem::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers";

// The settings "Reuse Settings" takes from a file, read as the library reads it: the metadata
// readers, the store's record, and the window's rule for the record's settings.
std::optional<MediaGenerationSettings> settingsOf(const std::string& fileName) {
    ScannedFile file;
    file.url = fixtures / fileName;
    file.relativePath = fileName;
    const MediaMetadata metadata = readMetadata(file, false, MediaReaders::standard());
    // A new in-memory store for each call, so no record from one file can affect the next.
    auto store = LibraryStore::openInMemory();
    auto media = store->viewContext().insert<MediaEntity>();
    media->apply(metadata);
    // Returned by value, since the store and the entity both end with this function. An empty
    // result means that the record gives no settings, so callers must test it before use.
    return MediaGenerationSettings::of(*media);
}

}  // namespace

TEST(SettingsRestoreOnRealFiles, EachGeneratorsFileGivesItsExactNotice) {
    // The skip returns from the test at once, so a checkout without the generator files reports it
    // as skipped, not failed.
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "no generator files at " << fixtures;
    const WorkflowTemplate t = fullTemplate();
    struct Case {
        const char* file;
        Lists lists;
        const char* notice;
    };
    // The sizes of 1 × 1 fall below the minimum of 64, so each notice has the refusal and not the
    // "pixel size" note that goes with a written size. The first and third files record no denoise
    // or scheduler, which puts those under "Not in the file". The second records both, so it has
    // no such sentence, and its empty lists turn model, sampler and scheduler into "could not be
    // checked". In the third, 35 steps exceed 30.
    const std::vector<Case> cases = {
        {"automatic1111_cropped.png", connectedLists(),
         "Settings from automatic1111_cropped.png are in the SDXL template. Nothing has been generated. It does not "
         "identify a ComfyUI template, so its settings went to the one selected. Size: 1 \u00d7 1 is outside this "
         "template's width and height ranges; kept 1024 \u00d7 1024. Model: realistic_realisticVisionV20_v20 is not one "
         "ComfyUI lists; kept base.safetensors. Sampler: UniPC is not one ComfyUI lists; kept euler. Not in the file, so "
         "kept as they were: denoise, scheduler. Review before you generate: the file may not record every setting, "
         "model version or workflow."},
        {"img2img_cropped.png", Lists{},
         "Settings from img2img_cropped.png are in the SDXL template. Nothing has been generated. It does not identify a "
         "ComfyUI template, so its settings went to the one selected. Denoise: 0.8700000000000001 applies to an input or "
         "upscaled image, which Reuse Settings does not carry; kept 1. Size: 1 \u00d7 1 is outside this template's "
         "width and height ranges; kept 1024 \u00d7 1024. Model: v1-5-pruned-emaonly.ckpt could not be checked, as "
         "ComfyUI is not connected; kept base.safetensors. Sampler: sample_dpmpp_2m could not be checked, as ComfyUI is "
         "not connected; kept euler. Scheduler: normal could not be checked, as ComfyUI is not connected; kept normal. "
         "Review before you generate: the file may not record every setting, model version or workflow."},
        {"invokeai_imeta1.png", connectedLists(),
         "Settings from invokeai_imeta1.png are in the SDXL template. Nothing has been generated. It does not identify a "
         "ComfyUI template, so its settings went to the one selected. Steps: 35 is outside this template's "
         "1\u201330; kept 20. Size: 1 \u00d7 1 is outside this template's width and height ranges; kept "
         "1024 \u00d7 1024. Model: juggernautXL is not one ComfyUI lists; kept base.safetensors. Not in the file, so "
         "kept as they were: denoise, scheduler. Review before you generate: the file may not record every setting, "
         "model version or workflow."},
    };
    for (const Case& c : cases) {
        const auto settings = settingsOf(c.file);
        // A failure here ends the whole test, leaving later files unchecked; the EXPECT lines
        // below let the loop go on and name the file.
        ASSERT_TRUE(settings) << c.file;
        const ComfyUISettingsRestorer r = restoreComfyUISettings(*settings, t, {}, c.lists);
        EXPECT_EQ(settingsReuseSummary(c.file, "the SDXL template", r.report.notes, r.report.kept), c.notice) << c.file;
        ASSERT_TRUE(settings->prompt) << c.file;
        // Compared with the prompt read from the file itself, so the refusals listed in the notice
        // are shown not to hold back a field that fits.
        EXPECT_EQ(r.values.at("prompt"), V(*settings->prompt)) << c.file;
        EXPECT_EQ(r.values.at("seed_mode"), V("fixed")) << c.file;
    }
}

TEST(SettingsRestoreOnRealFiles, AWindowsModelPathOfARealFileMatchesTheServersEntry) {
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "no generator files at " << fixtures;
    const auto settings = settingsOf("unclip_2pass_cropped.png");
    // Both levels are tested because the lines below dereference the settings and then the model.
    ASSERT_TRUE(settings && settings->model);
    const WorkflowTemplate t = fullTemplate();
    // The server's entry is the file's own model name behind a Windows folder path, so the match
    // has to split at backslashes on every platform. The other lists hold just the sampler and
    // scheduler expected below.
    const Lists lists{{"D:\\ComfyUI\\models\\checkpoints\\" + *settings->model}, {}, {"uni_pc_bh2"}, {"normal"}};
    const ComfyUISettingsRestorer r = restoreComfyUISettings(*settings, t, {}, lists);
    // The full server entry is written, folders included, not the shorter name found in the file.
    EXPECT_EQ(r.values.at("ckpt"), V(lists.checkpoints.front()));
    EXPECT_EQ(r.values.at("sampler"), V("uni_pc_bh2"));
    EXPECT_EQ(r.values.at("scheduler"), V("normal"));
}
