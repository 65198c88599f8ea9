// The "New" badges of generated files in a project window.

#include "Vardel/window/new_media_badges.h"

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::SignalCount;

class NewMediaBadgesTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        for (int i = 0; i < 4; ++i) media.push_back(newMedia(project, "out/" + std::to_string(i) + ".png"));
        view().save();
        window = makeWindow(project->id());
    }
    NewMediaBadges& badges() { return window->newBadges(); }
    SelectionModel& selection() { return window->selection(); }
    QUuid id(int i) const { return media[static_cast<std::size_t>(i)]->id(); }
    SavedGenerationOutputs outputs(std::vector<std::string> paths, std::optional<QUuid> projectID = std::nullopt) {
        return SavedGenerationOutputs{projectID.value_or(project->id()), std::move(paths), QUuid::createUuid()};
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> media;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(NewMediaBadgesTest, SavedOutputsOfThisProjectAreBadged) {
    SignalCount shown(&badges(), &NewMediaBadges::shownChange);
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    badges().outputsSaved(outputs({"out/0.png"}, QUuid::createUuid()));
    badges().outputsSaved(outputs({}));
    badges().outputsSaved(outputs({"out/missing.png"}));
    EXPECT_TRUE(badges().mediaIDs().isEmpty()) << "other projects, no paths and files not in the library";
    EXPECT_EQ(shown.take(), 0);

    badges().outputsSaved(outputs({"out/0.png"}));
    badges().outputsSaved(outputs({"out/0.png", "out/1.png"}));
    EXPECT_EQ(badges().mediaIDs(), (QSet<QUuid>{id(0), id(1)}));
    EXPECT_EQ(shown.take(), 2);
    badges().outputsSaved(outputs({"out/1.png"}));
    EXPECT_EQ(shown.take(), 0) << "nothing new";
    EXPECT_EQ(changed.count, 2) << "the window announces the badges' changes as its own";
}

TEST_F(NewMediaBadgesTest, SelectingOrOpeningAnItemClearsItsBadge) {
    badges().outputsSaved(outputs({"out/0.png", "out/1.png", "out/2.png"}));
    SignalCount shown(&badges(), &NewMediaBadges::shownChange);
    selection().select(id(3));
    EXPECT_EQ(shown.take(), 0) << "an item without a badge";
    selection().select(id(0));
    EXPECT_EQ(badges().mediaIDs(), (QSet<QUuid>{id(1), id(2)}));
    EXPECT_EQ(shown.take(), 1);
    selection().performBatch([&] {
        selection().setSelectedMedia(media[1]);
        selection().setSelectedMediaIDs({});
    });
    EXPECT_EQ(badges().mediaIDs(), QSet<QUuid>{id(2)}) << "the open item counts as seen";
}

TEST_F(NewMediaBadgesTest, AShownFileKeepsItsBadgeUntilTheSelectionMovesOn) {
    badges().outputsSaved(outputs({"out/0.png", "out/1.png"}));
    badges().setKeptID(id(0));
    selection().select(id(0));
    EXPECT_EQ(badges().mediaIDs(), (QSet<QUuid>{id(0), id(1)})) << "the kept item keeps its badge";
    EXPECT_EQ(badges().keptID(), id(0));
    selection().select(id(1));
    EXPECT_TRUE(badges().mediaIDs().isEmpty()) << "both badges go";
    EXPECT_FALSE(badges().keptID());

    badges().setKeptID(id(2));
    SignalCount shown(&badges(), &NewMediaBadges::shownChange);
    selection().select(id(2));
    EXPECT_FALSE(badges().keptID()) << "without badges the kept id goes";
    EXPECT_EQ(shown.count, 0);
}

TEST_F(NewMediaBadgesTest, TheGenerationServicesSavedOutputsReachTheBadges) {
    GenerationService generation{GenerationService::Dependencies{}};
    EXPECT_FALSE(badges().isObservingSavedOutputs());
    badges().observeSavedOutputs(generation);
    badges().observeSavedOutputs(generation);
    EXPECT_TRUE(badges().isObservingSavedOutputs());
    Q_EMIT generation.savedOutputs(outputs({"out/3.png"}));
    EXPECT_EQ(badges().mediaIDs(), QSet<QUuid>{id(3)});
    // A new window of the same project starts without badges.
    EXPECT_TRUE(makeWindow(project->id())->newBadges().mediaIDs().isEmpty());
}

}  // namespace
}  // namespace vardel
