// The start window's views under the offscreen platform: keys, the search field, the alerts and
// the rename sheet, the drop target, and screenshots of every state in the three looks.
#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/views/home_view.h"
#include "Vardel/picker/views/project_picker_window_view.h"
#include "Vardel/picker/views/recent_projects_view.h"
#include "Vardel/picker/views/rename_project_sheet.h"
#include "Vardel/picker/tests/picker_fixture.h"
#include "Vardel/support/testing/screenshots.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

// Takes the place of real alert boxes. showAlert returns with the question still open, so a test
// can look at the alert, and at the picker behind it, before it calls answer to press a button.
class RecordingPickerDialogs : public PickerDialogs {
public:
    void showAlert(QWidget*, const PickerAlert& alert, std::function<void(int)> done) override {
        alerts.push_back(alert);
        pending.push_back(std::move(done));
    }
    // Answers the oldest open alert with the button titled title.
    void answer(const QString& title) {
        ASSERT_FALSE(pending.empty());
        // Answered alerts stay in alerts but leave pending from the front, so the difference in
        // size is the index of the oldest open one: with two alerts shown and one pending, 2 - 1 =
        // 1 picks the second.
        const PickerAlert alert = alerts[alerts.size() - pending.size()];
        int index = -1;
        for (std::size_t i = 0; i < alert.buttons.size(); ++i)
            if (alert.buttons[i].title == title) index = int(i);
        // A title that no button has ends answer here with the alert still pending. The assertion
        // returns from this method alone, so the calling test runs on.
        ASSERT_GE(index, 0) << title.toStdString();
        // The callback is moved out and its entry erased before it runs, because an answer can
        // raise the next alert, and that appends to pending. Running it in place would let the
        // vector reallocate under the running function.
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(index);
    }
    std::vector<PickerAlert> alerts;
    // Callbacks of the unanswered alerts, oldest first. Removing one from elsewhere than the front
    // would break the index that answer works out.
    std::vector<std::function<void(int)>> pending;
};

// Fixture for one picker window with recorded results. Tests generally fill the library and set
// the sort order or the probes first, then call makeView, and change things further through
// recent() and home(). Those helpers dereference view, so they must not be called before makeView.
class PickerViews : public PickerFixture {
public:
    // The window goes first, while the members its callbacks write to still exist. The look
    // belongs to the application and not to the window, so it is put back to light for the next
    // test.
    ~PickerViews() override {
        view.reset();
        applyAppearance(Appearance::light);
    }
    // Builds and shows the window, then returns once its first folder probes and covers are done,
    // so that checks and screenshots do not depend on how far loading has got.
    ProjectPickerWindowView& makeView(QSize size = {1280, 820}) {
        // The entries are matched by position, so their order must follow the environment's. The
        // first chooser answers within the call with chosenFolder, the second answers as if
        // cancelled, and the last two callbacks record what was opened and how often the window
        // asked to be dismissed.
        PickerWindowEnvironment env{
            ProjectPickerViewModel::Services{state(), projects(), opening(), nullptr, settings()},
            prober,
            nullptr,
            dialogs,
            nullptr,
            [this](QWidget*, std::function<void(std::optional<std::filesystem::path>)> done) { done(chosenFolder); },
            [](QWidget*, const QString&, std::function<void(std::optional<std::filesystem::path>)> done) { done(std::nullopt); },
            [this](const QUuid& id) { opened.push_back(id); },
            [this] { ++dismissed; },
            nullptr};
        view = std::make_unique<ProjectPickerWindowView>(std::move(env));
        view->resize(size);
        view->show();
        // EXPECT and not ASSERT, since an ASSERT needs a function that returns void.
        EXPECT_TRUE(pumpUntil([&] { return recent().runningProbeRuns() == 0 && !recent().isLoadingCovers(); }));
        pumpFor(100);
        return *view;
    }
    RecentProjectsViewModel& recent() { return view->recentProjects(); }
    HomeView& home() { return *view->home(); }
    QWidget* list() { return home().recentProjects()->listView(); }
    // Repeats makeView's wait after a change that starts new probes or covers. A timeout is
    // recorded as a failure but ends just this helper, not the test.
    void settle() {
        ASSERT_TRUE(pumpUntil([&] { return recent().runningProbeRuns() == 0 && !recent().isLoadingCovers(); }));
        pumpFor(100);
    }
    // Saves one picture per look, named after it, and ends in light so that later checks start
    // from a known look. The palette is set on the widget itself, which would hide whether the
    // widget follows a change of look unaided; the live-look test therefore calls saveScreenshot
    // directly.
    void shoot(QWidget& widget, const QString& name) {
        for (Appearance look : allAppearances()) {
            applyAppearance(look);
            widget.setPalette(QApplication::palette());
            pumpFor(30);
            saveScreenshot(widget, name + "-" + QString::fromLatin1(rawValue(look).data()));
        }
        applyAppearance(Appearance::light);
        widget.setPalette(QApplication::palette());
    }

