// The inspected media: its settings for the generation panel, its prompts for the clipboard, and
// whether it can be reverted; the inspector's pending edit is written first.

#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <functional>
#include <limits>

namespace vardel {
namespace {

using test::pumpUntil;

// The inspector's pending edit: a prompt typed a moment ago, written when asked.
class TypedPrompt : public PendingEditFlushing {
public:
    TypedPrompt(std::shared_ptr<MediaEntity> media, std::string text) : media_(std::move(media)), text_(std::move(text)) {}
    void commitPendingEdits() override {
        ++commits;
        if (!text_.empty()) media_->setPrompt(std::exchange(text_, {}));
    }
    int commits = 0;

private:
    std::shared_ptr<MediaEntity> media_;
    std::string text_;
};

class ProjectWindowGenerationTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        cat = newMedia(project, "shots/cat.png", "  a cat  ");
        cat->setSeed(std::string("42"));
        cat->setSteps(20);
        cat->setWidth(512);
        spaces = newMedia(project, "spaces.png", "   ");
        empty = newMedia(project, "empty.png");
        clip = newMedia(project, "clip.mp4", "a clip");
        clip->setMediaType(std::string("video"));
        view().save();
        other = makeProject("Other");
        foreign = newMedia(other, "f.png", "foreign");
        view().save();
        ProjectWindowState::Options options;
        options.clock = clock;
        options.copyText = [this](const QString& text) { copied.push_back(text.toStdString()); };
        auto services = ProjectWindowState::Services::from(*container);
        services.telemetry = [this] { return &telemetry; };
        window = std::make_unique<ProjectWindowState>(services, project->id(), options);
    }
    SelectionModel& selection() { return window->selection(); }

    std::shared_ptr<ProjectEntity> project, other;
    std::shared_ptr<MediaEntity> cat, spaces, empty, clip, foreign;
    std::unique_ptr<ProjectWindowState> window;
    std::vector<std::string> copied;
};

TEST_F(ProjectWindowGenerationTest, SettingsAreHandedOnOnlyForImagesOfTheProject) {
    ASSERT_TRUE(window->useGenerationSettings(cat));
    const auto first = *window->generationSettingsRequest();
    EXPECT_EQ(first.settings.prompt, std::optional<std::string>("  a cat  ")) << "texts are taken as stored";
    EXPECT_EQ(first.settings.seed, std::optional<std::string>("42"));
    EXPECT_EQ(first.settings.steps, std::optional<std::int32_t>(20));
    EXPECT_EQ(first.settings.width, std::optional<std::int32_t>(512));
    EXPECT_EQ(first.settings.height, std::nullopt);
    EXPECT_EQ(first.source, (GenerationSource{cat->id(), "cat.png"}));
    ASSERT_TRUE(window->useGenerationSettings(cat));
    EXPECT_NE(window->generationSettingsRequest()->id, first.id);

    EXPECT_FALSE(window->useGenerationSettings(clip));
    EXPECT_FALSE(window->useGenerationSettings(foreign));
    EXPECT_FALSE(window->useGenerationSettings(empty)) << "no settings at all";
    EXPECT_FALSE(window->useGenerationSettings(nullptr));

    // "generation.visible" false turns it off; stored as text it counts as visible.
    settings().setBool(window_settings::generationVisibleKey, false);
    EXPECT_FALSE(window->useGenerationSettings(cat));
    settings().setString(window_settings::generationVisibleKey, "no");
    EXPECT_TRUE(window->useGenerationSettings(cat));

    selection().setOpenMedia(cat);
    EXPECT_TRUE(window->canUseGenerationSettings());
    window->setSection(AppSection::generate);
    EXPECT_FALSE(window->canUseGenerationSettings());
}

