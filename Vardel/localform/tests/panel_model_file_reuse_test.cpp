// Reusing a file's settings in the local form: the model its text names and the report of what was
// taken, rejected and kept.
#include "Vardel/localform/tests/panel_model_fixture.h"

namespace vardel::test {

namespace {

using comfyui::AnyCodableValue;

}  // namespace

// matchingModel() compares a file's free text with ids and names, ignoring case and surrounding
// spaces. It answers only if a single model fits, since a wrong guess would apply the settings to
// a model the file never meant.
TEST_F(PanelModelTest, AFilesModelTextMatchesExactlyOneModel) {
    auto models = store.availableModels();
    const auto imported = importedDescriptor(ImportableModelFamily::all().front());
    models.push_back(imported);
    // Taken from the catalogue so that the case below follows it; with an empty repository the
    // text would end in "()" and is expected to match nothing.
    const auto repository = catalogModel(turbo).catalogOrigin()->source.repository;
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    // An imported model answers to its name with either a dash or brackets around "Imported", the
    // latter also after the repository. The 4B text has the same form but belongs to a catalogue
    // model, so it finds nothing.
    const Case cases[] = {
        {"  z-image TURBO \n", turbo},
        {"z-image-base-q4", base},
        {"Z-Image Turbo (" + repository + ")", repository.empty() ? std::optional<std::string>() : turbo},
        {"FLUX.2 Klein 9B \xE2\x80\x94 Imported", "flux2-klein-9b-imported"},
        {"FLUX.2 Klein 9B (black-forest-labs/FLUX.2-klein-9B) (Imported)", "flux2-klein-9b-imported"},
        {"FLUX.2 Klein 4B \xE2\x80\x94 Imported", std::nullopt},  // only imported models take that spelling
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
        {"sd_xl_base_1.0.safetensors", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        const auto match = LocalGenerationPanelModel::matchingModel(c.text, models);
        EXPECT_EQ(match ? std::optional(match->id) : std::nullopt, c.expected);
    }
    // A display name two models share names neither.
    auto twin = imported;
    // The twin has another model's display name, so the text that found turbo in the first case
    // now fits two models and the answer is none.
    twin.displayName = "Z-Image Turbo";
    models.push_back(twin);
    EXPECT_FALSE(LocalGenerationPanelModel::matchingModel(std::string("Z-Image Turbo"), models));
}

// reuseReport() both changes the form and tells what it did. A value the file lacks is listed in
// kept, while a value that was refused gets a note instead and does not appear in kept.
TEST_F(PanelModelTest, AFilesSettingsAreTakenRejectedOrKeptWithTheirNotes) {
    const std::string times = " \xC3\x97 ";
    struct Case {
        const char* name;
        std::optional<std::string> matched;
        // Filled by position below: prompt, negative prompt, model, seed as text, steps, guidance,
        // denoise, sampler, scheduler, width, height.
        LocalFileSettings file;
        std::vector<std::string> notes;
        std::vector<std::string> kept;
        GenerationValues expectedValues;  // the entries checked
    };
    // In the first case the missing negative prompt becomes empty instead of being kept, since the
    // file's own model was matched. In the second, "abc" leaves the seed at 5, and 60 steps leave
    // the default of 4. In the third, "+42" is read as 42, and settings the selected model does
    // not have share one note.
    const Case cases[] = {
        {"a matched model with everything usable", base,
         {"dunes", std::nullopt, "Z-Image Base", "123", 30, 4.5, std::nullopt, "Euler", std::nullopt, 1152, 864},
         {"Size 1152" + times + "864 is the image's pixel size; if it was upscaled, set the size it was made at yourself."},
         {},
         {{"prompt", "dunes"}, {"seed", 123}, {"seed_mode", "fixed"}, {"steps", 30}, {"guidance", 4.5}, {"negativePrompt", ""}}},
        {"no model, a bad seed, steps and size out of range", std::nullopt,
         {std::nullopt, std::nullopt, std::nullopt, "abc", 60, std::nullopt, std::nullopt, "euler", "karras", 1000, 1000},
         {"It does not name a model, so FLUX.2 Klein 4B stays selected.",
          "Seed: abc is not a whole number Vardel can use; kept 5.",
          "Steps: 60 is outside FLUX.2 Klein 4B's 1\xE2\x80\x93" "8; kept 4.",
          "Size: 1000" + times + "1000 is not a size FLUX.2 Klein 4B offers; kept 1024" + times + "1024.",
          "FLUX.2 Klein 4B has no setting for: sampler, scheduler."},
         {"prompt"},
         {{"prompt", "on screen"}, {"seed", 5}}},
        {"an unknown model with guidance out of range", std::nullopt,
         {"p", "blurry", "sdxl.safetensors", "+42", std::nullopt, 7.0, 0.5, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt},
         {"Its model (sdxl.safetensors) is not one of the models on this computer, so FLUX.2 Klein 4B stays selected.",
          "FLUX.2 Klein 4B has no setting for: negative prompt, guidance, denoise."},
         {"steps", "size"},
         {{"prompt", "p"}, {"seed", 42}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->clear();  // each case starts on the first catalogue model
        auto& m = make();
        // Starting values that differ from the files', so a kept prompt or seed can be told from
        // one that was taken.
        m.setParameterValues({{"prompt", "on screen"}, {"seed", 5}, {"seed_mode", "random"}});
        const auto matched = c.matched ? store.descriptor(*c.matched) : std::nullopt;
        const auto report = m.reuseReport(c.file, matched);
        EXPECT_EQ(report.notes, c.notes);
        EXPECT_EQ(report.kept, c.kept);
        for (const auto& [key, value] : c.expectedValues) {
            // Asserted first because at() throws on a missing key.
            ASSERT_TRUE(m.parameterValues().count(key)) << key;
            EXPECT_EQ(m.parameterValues().at(key), value) << key;
        }
        EXPECT_EQ(m.selectedModelID(), c.matched.value_or(klein));
        EXPECT_FALSE(m.parameterValues().count("denoise")) << "denoise never comes from a file";
    }
    // Guidance notes write whole numbers without decimals and others in their shortest form.
    auto& m = make();
    m.setSelectedModelID(base);
    // Only the prompt and guidance are filled in, so the other settings all end up in kept, the
    // negative prompt too, as no model was matched this time.
    LocalFileSettings file;
    file.prompt = "p";
    file.guidanceScale = 7.0;
    auto report = m.reuseReport(file, std::nullopt);
    // The guidance note is read from the end because the note about the missing model comes before
    // it. Its literal is split so that the 5 is not read as part of the \x93 escape.
    EXPECT_EQ(report.notes.back(), "Guidance: 7 is outside Z-Image Base's 3\xE2\x80\x93" "5; kept 4.");
    EXPECT_EQ(report.kept, (std::vector<std::string>{"seed", "steps", "size", "negative prompt"}));
    // The same form is used again: the refused 7 left the guidance at its default, so the second
    // note also says that 4 was kept.
    file.guidanceScale = 7.5;
    report = m.reuseReport(file, std::nullopt);
    EXPECT_EQ(report.notes.back(), "Guidance: 7.5 is outside Z-Image Base's 3\xE2\x80\x93" "5; kept 4.");
}

}  // namespace vardel::test
