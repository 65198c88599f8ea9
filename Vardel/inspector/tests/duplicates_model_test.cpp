// The duplicates panel's model over a real store: counts while hidden, refresh timing of
// structural and in-place changes, keepers, trash plans and navigation.
#include "Vardel/inspector/duplicates_panel_view_model.h"
#include "Vardel/inspector/tests/inspector_fixture.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/window/side_panel.h"

namespace vardel::test {
namespace {

class DuplicatesModelTest : public InspectorFixture {
public:
    DuplicateService& duplicates() { return container->resolve<DuplicateService>(services::duplicateService); }
    std::shared_ptr<LibraryStore> storePtr() { return container->resolve<LibraryAccess>(services::library).store; }

    std::shared_ptr<MediaEntity> copy(const std::string& path, const std::string& hash, std::int16_t rating = 0) {
        auto media = newMedia(project, path);
        media->setFileHash(hash);
        media->setFileSize(2048);
        media->setRating(rating);
        return media;
    }
    std::unique_ptr<DuplicatesPanelViewModel> makePanel() {
        auto panel = std::make_unique<DuplicatesPanelViewModel>(duplicates(), storePtr(), clock);
        panel->attach(*window, project);
        return panel;
    }
    void waitForLoads(DuplicatesPanelViewModel& panel, int applied) {
        ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= applied; }));
        drain();
    }
};

TEST_F(DuplicatesModelTest, AHiddenPanelOnlyCountsForTheBadge) {
    copy("a.png", "h1");
    copy("b.png", "h1");
    copy("c.png", "h2");
    copy("d.png", "h2");
    copy("e.png", "h3");
    view().save();
    auto panel = makePanel();
    waitForLoads(*panel, 1);
    EXPECT_EQ(window->duplicateGroupCount(), 2);
    EXPECT_TRUE(panel->groups().empty());
    EXPECT_TRUE(panel->needsGroupRefresh());

    window->showSidePanel(SidePanel::duplicates);
    panel->panelDidShow();
    EXPECT_TRUE(panel->isLoadingGroups());
    waitForLoads(*panel, 2);
    EXPECT_FALSE(panel->isLoadingGroups());
    EXPECT_EQ(panel->groups().size(), 2u);
    EXPECT_EQ(panel->totalDuplicateCount(), 2);
}

TEST_F(DuplicatesModelTest, RefreshTimingOfChanges) {
    auto a = copy("a.png", "h1");
    copy("b.png", "h1");
    auto c = copy("c.png", "h9");
    view().save();
    window->showSidePanel(SidePanel::duplicates);
    auto panel = makePanel();
    waitForLoads(*panel, 1);
    const int start = panel->refreshGeneration();

    // A rename: one refresh, 300 ms after the feed's delivery.
    a->setRelativePath("renamed.png");
    view().save();
    drain();
    advance(200);  // the feed's quiet delay
    EXPECT_EQ(panel->refreshGeneration(), start);
    advance(299);
    EXPECT_EQ(panel->refreshGeneration(), start);
    advance(1);
    EXPECT_EQ(panel->refreshGeneration(), start + 1);
    waitForLoads(*panel, 2);

    // A rating change redraws only.
    int redraws = 0;
    QObject::connect(panel.get(), &DuplicatesPanelViewModel::changed, [&] { ++redraws; });
    a->setRating(4);
    view().save();
    drain();
    advance(1000);
    EXPECT_EQ(panel->refreshGeneration(), start + 1);
    EXPECT_GE(redraws, 1);

    // Hashes back-filled in place: at most one refresh per 3 s.
    const int before = panel->refreshGeneration();
    for (int i = 0; i < 6; ++i) {
        c->setFileHash("hash-" + std::to_string(i));
        view().save();
        drain();
        advance(500);
    }
    EXPECT_LE(panel->refreshGeneration() - before, 2);
    EXPECT_GE(panel->refreshGeneration() - before, 1);
}

