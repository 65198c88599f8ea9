// The application state's bookkeeping of project windows and removals, over the real project
// service and a real settings file.
#include "Vardel/shell/tests/shell_fixture.h"

#include "Vardel/app/window_opening.h"

#include <QSignalSpy>

namespace vardel {
namespace {

using test::await;
using Result = AppState::RemovalResult;

class AppStateTest : public test::ShellFixture {
protected:
    std::optional<QString> lastOpen() { return settings().stringValue(AppState::lastOpenProjectIDKey); }
    QString scopedKey(const QString& name, const QUuid& id) { return name + "." + uuidText(id); }
};

TEST_F(AppStateTest, WindowsComingAndGoingKeepTheLastOpenProject) {
    const QUuid p = makeProject("P"), q = makeProject("Q");
    AppState& s = state();
    s.addRequestedProjectWindow(p);
    s.addRequestedProjectWindow(p);
    ASSERT_TRUE(s.projectWindowOpened(p, projects(), settings()));
    EXPECT_EQ(s.requestedProjectWindows(), QList<QUuid>{p});  // one request per window that came up
    ASSERT_TRUE(s.projectWindowOpened(p, projects(), settings()));
    ASSERT_TRUE(s.projectWindowOpened(q, projects(), settings()));
    EXPECT_TRUE(s.requestedProjectWindows().isEmpty());
    EXPECT_EQ(s.openProjectIDs(), (QList<QUuid>{p, p, q}));
    EXPECT_EQ(lastOpen(), uuidText(q));

    // Closes follow the last open window; a close of an unknown id still rewrites the key.
    s.projectWindowClosed(q, settings());
    EXPECT_EQ(lastOpen(), uuidText(p));
    s.projectWindowClosed(QUuid::createUuid(), settings());
    EXPECT_EQ(s.openProjectIDs(), (QList<QUuid>{p, p}));
    EXPECT_EQ(lastOpen(), uuidText(p));
    s.projectWindowClosed(p, settings());
    s.projectWindowClosed(p, settings());
    EXPECT_FALSE(lastOpen().has_value());
}

TEST_F(AppStateTest, ClosingWhileQuittingKeepsTheLastOpenProjectForTheNextLaunch) {
    const QUuid p = makeProject("P");
    state().projectWindowOpened(p, projects(), settings());
    state().markTerminating();
    state().projectWindowClosed(p, settings());
    EXPECT_TRUE(state().openProjectIDs().isEmpty());
    EXPECT_EQ(lastOpen(), uuidText(p));
}

TEST_F(AppStateTest, AWindowOfAMissingOrDepartingProjectIsRefusedAndItsRequestDropped) {
    const QUuid gone = QUuid::createUuid();
    AppState& s = state();
    s.addRequestedProjectWindow(gone);
    EXPECT_FALSE(s.projectWindowOpened(gone, projects(), settings()));
    EXPECT_TRUE(s.requestedProjectWindows().isEmpty());

    const QUuid p = makeProject("P");
    auto removal = s.removeProject(p, projects(), settings());  // runs until the background delete ends
    s.addRequestedProjectWindow(p);
    EXPECT_FALSE(s.projectWindowOpened(p, projects(), settings()));
    EXPECT_TRUE(s.openProjectIDs().isEmpty());
    EXPECT_FALSE(lastOpen().has_value());
    EXPECT_EQ(await(removal), Result::removed);
}

TEST_F(AppStateTest, ARemovalClearsTheProjectsWindowsKeysAndLastOpenAndAnnouncesItAfterwards) {
    const QUuid p = makeProject("P"), q = makeProject("Q");
    AppState& s = state();
    for (const QUuid& id : {p, q, p}) s.projectWindowOpened(id, projects(), settings());
    settings().setString(scopedKey("sortField", p), "name");
    settings().setString(scopedKey("filterState", p), "{}");
    settings().setString(scopedKey("sortField", q), "rating");
    EXPECT_EQ(lastOpen(), uuidText(p));

    std::vector<bool> existedAtAnnouncement;
    QObject::connect(&s, &AppState::projectRemoval, &s, [&](const QUuid& id) {
        existedAtAnnouncement.push_back(fetchProject(projects(), id) != nullptr);
    });
    QSignalSpy revision(&s, &AppState::projectsRevisionChanged);
    EXPECT_EQ(await(s.removeProject(p, projects(), settings())), Result::removed);
    EXPECT_EQ(existedAtAnnouncement, std::vector<bool>{false});  // announced once it was gone
    EXPECT_EQ(revision.count(), 1);
    EXPECT_EQ(s.openProjectIDs(), QList<QUuid>{q});
    EXPECT_EQ(s.purgedProjectWindows().value(p), 2);
    EXPECT_FALSE(lastOpen().has_value());
    EXPECT_FALSE(settings().contains(scopedKey("sortField", p)));
    EXPECT_FALSE(settings().contains(scopedKey("filterState", p)));
    EXPECT_TRUE(settings().contains(scopedKey("sortField", q)));

    // The two windows of P close after the removal: each clears keys written meanwhile.
    settings().setString(scopedKey("sortField", p), "late");
    s.projectWindowClosed(p, settings());
    EXPECT_FALSE(settings().contains(scopedKey("sortField", p)));
    EXPECT_EQ(s.purgedProjectWindows().value(p), 1);
    EXPECT_EQ(lastOpen(), uuidText(q));
    s.projectWindowClosed(p, settings());
    EXPECT_FALSE(s.purgedProjectWindows().contains(p));
    EXPECT_EQ(s.openProjectIDs(), QList<QUuid>{q});
}

TEST_F(AppStateTest, ARemovalKeepsALastOpenProjectOfAnotherProject) {
    const QUuid p = makeProject("P"), q = makeProject("Q");
    state().projectWindowOpened(p, projects(), settings());
    state().projectWindowOpened(q, projects(), settings());
    EXPECT_EQ(await(state().removeProject(p, projects(), settings())), Result::removed);
    EXPECT_EQ(lastOpen(), uuidText(q));
}

TEST_F(AppStateTest, ASecondRemovalWhileOneRunsChangesNothing) {
    const QUuid p = makeProject("P");
    AppState& s = state();
    QSignalSpy announced(&s, &AppState::projectRemoval);
    auto first = s.removeProject(p, projects(), settings());
    auto second = s.removeProject(p, projects(), settings());
    EXPECT_EQ(await(second), Result::alreadyRemoving);
    EXPECT_EQ(s.projectsRevision(), 0);
    EXPECT_EQ(await(first), Result::removed);
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(s.projectsRevision(), 1);
}

TEST_F(AppStateTest, RemovingAnUnknownProjectIsAnnouncedAndCounted) {
    const QUuid unknown = QUuid::createUuid();
    AppState& s = state();
    s.projectWindowOpened(makeProject("P"), projects(), settings());
    QSignalSpy announced(&s, &AppState::projectRemoval);
    EXPECT_EQ(await(s.removeProject(unknown, projects(), settings())), Result::notFound);
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(s.projectsRevision(), 1);
    EXPECT_FALSE(s.purgedProjectWindows().contains(unknown));
}

struct RecordingOpener : WindowOpening {
    int pickers = 0;
    void openPicker() override { ++pickers; }
    bool raiseProjectWindow(const QUuid&) override { return false; }
    void openProjectWindow(const QUuid&) override {}
};

TEST_F(AppStateTest, AFailedRemovalKeepsTheWindowsAndShowsThePickerWithTheName) {
    const QUuid p = makeProject("Renders");
    AppState& s = state();
    s.projectWindowOpened(p, projects(), settings());
    projects().backgroundDelete = [](const QUuid&, std::shared_ptr<LibraryStore>) {
        return QtFuture::makeReadyFuture(std::optional<ProjectService::DeletionOutcome>());
    };
    QSignalSpy announced(&s, &AppState::projectRemoval);

    // No window has come up and nothing presents the picker: no picker, the rest as usual.
    EXPECT_EQ(await(s.removeProject(p, projects(), settings())), Result::failed);
    EXPECT_EQ(s.projectsRevision(), 1);
    EXPECT_EQ(s.removalFailedProjectName(), QString("Renders"));
    EXPECT_EQ(announced.count(), 0);  // the project still exists: its windows stay
    EXPECT_EQ(s.openProjectIDs(), QList<QUuid>{p});
    EXPECT_EQ(lastOpen(), uuidText(p));
    EXPECT_TRUE(fetchProject(projects(), p));

    RecordingOpener opener;
    s.setWindowOpener(&opener);
    s.clearRemovalFailedProjectName();
    EXPECT_EQ(await(s.removeProject(p, projects(), settings())), Result::failed);
    EXPECT_EQ(opener.pickers, 1);
    int presented = 0;
    s.presentPicker = [&] { ++presented; };
    EXPECT_EQ(await(s.removeProject(p, projects(), settings())), Result::failed);
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(opener.pickers, 1);
    s.setWindowOpener(nullptr);
}

TEST_F(AppStateTest, ExternalOpenCountNeverGoesBelowZero) {
    AppState& s = state();
    s.endExternalOpen();
    EXPECT_EQ(s.resolvingExternalOpens(), 0);
    s.beginExternalOpen();
    s.beginExternalOpen();
    s.endExternalOpen();
    EXPECT_EQ(s.resolvingExternalOpens(), 1);
}

}  // namespace
}  // namespace vardel
