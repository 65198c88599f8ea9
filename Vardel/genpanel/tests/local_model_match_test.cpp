// Which local model a file's model text names, as a reuse of the file's settings asks: the real
// catalogue and the importable family, and the names real generators wrote into the files of the
// shared fixtures, read by the library's own reader.
#include "Vardel/genpanel/tests/panel_fixture.h"

#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers";

std::optional<std::string> fileModel(const std::string& fileName) {
    ScannedFile file;
    file.url = fixtures / fileName;
    file.relativePath = fileName;
    auto store = LibraryStore::openInMemory();
    auto media = store->viewContext().insert<MediaEntity>();
    media->apply(readMetadata(file, false, MediaReaders::standard()));
    const auto settings = MediaGenerationSettings::of(*media);
    return settings ? settings->model : std::nullopt;
}

std::optional<std::string> matchedID(const std::optional<std::string>& name, const std::vector<LocalModelDescriptor>& models) {
    const auto match = LocalGenerationPanelModel::matchingModel(name, models);
    return match ? std::optional(match->id) : std::nullopt;
}

// A model the user imported under the name of a file a generator used (its extension dropped).
LocalModelDescriptor importedAs(const std::string& id, const std::string& displayName) {
    LocalModelDescriptor d = importedDescriptor(ImportableModelFamily::all().front());
    d.id = id;
    d.displayName = displayName;
    return d;
}

const std::string klein9 = "flux2-klein-9b-imported";

}  // namespace

TEST(LocalModelMatch, EverySpellingOfALocalModelAndNoOtherName) {
    std::vector<LocalModelDescriptor> models = LocalModelDescriptor::catalog();
    models.push_back(importedDescriptor(ImportableModelFamily::all().front()));
    const std::string turboRepository = catalogModel(turbo).catalogOrigin()->source.repository;
    ASSERT_FALSE(turboRepository.empty());
    const std::string emDash = "\xE2\x80\x94";
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // Ids and display names, in any case, with white space around.
        {turbo, turbo},
        {"Z-IMAGE-TURBO-Q4", turbo},
        {"Z-Image Turbo", turbo},
        {"  z-image TURBO \n", turbo},
        {"FLUX.2 Klein 4B", klein},
        // "name (repository)", and an imported model's two imported spellings.
        {"Z-Image Turbo (" + turboRepository + ")", turbo},
        {"FLUX.2 Klein 9B " + emDash + " Imported", klein9},
        {"FLUX.2 Klein 9B (black-forest-labs/FLUX.2-klein-9B) (Imported)", klein9},
        {"FLUX.2 Klein 4B " + emDash + " Imported", std::nullopt},  // only imported models are so spelled
        // A file name of the model: a folder before it (either slash) and one model extension.
        {turbo + ".safetensors", turbo},
        {"checkpoints/" + base + ".ckpt", base},
        {"C:\\ComfyUI\\models\\Z-Image-Turbo-Q4.SAFETENSORS", turbo},
        {"Z-Image Turbo.gguf", turbo},
        {"FLUX.2 Klein 4B.pt", klein},
        {"  " + turbo + ".safetensors  ", turbo},
        // Near names are not the model.
        {"z-image", std::nullopt},
        {"z-image-turbo", std::nullopt},
        {turbo + ".png", std::nullopt},
        {turbo + ".safetensors.part", std::nullopt},
        {"Z-Image Turbo (someone/else)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(matchedID(c.text, models), c.expected);
    }

    // A name two models answer to names neither: a display name, and a file name.
    auto twin = importedAs("turbo-copy", "Z-Image Turbo");
    auto withTwin = models;
    withTwin.push_back(twin);
    EXPECT_EQ(matchedID(std::string("Z-Image Turbo"), withTwin), std::nullopt);
    EXPECT_EQ(matchedID(std::string("models/Z-Image Turbo.safetensors"), withTwin), std::nullopt);
    EXPECT_EQ(matchedID(turbo, withTwin), turbo);  // its id is still its own
    EXPECT_EQ(matchedID(std::string("Z-Image Turbo"), {}), std::nullopt);
}

TEST(LocalModelMatch, TheModelNamesRealGeneratorsWrote) {
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "no generator files at " << fixtures;
    struct Case {
        const char* file;
        std::optional<std::string> model;  // as the library reads it
        std::optional<std::string> importedID;
    };
    const Case cases[] = {
        {"automatic1111_cropped.png", "realistic_realisticVisionV20_v20", "realistic"},
        {"img2img_cropped.png", "v1-5-pruned-emaonly.ckpt", "sd15"},
        {"night_evening_day_morning_cropped.png", "Anything-V3.0.ckpt", "anything"},
        {"unclip_2pass_cropped.png", "wd-1-5-beta2-aesthetic-unclip-h-fp32.safetensors", "unclip"},
        {"fooocus1_cropped.png", "juggernautXL_v8Rundiffusion", "juggernaut"},
        {"empty_image.png", std::nullopt, std::nullopt},
    };
    std::vector<LocalModelDescriptor> catalog = LocalModelDescriptor::catalog();
    catalog.push_back(importedDescriptor(ImportableModelFamily::all().front()));
    std::vector<LocalModelDescriptor> withImports = catalog;
    withImports.push_back(importedAs("realistic", "realistic_realisticVisionV20_v20"));
    withImports.push_back(importedAs("sd15", "v1-5-pruned-emaonly"));
    withImports.push_back(importedAs("anything", "Anything-V3.0"));
    withImports.push_back(importedAs("unclip", "WD-1-5-Beta2-Aesthetic-Unclip-H-FP32"));
    withImports.push_back(importedAs("juggernaut", "juggernautxl_v8rundiffusion"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto model = fileModel(c.file);
        ASSERT_EQ(model, c.model);
        // None of them is a model of this computer's catalogue.
        EXPECT_EQ(matchedID(model, catalog), std::nullopt);
        // Each is the model imported under its name, whatever its case and extension.
        EXPECT_EQ(matchedID(model, withImports), c.importedID);
    }
}