    RecordingPickerDialogs dialogs;
    // Must be set before the chooser is pressed, since it is read during that call. Left empty, it
    // answers like a cancelled choice.
    std::optional<std::filesystem::path> chosenFolder;
    std::vector<QUuid> opened;
    int dismissed = 0;
    std::unique_ptr<ProjectPickerWindowView> view;
};

TEST_F(PickerViews, AnEmptyLibraryWelcomesWithTheChooserFocused) {
    auto& v = makeView();
    // QApplication::focusWidget reports a widget of the active window, so the focus checks need
    // this window made active.
    QApplication::setActiveWindow(&v);
    ASSERT_EQ(home().currentContent(), home().welcome());
    EXPECT_EQ(QApplication::focusWidget(), home().dropZone()->chooseButton());
    shoot(v, "welcome-1280");
    v.resize(760, 520);
    shoot(v, "welcome-760");
    // Return on the chooser opens the chosen folder's project.
    const auto folder = root() / "folders" / "Chosen";
    std::filesystem::create_directories(folder);
    chosenFolder = folder;
    QTest::keyClick(home().dropZone()->chooseButton(), Qt::Key_Return);
    // The chooser has already answered, but the project is opened later from the event loop.
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(project(opened.front())->name(), "Chosen");
    EXPECT_EQ(dismissed, 1);
}

// The start window open while the look changes: its background and its supporting copy take the
// new look's colours (the window sets neither palette itself here), so no text is left white on
// the light background or grey on the dark one.
TEST_F(PickerViews, ALiveChangeOfLookRecoloursTheBackgroundAndTheSupportingCopy) {
    auto& v = makeView({900, 650});
    // Looks the labels up afresh on each call, by their dynamic property, so the loop below holds
    // no pointers across a change of look.
    const auto supportingCopy = [&] {
        std::vector<QLabel*> labels;
        for (QLabel* label : home().findChildren<QLabel*>())
            if (label->property("vardel.supportingCopy").toBool()) labels.push_back(label);
        return labels;
    };
    // Without a label to check, the inner loop below would pass without testing anything.
    ASSERT_FALSE(supportingCopy().empty());
    // The window starts in light, so each step is a real change, and dark is reached both from
    // light and from high contrast.
    for (Appearance look : {Appearance::dark, Appearance::light, Appearance::highContrast, Appearance::dark}) {
        SCOPED_TRACE(std::string(rawValue(look)));
        applyAppearance(look);
        pumpFor(30);
        EXPECT_EQ(v.palette().color(QPalette::Window), SharedColors::appBackground(look));
        for (QLabel* label : supportingCopy())
            EXPECT_EQ(label->palette().color(QPalette::WindowText), SharedColors::supportingCopy(look))
                << label->text().toStdString();
        saveScreenshot(v, "welcome-live-" + QString::fromLatin1(rawValue(look).data()));
    }
}