// While files still wait for their content hash the groups are not final: the model counts them,
// and once the back-fill has hashed them all the groups are complete.
TEST_F(DuplicatesModelTest, FilesStillWithoutAHashAreCountedUntilTheBackfillEnds) {
    copy("a.png", "h1");
    copy("b.png", "h1");
    auto c = newMedia(project, "c.png");
    auto d = newMedia(project, "d.png");
    auto e = newMedia(project, "e.png");
    auto f = copy("f.png", "");  // an empty hash is no hash
    view().save();
    window->showSidePanel(SidePanel::duplicates);
    auto panel = makePanel();
    waitForLoads(*panel, 1);
    EXPECT_EQ(panel->hashProgress(), (DuplicateService::HashProgress{6, 4}));
    EXPECT_EQ(panel->hashProgress().hashed(), 2);
    EXPECT_TRUE(panel->isCheckingHashes());
    EXPECT_EQ(panel->groups().size(), 1u);

    // Some hashes arrive: another group, two still to come.
    c->setFileHash(std::string("h1"));
    d->setFileHash(std::string("h2"));
    view().save();
    drain();
    advance(3100);
    waitForLoads(*panel, 2);
    EXPECT_EQ(panel->hashProgress(), (DuplicateService::HashProgress{6, 2}));
    EXPECT_TRUE(panel->isCheckingHashes());

    // The last ones: the groups are complete.
    e->setFileHash(std::string("h2"));
    f->setFileHash(std::string("h3"));
    view().save();
    drain();
    advance(3100);
    waitForLoads(*panel, 3);
    EXPECT_EQ(panel->hashProgress(), (DuplicateService::HashProgress{6, 0}));
    EXPECT_FALSE(panel->isCheckingHashes());
    EXPECT_EQ(panel->groups().size(), 2u);
    EXPECT_EQ(panel->totalDuplicateCount(), 3);

    // A file added later (a new scan) is pending again until it is hashed.
    newMedia(project, "g.png");
    view().save();
    drain();
    advance(1000);
    waitForLoads(*panel, 4);
    EXPECT_EQ(panel->hashProgress(), (DuplicateService::HashProgress{7, 1}));
}

TEST_F(DuplicatesModelTest, KeeperRulesAndAStaleChoice) {
    auto low = copy("a.png", "h1", 1);
    auto high = copy("b.png", "h1", 4);
    view().save();
    window->showSidePanel(SidePanel::duplicates);
    auto panel = makePanel();
    waitForLoads(*panel, 1);
    ASSERT_EQ(panel->groups().size(), 1u);
    const auto group = panel->groups()[0];
    EXPECT_EQ(panel->keeperID(group), high->id());
    panel->keep(low->id(), group);
    EXPECT_EQ(panel->keeperID(group), low->id());
    panel->keep(QUuid::createUuid(), group);  // not a member: ignored
    EXPECT_EQ(panel->keeperID(group), low->id());
    // The chosen file's content changed: the preferred keeper is back.
    low->setFileHash(std::string("other"));
    view().save();
    EXPECT_EQ(panel->keeperID(group), high->id());
}

TEST_F(DuplicatesModelTest, TrashPlans) {
    auto a1 = copy("a1.png", "ha", 3);
    auto a2 = copy("sub/a2.png", "ha");
    auto b1 = copy("b1.png", "hb", 2);
    auto b2 = copy("b2.png", "hb");
    view().save();
    window->showSidePanel(SidePanel::duplicates);
    auto panel = makePanel();
    waitForLoads(*panel, 1);
    ASSERT_EQ(panel->groups().size(), 2u);

    panel->trashDuplicates(panel->groups()[0]);
    ASSERT_TRUE(window->activeConfirmation().has_value());
    const auto* one = window->activeConfirmation()->as<AppConfirmation::TrashDuplicates>();
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(one->keptID.has_value());
    EXPECT_EQ(one->trashIDs.size(), 1u);
    EXPECT_EQ(one->plan.kept.size(), 1u);
    window->setActiveConfirmation(std::nullopt);

    // Trash-all skips a group with one live member left.
    b2->setFileHash(std::string("changed"));
    view().save();
    panel->trashAllDuplicates();
    const auto* all = window->activeConfirmation()->as<AppConfirmation::TrashDuplicates>();
    ASSERT_NE(all, nullptr);
    EXPECT_FALSE(all->keptID.has_value());
    EXPECT_EQ(all->trashIDs, std::vector<QUuid>{a2->id()});
    EXPECT_EQ(all->plan.kept, (std::vector<DuplicateResolutionPlan::File>{{"a1.png", "a1.png"}}));
    EXPECT_EQ(all->plan.trashed, (std::vector<DuplicateResolutionPlan::File>{{"a2.png", "sub/a2.png"}}));
    window->setActiveConfirmation(std::nullopt);

    // Nothing left to trash: no confirmation.
    a2->setFileHash(std::string("changed too"));
    view().save();
    panel->trashAllDuplicates();
    EXPECT_FALSE(window->activeConfirmation().has_value());
    (void)b1;
}

TEST_F(DuplicatesModelTest, NavigationClearsWhatHidesTheFile) {
    auto a = copy("deep/folder/a.png", "h1");
    copy("b.png", "h1");
    view().save();
    window->setSearchText("nothing matches this");
    drain();
    window->showSidePanel(SidePanel::duplicates);
    auto panel = makePanel();
    waitForLoads(*panel, 1);
    panel->navigate(a);
    EXPECT_EQ(window->searchText(), "");
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("deep/folder"));
    EXPECT_EQ(window->libraryScope(), std::nullopt);
    EXPECT_EQ(window->selection().selectedMedia(), a);
    EXPECT_EQ(window->pendingSelectedMediaID(), a->id());
}

}  // namespace
}  // namespace vardel::test