// Which stored values count as settings: white space alone, numbers of 0 or below, NaN and
// infinities are absent, and a pixel size alone is no setting at all.
TEST_F(ProjectWindowGenerationTest, OnlyGenerationFieldsCountAsSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(MediaEntity&)> fill;
        bool hasSettings;
        std::function<void(const MediaGenerationSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"size alone", [](MediaEntity& m) { m.setWidth(1024); m.setHeight(1024); }, false, {}},
        {"white space and a line break", [](MediaEntity& m) { m.setPrompt(std::string("   \n")); m.setWidth(64); }, false, {}},
        {"negative and NaN numbers",
         [&](MediaEntity& m) { m.setSteps(-3); m.setGuidanceScale(nan); m.setDenoise(-0.5); m.setHeight(-2); }, false, {}},
        {"infinite scale", [&](MediaEntity& m) { m.setGuidanceScale(inf); m.setDenoise(-inf); }, false, {}},
        {"zero numbers", [](MediaEntity& m) { m.setSteps(0); m.setGuidanceScale(0); m.setDenoise(0); }, false, {}},
        {"a small denoise", [](MediaEntity& m) { m.setDenoise(0.01); m.setWidth(512); m.setHeight(-1); }, true,
         [](const MediaGenerationSettings& s) {
             EXPECT_EQ(s.denoise, std::optional<double>(0.01));
             EXPECT_EQ(s.width, std::optional<std::int32_t>(512));
             EXPECT_EQ(s.height, std::nullopt);
             EXPECT_EQ(s.steps, std::nullopt);
         }},
        {"texts as stored", [&](MediaEntity& m) {
             m.setSampler(std::string(" euler a\n"));
             m.setModel(std::string("models/sdxl.safetensors "));
             m.setSteps(25);
             m.setGuidanceScale(inf);
         }, true,
         [](const MediaGenerationSettings& s) {
             EXPECT_EQ(s.sampler, std::optional<std::string>(" euler a\n"));
             EXPECT_EQ(s.model, std::optional<std::string>("models/sdxl.safetensors "));
             EXPECT_EQ(s.steps, std::optional<std::int32_t>(25));
             EXPECT_EQ(s.guidanceScale, std::nullopt);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = newMedia(project, "case" + std::to_string(index++) + ".png");
        c.fill(*media);
        const auto settings = window->generationSettings(*media);
        ASSERT_EQ(settings.has_value(), c.hasSettings);
        EXPECT_EQ(window->useGenerationSettings(media), c.hasSettings);
        if (settings && c.check) c.check(*settings);
    }
}

TEST_F(ProjectWindowGenerationTest, PromptsAreCopiedAsTheyAreAfterThePendingEdit) {
    auto typed = std::make_shared<TypedPrompt>(cat, "just typed");
    window->setPendingEditFlusher(typed);
    selection().setOpenMedia(cat);
    window->copyPrompt();
    EXPECT_EQ(typed->commits, 1);
    EXPECT_EQ(copied, std::vector<std::string>{"just typed"});
    EXPECT_EQ(telemetry.features, std::vector<TelemetryFeature>{TelemetryFeature::copyPrompt});

    window->copyPromptText(*spaces);
    EXPECT_EQ(copied.back(), "   ") << "white space alone is a prompt";
    copied.clear();
    window->copyPromptText(*empty);
    window->copyNegativePrompt(*cat);
    EXPECT_TRUE(copied.empty()) << "nothing to copy leaves the clipboard alone";
    cat->setNegativePrompt(std::string("blurry"));
    telemetry.features.clear();
    window->copyNegativePrompt(*cat);
    EXPECT_EQ(copied, std::vector<std::string>{"blurry"});
    EXPECT_TRUE(telemetry.features.empty());

    // Two selected: nothing is inspected or copied.
    copied.clear();
    selection().setOpenMedia(nullptr);
    selection().setSelectedMediaIDs({cat->id(), spaces->id()});
    EXPECT_FALSE(window->inspectedMedia());
    window->copyPrompt();
    EXPECT_TRUE(copied.empty());
}

TEST_F(ProjectWindowGenerationTest, RevertIsOfferedForEditedTargets) {
    selection().setOpenMedia(cat);
    EXPECT_FALSE(window->canRevertToFileMetadata());
    cat->setEditedFields(1 << 4);
    view().save();
    EXPECT_TRUE(window->canRevertToFileMetadata()) << "a bit without the flag counts";
    cat->setEditedFields(1 << 12);
    view().save();
    EXPECT_FALSE(window->canRevertToFileMetadata()) << "bits above the nine fields do not";

    // A focused compare tile is the inspected media.
    spaces->setHasUserEdits(true);
    view().save();
    selection().performBatch([&] {
        selection().setSelectedMedia(cat);
        selection().setSelectedMediaIDs({cat->id(), spaces->id(), empty->id()});
    });
    window->setFocusedCompareTileID(spaces->id());
    EXPECT_EQ(window->inspectedMedia(), spaces);
    EXPECT_TRUE(window->canRevertToFileMetadata());
    window->setFocusedCompareTileID(std::nullopt);
    EXPECT_TRUE(window->canRevertToFileMetadata()) << "three targets: one of them has edits";
}

}  // namespace
}  // namespace vardel