TEST_F(PickerViews, KeysMoveOpenAndAskToRemove) {
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta", "Echo"}) makeProject(name);
    // Written before the view is built. Sorting by name fixes the indexes used below: Alpha is 0,
    // Delta 3 and Echo 4.
    settings().setString("picker.sort", "name");
    auto& v = makeView();
    QApplication::setActiveWindow(&v);
    list()->setFocus();
    const int columns = home().recentProjects()->columnCount();
    // The moves below rest on four columns: the first row holds Alpha to Delta and Echo stands
    // alone in the second.
    ASSERT_EQ(columns, 4);
    QTest::keyClick(list(), Qt::Key_Right);  // selects the first
    EXPECT_EQ(recent().selectedProjectID(), recent().shownProjects()[0]->id());
    // Down adds one row of four columns: 0 + 4 = 4, Echo.
    QTest::keyClick(list(), Qt::Key_Down);
    EXPECT_EQ(recent().selectedProjectID(), recent().shownProjects()[4]->id());
    // Left goes by index and not by row: from the first card of the second row, 4, it wraps to the
    // last of the first, 3.
    QTest::keyClick(list(), Qt::Key_Left);
    EXPECT_EQ(recent().selectedProjectID(), recent().shownProjects()[3]->id());
    // Backspace alone is not the picker's; with Ctrl it asks.
    QTest::keyClick(list(), Qt::Key_Backspace);
    EXPECT_TRUE(dialogs.alerts.empty());
    QTest::keyClick(list(), Qt::Key_Backspace, Qt::ControlModifier);
    // The alert does not come within the key press, so the event loop has to run before it can be
    // counted.
    pumpFor(20);
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].title, "Remove Project");
    EXPECT_EQ(dialogs.alerts[0].message, "This will remove \"Delta\" from Vardel. Your files will not be deleted.");
    // Cancelling clears the question but leaves Delta selected, which is why Return then opens the
    // project at index 3.
    dialogs.answer("Cancel");
    EXPECT_FALSE(recent().removeConfirmationProjectID());
    QTest::keyClick(list(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened.front(), recent().shownProjects()[3]->id());
}

TEST_F(PickerViews, TheSearchFieldClearsAtOnceAndHandsDownToTheProjects) {
    makeProject("Sky One");
    makeProject("Meadow");
    auto& v = makeView();
    QApplication::setActiveWindow(&v);
    auto* field = home().searchField();
    field->setFocus();
    QTest::keyClicks(field, "zzz");
    // Typing reaches the query after a pause, so the test waits for it here. The checks after
    // Escape do not wait, which is what proves that clearing skips the pause.
    ASSERT_TRUE(pumpUntil([&] { return recent().query() == "zzz"; }, 2000));
    ASSERT_EQ(recent().contentState(), RecentProjectsContentState::noMatches);
    pumpFor(30);
    EXPECT_EQ(home().recentProjects()->noMatchTitle()->text(), "No projects match “zzz”");
    EXPECT_FALSE(home().listHeader()->isVisible());
    EXPECT_EQ(home().countLabel()->text(), "0");
    shoot(v, "no-match-1280");
    // Escape clears without waiting for the pause.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(recent().query(), "");
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(recent().shownProjects().size(), 2u);
    // Down moves into the projects.
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_TRUE(list()->hasFocus());
    // The no-match state's button clears too.
    field->setFocus();
    QTest::keyClicks(field, "qq");
    ASSERT_TRUE(pumpUntil([&] { return recent().query() == "qq"; }, 2000));
    pumpFor(30);
    QTest::mouseClick(home().recentProjects()->clearSearchButton(), Qt::LeftButton);
    EXPECT_EQ(recent().query(), "");
    // Clearing by the button leaves the keyboard in the search field, ready for another search.
    EXPECT_TRUE(field->hasFocus());
}

