// The window's side of the export and upscale sheets: where a record is looked up, what the store
// gives, the window's state, and a link that outlives its window.

#include "Vardel/window/window_sheet_link.h"

#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <set>

namespace vardel {
namespace {

class WindowSheetLinkTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        a = newMedia(project, "a.png", "a cat");
        b = newMedia(project, "b.png", "a dog");
        view().save();
        window = makeWindow(project->id());
    }
    SelectionModel& selection() { return window->selection(); }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> a, b;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(WindowSheetLinkTest, ARecordComesFromTheSelectionInTheSheetsOrderThenFromTheStore) {
    // A resolver that answers b for every id shows which step answered.
    selection().setMediaResolver([this](const QUuid&) { return b; });
    selection().setSelectedMedia(a);
    const auto openFirst = windowSheetLink(*window, SheetRecordLookup::openRecordsFirst);
    const auto resolverOnly = windowSheetLink(*window, SheetRecordLookup::resolverOnly);
    EXPECT_EQ(openFirst.record(a->id()), a) << "the open record before the resolver";
    EXPECT_EQ(resolverOnly.record(a->id()), b) << "the resolver alone";

    // Without a resolver's answer the store's live record answers, and nothing for an unknown id.
    selection().setMediaResolver([](const QUuid&) { return std::shared_ptr<MediaEntity>(); });
    selection().setSelectedMedia(nullptr);
    for (const auto* link : {&openFirst, &resolverOnly}) {
        EXPECT_EQ(link->record(b->id()), b);
        EXPECT_EQ(link->record(QUuid::createUuid()), nullptr);
    }
    const auto fetched = openFirst.records({a->id(), QUuid::createUuid(), b->id()});
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ((std::set<QUuid>{fetched[0]->id(), fetched[1]->id()}), (std::set<QUuid>{a->id(), b->id()}));
}

TEST_F(WindowSheetLinkTest, TheWindowsStateAndStatusLineAndNothingOnceTheWindowIsGone) {
    const auto link = windowSheetLink(*window, SheetRecordLookup::openRecordsFirst);
    EXPECT_FALSE(link.hasSelection());
    selection().setSelectedMediaIDs({a->id(), b->id()});
    selection().setDisplayOrder({b->id(), a->id()});
    EXPECT_TRUE(link.hasSelection());
    EXPECT_EQ(link.actionTargetIDs(), (QSet<QUuid>{a->id(), b->id()}));
    EXPECT_EQ(link.displayOrder(), (std::vector<QUuid>{b->id(), a->id()}));
    EXPECT_EQ(link.activeProjectID(), std::optional<QUuid>(project->id()));
    link.showStatus(QStringLiteral("Exported 2 images"));
    ASSERT_TRUE(window->statusToast());
    EXPECT_EQ(window->statusToast()->message, QStringLiteral("Exported 2 images"));

    window.reset();
    EXPECT_FALSE(link.hasSelection());
    EXPECT_TRUE(link.actionTargetIDs().isEmpty());
    EXPECT_EQ(link.record(a->id()), nullptr);
    EXPECT_TRUE(link.records({a->id()}).empty());
    EXPECT_TRUE(link.displayOrder().empty());
    EXPECT_FALSE(link.activeProjectID());
    EXPECT_FALSE(link.projectFolder());
    link.showStatus(QStringLiteral("ignored"));
}

// Two sheets' links: one without hasSelection, one with.
struct PathCandidate {
    std::string path;
};
struct LinkWithoutSelection {
    std::function<QSet<QUuid>()> actionTargetIDs;
    std::function<std::optional<PathCandidate>(const QUuid&)> lookup;
    std::function<std::vector<PathCandidate>(const std::vector<QUuid>&)> fetch;
    std::function<std::vector<QUuid>()> displayOrder;
    std::function<std::optional<QUuid>()> activeProjectID;
    std::function<std::optional<std::filesystem::path>()> projectFolder;
    std::function<void(const QString&)> showStatus;
};
struct LinkWithSelection : LinkWithoutSelection {
    std::function<bool()> hasSelection;
};

TEST_F(WindowSheetLinkTest, ASheetsLinkTurnsEveryRecordIntoItsCandidate) {
    auto pathOf = [](MediaEntity& media) { return PathCandidate{media.relativePath()}; };
    const auto with = sheetLinkTo<LinkWithSelection>(*window, SheetRecordLookup::openRecordsFirst, pathOf);
    const auto without = sheetLinkTo<LinkWithoutSelection>(*window, SheetRecordLookup::resolverOnly, pathOf);
    selection().setSelectedMedia(a);
    ASSERT_TRUE(with.hasSelection);
    EXPECT_TRUE(with.hasSelection());
    ASSERT_TRUE(with.lookup(a->id()));
    EXPECT_EQ(with.lookup(a->id())->path, "a.png");
    EXPECT_FALSE(without.lookup(QUuid::createUuid()));
    const auto fetched = without.fetch({b->id(), QUuid::createUuid(), a->id()});
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ((std::set<std::string>{fetched[0].path, fetched[1].path}), (std::set<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(without.activeProjectID(), std::optional<QUuid>(project->id()));
    ASSERT_TRUE(without.displayOrder && without.projectFolder && without.showStatus && without.actionTargetIDs);
}

}  // namespace
}  // namespace vardel