TEST_F(PickerViews, TheGridShowsEveryFolderStateAndTheListItsHeader) {
    const QUuid plain = makeProject("Portraits");
    const QUuid covers = makeProject("Landscapes with a rather long name for a card");
    const QUuid away = makeProject("Archive 2023");
    const QUuid gone = makeProject("Moved away");
    const QUuid pinned = makeProject("Pinned and read-only");
    const QUuid opening = makeProject("Being opened");
    addMedia(covers, 12);
    addMedia(plain, 0);
    project(pinned)->setPinnedAt(QDateTime::currentDateTime());
    project(opening)->setLastOpenedAt(QDateTime::currentDateTime().addDays(-1));
    // The pin and the opening date are set straight on the entities, so they are saved before the
    // view is built on the library.
    projects().context().save();
    // The folder states come from prepared probe results, keyed by project, and not from the disk.
    // They have to be set before makeView, which runs the first probes.
    probes.set(away, notMounted("Archive"));
    probes.set(gone, broken());
    FolderProbe readOnly;
    std::error_code ec;
    const auto folder = *project(pinned)->folderPath();
    readOnly.resolution = BookmarkResolution::resolved(ResolvedFolderBookmark{folder, {}, std::nullopt, folder, {}, false});
    ProjectBookmarkAccess::shared()->start(folder);
    // The folder resolves normally and is also read-only. That is a flag beside the folder state,
    // so the card is checked for isReadOnly and not for another FolderState.
    readOnly.isReadOnly = true;
    probes.set(pinned, readOnly);
    auto& v = makeView();
    state().setOpeningProjectID(opening);
    pumpFor(50);
    EXPECT_EQ(recent().cardStatus().value(away).folder, FolderState::notConnected);
    EXPECT_TRUE(recent().cardStatus().value(pinned).isReadOnly);
    // The summary counts the twelve media added above.
    EXPECT_EQ(recent().cardInfo(*project(covers)).summary, "12 items");
    shoot(v, "grid-1280");
    v.resize(760, 620);
    pumpFor(30);
    shoot(v, "grid-760");
    // Below the window's minimum, at the narrowest content width.
    v.setMinimumSize(400, 400);
    // A widget cannot be resized below its minimum size, so without the lowered minimum this would
    // stop short of 500.
    v.resize(500, 700);
    pumpFor(30);
    shoot(v, "grid-500");

    recent().setViewMode(ProjectPickerViewMode::list);
    v.resize(1280, 820);
    pumpFor(50);
    EXPECT_TRUE(home().listHeader()->isVisible());
    shoot(v, "list-1280");
    v.resize(500, 700);
    pumpFor(30);
    shoot(v, "list-500");
    state().setOpeningProjectID(std::nullopt);
}

TEST_F(PickerViews, AProjectItemIsOneElementThatOpensAndOffersItsOtherMenuCommands) {
    const QUuid alpha = makeProject("Alpha");
    makeProject("Bravo");
    settings().setString("picker.sort", "name");
    auto& v = makeView();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(home().recentProjects()->listView());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface* item = list->child(0);
    ASSERT_TRUE(item);
    // Builds the expected label from the same card info as the picker, so comparing with it shows
    // that the view passes the label on. The separate checks of how the name starts pin the
    // wording itself.
    const auto label = [&](bool opening) { return recent().cardInfo(*project(alpha)).accessibilityLabel(opening); };
    EXPECT_EQ(item->text(QAccessible::Name), label(false));
    EXPECT_TRUE(item->text(QAccessible::Name).startsWith("Alpha"));
    EXPECT_EQ(item->text(QAccessible::Description), "Opens the project");
    ASSERT_TRUE(item->actionInterface());
    // Open is the press; every other menu command follows under its menu title, in menu order.
    QStringList expected{QAccessibleActionInterface::pressAction()};
    // Follows the project's current menu state, so the expected names hold just the commands on
    // offer now, group after group. Open is left out because the press action stands for it.
    for (const auto& group : sections(recent().menuState(*project(alpha))))
        for (ProjectCardAction action : group)
            if (action != ProjectCardAction::open) expected.push_back(menuTitle(action));
    const QStringList names = item->actionInterface()->actionNames();
    EXPECT_EQ(names, expected);
    // The expected list above comes from the menu's own functions, so a wrong title would be wrong
    // on both sides. These literal titles catch that.
    for (const char* title : {"Show in File Manager", "Copy Path", "Pin to Top", "Rename\u2026", "Remove Project\u2026"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(title))) << title << " in " << names.join(", ").toStdString();
    EXPECT_FALSE(names.contains("Open"));
    EXPECT_FALSE(names.contains(QAccessibleActionInterface::toggleAction())) << "the list selects no rows of its own";

    // A named action does what the menu's command does.
    item->actionInterface()->doAction("Pin to Top");
    ASSERT_TRUE(pumpUntil([&] { return project(alpha)->pinnedAt().has_value(); }));
    // Pinning remakes the rows, so item must not be used again until it has been looked up anew.
    settle();
    // The rows were made anew: the element found now is Alpha's.
    const auto itemOf = [&](const QString& name) -> QAccessibleInterface* {
        for (int i = 0; i < list->childCount(); ++i)
            if (QAccessibleInterface* child = list->child(i); child && child->text(QAccessible::Name).startsWith(name))
                return child;
        return nullptr;
    };
    item = itemOf("Alpha");
    ASSERT_TRUE(item && item->actionInterface());
    EXPECT_TRUE(item->actionInterface()->actionNames().contains("Unpin"));
    EXPECT_FALSE(item->actionInterface()->actionNames().contains("Pin to Top"));

    // While the project opens its label says so; afterwards it does not.
    state().setOpeningProjectID(alpha);
    // Lets the view take up the new opening state before the element is looked up again.
    pumpFor(20);
    item = itemOf("Opening Alpha");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text(QAccessible::Name), label(true));
    EXPECT_TRUE(item->text(QAccessible::Name).startsWith("Opening Alpha")) << item->text(QAccessible::Name).toStdString();
    shoot(v, "item-opening");
    state().setOpeningProjectID(std::nullopt);
    pumpFor(20);
    item = itemOf("Alpha");
    ASSERT_TRUE(item && item->actionInterface());
    EXPECT_EQ(item->text(QAccessible::Name), label(false));

    // The press opens the project.
    item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened.front(), alpha);
}

TEST_F(PickerViews, AFolderDragShowsTheHighlightAndADropOpensIt) {
    makeProject("Existing");
    auto& v = makeView();
    const auto folder = root() / "folders" / "Dragged";
    std::filesystem::create_directories(folder);
    QMimeData data;
    // The folder comes second, after a plain file path, so the drag is accepted only if the picker
    // looks beyond the first URL.
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((root() / "file.txt").string())),
                  QUrl::fromLocalFile(QString::fromStdString(folder.string()))});
    // The events are made by hand and sent straight to the window, so no real drag runs. An event
    // keeps a pointer to the mime data, which must therefore outlive it.
    QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&v, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(v.isDropTargeted());
    EXPECT_TRUE(v.dropHighlight()->isVisible());
    shoot(v, "drop-highlight-1280");
    QDropEvent drop(QPointF(200, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&v, &drop);
    // The highlight goes during the drop itself, while the project opens later, hence the wait
    // that follows.
    EXPECT_FALSE(v.isDropTargeted());
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(project(opened.front())->name(), "Dragged");

    // A drag of files only is refused.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((root() / "file.txt").string()))});
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&v, &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FALSE(v.isDropTargeted());
}

// With no projects the welcome page is showing, and there its drop zone carries the highlight.
// Leaving without a drop must clear it as well.
TEST_F(PickerViews, TheWelcomeZoneFollowsTheDrag) {
    auto& v = makeView(QSize(900, 700));
    const auto folder = root() / "folders" / "Over";
    std::filesystem::create_directories(folder);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder.string()))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&v, &enter);
    EXPECT_TRUE(home().dropZone()->isDropTargeted());
    shoot(v, "welcome-drop-900");
    QDragLeaveEvent leave;
    QApplication::sendEvent(&v, &leave);
    EXPECT_FALSE(home().dropZone()->isDropTargeted());
}

TEST_F(PickerViews, AFailedOpenShowsTheThreeButtonAlertThenTheRemovalQuestion) {
    const QUuid gone = makeProject("Lost folder");
    // The project stays in the library while its folder is gone from the disk, which is what makes
    // the open fail.
    std::filesystem::remove_all(root() / "folders" / "Lost folder");
    auto& v = makeView();
    (void)v;
    // Asks for the open through the shared state and not by a key or click; the window picks the
    // request up by itself.
    state().setPendingProjectToOpen(gone);
    ASSERT_TRUE(pumpUntil([&] { return !dialogs.alerts.empty(); }));
    // A reference into a vector that grows with the next alert, so it must not be used after the
    // answer below.
    const PickerAlert& scan = dialogs.alerts[0];
    EXPECT_EQ(scan.title, "Folder Not Found");
    EXPECT_EQ(scan.message, "The project folder could not be found. It may have been moved or deleted.");
    ASSERT_EQ(scan.buttons.size(), 3u);
    // The order matters as well as the titles, since an alert is answered by its button's index.
    EXPECT_EQ(scan.buttons[0], (PickerAlertButton{"Relink Folder…", PickerAlertButton::Role::normal}));
    EXPECT_EQ(scan.buttons[1], (PickerAlertButton{"Remove Project", PickerAlertButton::Role::destructive}));
    EXPECT_EQ(scan.buttons[2], (PickerAlertButton{"OK", PickerAlertButton::Role::cancel}));
    // The card was marked at once.
    ASSERT_TRUE(pumpUntil([&] { return recent().cardStatus().value(gone).folder == FolderState::broken; }));
    dialogs.answer("Remove Project");
    // The first answer removes nothing yet; it leads to the same question that Ctrl+Backspace
    // asks.
    ASSERT_TRUE(pumpUntil([&] { return dialogs.alerts.size() == 2; }));
    EXPECT_EQ(dialogs.alerts[1].title, "Remove Project");
    EXPECT_EQ(dialogs.alerts[1].message, "This will remove \"Lost folder\" from Vardel. Your files will not be deleted.");
    dialogs.answer("Remove");
    ASSERT_TRUE(pumpUntil([&] { return !project(gone); }));
    // The picker's own list catches up after the library has dropped the project, so it gets a
    // wait of its own.
    ASSERT_TRUE(pumpUntil([&] { return recent().projects().empty(); }, 2000));
    settle();
}

TEST_F(PickerViews, ARemovalThatFailedIsReported) {
    makeProject("Keeper");
    auto& v = makeView();
    (void)v;
    // The application records a failed removal of any window; the picker reports it.
    projects().backgroundDelete = [](const QUuid&, std::shared_ptr<LibraryStore>) {
        return QtFuture::makeReadyFuture(std::optional<ProjectService::DeletionOutcome>());
    };
    // Removes through the shared state, without the picker asking first, so the alert can come
    // only from the failure recorded there.
    await(state().removeProject(recent().projects().front()->id(), projects(), settings()));
    ASSERT_TRUE(pumpUntil([&] { return !dialogs.alerts.empty(); }));
    EXPECT_EQ(dialogs.alerts[0].title, "Remove Failed");
    EXPECT_EQ(dialogs.alerts[0].message,
              "\"Keeper\" could not be removed and is still in Vardel. Its window was closed; open it again from Recent "
              "Projects.");
    dialogs.answer("OK");
    // Answering clears the recorded name, so the same failure is not reported again.
    EXPECT_FALSE(state().removalFailedProjectName());
}

TEST_F(PickerViews, TheRenameSheetTrimsAndReportsAFailedSave) {
    const QUuid id = makeProject("Old name");
    auto& v = makeView();
    recent().perform(ProjectCardAction::rename, project(id));
    // The request sets the rename target; the sheet appears once the event loop has run.
    pumpFor(30);
    RenameProjectSheet* sheet = home().recentProjects()->renameSheet();
    ASSERT_TRUE(sheet);
    sheet->nameField()->setText("   ");
    EXPECT_FALSE(sheet->renameButton()->isEnabled());
    // Called directly, past the disabled button: a blank name is ignored and does not count as a
    // failed save.
    sheet->submit();
    EXPECT_FALSE(sheet->saveFailed());
    // The new name is stored trimmed and the sheet closes.
    sheet->nameField()->setText("  New name  ");
    sheet->submit();
    pumpFor(30);
    EXPECT_EQ(project(id)->name(), "New name");
    // The first sheet is finished with, so its pointer is not used again; the next rename fetches
    // a new one.
    EXPECT_FALSE(home().recentProjects()->renameSheet());

    // A failed save keeps the sheet open with the typed name and the failure line.
    recent().perform(ProjectCardAction::rename, project(id));
    pumpFor(30);
    sheet = home().recentProjects()->renameSheet();
    ASSERT_TRUE(sheet);
    // A separate sheet whose callback refuses the name, so the library need not be made to fail.
    // The picker's own sheet stays open beside it for the Escape check at the end.
    RenameProjectSheet failing("Old name", [](const QString&) { return false; }, [] {}, &v);
    failing.show();
    failing.nameField()->setText("Taken");
    failing.submit();
    EXPECT_TRUE(failing.saveFailed());
    EXPECT_EQ(failing.noteLabel()->text(), "The name could not be saved. Try again.");
    shoot(failing, "rename-failure");
    // Real key presses are needed here: setText does not count as an edit and would leave the
    // failure line standing.
    QTest::keyClicks(failing.nameField(), "x");
    EXPECT_EQ(failing.noteLabel()->text(), "Only the name in Vardel changes. The folder keeps its name.");
    // Escape goes through the sheet's reject, whose cancel callback clears the picker's rename
    // target.
    QTest::keyClick(sheet->nameField(), Qt::Key_Escape);
    pumpFor(30);
    EXPECT_FALSE(recent().renameTarget());
}

}  // namespace
}  // namespace vardel::test
