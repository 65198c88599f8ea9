// The confirmations and alerts of a project window: every title, message and button, the lists
// of files with their limit, and the presentations that act only on what they showed.
#include "Vardel/app/dialog_texts.h"
#include "Vardel/app/window_dialog_presenter.h"

#include "Vardel/shell/tests/recording_dialogs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <system_error>

namespace vardel {
namespace {

using Role = DialogButton::Role;

// The number is zero-padded to the twelve digits of the last UUID group, so id(1) is
// 00000000-0000-0000-0000-000000000001. The same number gives the same id everywhere, which lets a
// test name an item in a map and again in a request.
QUuid id(int n) { return QUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QChar('0'))); }

// Numbering starts at 1 and the path repeats the name behind the folder: files(12, "t") runs from
// t/f1.png to t/f12.png. A count of 0 gives an empty list.
std::vector<DuplicateResolutionPlan::File> files(int count, const std::string& folder) {
    std::vector<DuplicateResolutionPlan::File> out;
    for (int i = 1; i <= count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".png";
        out.push_back({name, folder + "/" + name});
    }
    return out;
}

// Takes an errno value. Different values may end in the same text: the tests below expect
// "Permission denied." for both EACCES and EPERM, and "Not enough disk space." for EDQUOT.
FileFailureReason reason(int error) { return FileFailureReason::fromError(std::error_code(error, std::generic_category())); }

TEST(DialogTextsTest, Confirmations) {
    // Only id(1) has a path. The rows use id(2) and id(3) as items the lookup does not know, which
    // is how the "this file" wording is reached.
    const std::map<QUuid, std::string> media{{id(1), "Renders/cat.png"}};
    const MediaNameLookup lookup = [&](const QUuid& i) -> std::optional<std::string> {
        auto it = media.find(i);
        if (it == media.end()) return std::nullopt;
        return it->second;
    };
    struct Row {
        AppConfirmation confirmation;
        QString title, message, confirm;
    };
    // The first list holds the files to keep, the second those to trash. The message is built from
    // this plan while the title counts the ids beside it, so the row with two ids reads "Resolve 2
    // Duplicates" above "Move 1 to the Trash".
    DuplicateResolutionPlan plan{{{"a.png", "x/a.png"}}, {{"b.png", "x/b.png"}}};
    // Names are the last part of a path: Renders/cat.png shows as cat.png, and the folder
    // Renders/2024/March as March. A request for several images counts its ids whether or not the
    // lookup knows them. Metadata fields are listed in a fixed order, not the order of the
    // request: seed and prompt come out as "Prompt, Seed".
    const std::vector<Row> rows{
        {{AppConfirmation::RemoveProject{id(9)}}, "Remove Project",
         "This will remove the project from Vardel. Your files will not be deleted.", "Remove"},
        {{AppConfirmation::TrashImage{id(1)}}, "Move to Trash", "This will move \"cat.png\" to the Trash.",
         "Move to Trash"},
        {{AppConfirmation::TrashImage{id(2)}}, "Move to Trash", "This will move \"this file\" to the Trash.",
         "Move to Trash"},
        {{AppConfirmation::TrashImages{{id(1), id(2), id(3)}}}, "Move 3 Items to Trash",
         "This will move 3 items to the Trash.", "Move to Trash"},
        {{AppConfirmation::TrashDuplicates{plan, id(1), {id(2)}}}, "Resolve 1 Duplicate",
         "Keep 1:\n• x/a.png\n\nMove 1 to the Trash:\n• x/b.png", "Remove Duplicates"},
        {{AppConfirmation::TrashDuplicates{plan, std::nullopt, {id(2), id(3)}}}, "Resolve 2 Duplicates",
         "Keep 1:\n• x/a.png\n\nMove 1 to the Trash:\n• x/b.png", "Remove Duplicates"},
        {{AppConfirmation::TrashFolder{id(9), "Renders/2024/March"}}, "Move Folder to Trash",
         "This will move the folder \"March\" and all its contents to the Trash.", "Move to Trash"},
        {{AppConfirmation::TrashFolder{id(9), "Top"}}, "Move Folder to Trash",
         "This will move the folder \"Top\" and all its contents to the Trash.", "Move to Trash"},
        {{AppConfirmation::RevertFileMetadata{{id(1)}, {MetadataField::seed, MetadataField::prompt}}},
         "Revert to File Metadata?",
         "Your edits to Prompt, Seed on this item will be replaced with the values stored in the file. You can "
         "undo this with Edit → Undo.",
         "Revert"},
        {{AppConfirmation::RevertFileMetadata{{id(1), id(2)}, metadata_field::allFields()}}, "Revert to File Metadata?",
         "Your edits to Prompt, Negative Prompt, Sampler, Scheduler, Seed, Model, Steps, Guidance Scale, Denoise on 2 "
         "items will be replaced with the values stored in the file. You can undo this with Edit → Undo.",
         "Revert"},
    };
    for (const Row& row : rows) {
        const DialogText d = confirmationDialog(row.confirmation, lookup);
        EXPECT_EQ(d.title, row.title);
        EXPECT_EQ(d.message, row.message) << row.title.toStdString();
        // The fatal form stops here on a wrong count, because the next lines index both buttons.
        // The order matters as well: an answer is a button index, and the presenter tests below
        // use 0 for confirm and 1 for cancel.
        ASSERT_EQ(d.buttons.size(), 2u);
        EXPECT_EQ(d.buttons[0], (DialogButton{row.confirm, Role::destructive}));
        EXPECT_EQ(d.buttons[1], (DialogButton{"Cancel", Role::cancel}));
    }
}

TEST(DialogTextsTest, ListsOfFilesNameTenAndCountTheRest) {
    DuplicateResolutionPlan plan{files(1, "k"), files(12, "t")};
    const QString message = duplicatePlanMessage(plan);
    EXPECT_TRUE(message.startsWith("Keep 1:\n• k/f1.png\n\nMove 12 to the Trash:\n• t/f1.png\n"));
    // Twelve files are two over the limit of ten, so f1 to f10 are named and the last line counts
    // f11 and f12.
    EXPECT_TRUE(message.endsWith("• t/f10.png\n…and 2 more"));
    EXPECT_FALSE(message.contains("f11"));
    // Exactly ten files fit, so the list ends with the tenth name and has no counting line.
    plan.trashed = files(10, "t");
    EXPECT_TRUE(duplicatePlanMessage(plan).endsWith("• t/f10.png"));
    // An empty plan still gives both headings with a count of 0 and nothing listed under them.
    EXPECT_EQ(duplicatePlanMessage({}), "Keep 0:\n\n\nMove 0 to the Trash:\n");

    std::vector<FileOperationFailure> failures;
    EXPECT_EQ(failureListMessage("Could not move", failures), "Could not move: ");
    // A single failure is the one case in which the reason follows the name.
    failures.push_back({"photo.png", reason(EACCES)});
    EXPECT_EQ(failureListMessage("Could not move to the Trash", failures),
              "Could not move to the Trash: photo.png. Permission denied.");
    // From the second failure on, only the names are listed and the reasons are left out, even
    // though the two differ here.
    failures.push_back({"b.png", reason(ENOENT)});
    EXPECT_EQ(failureListMessage("Could not move", failures), "Could not move: photo.png, b.png");
    // With the two failures above this makes twelve. The first ten names are photo.png, b.png and
    // n0.png to n7.png, which leaves n8.png and n9.png for the count.
    for (int i = 0; i < 10; ++i) failures.push_back({"n" + std::to_string(i) + ".png", reason(ENOSPC)});
    EXPECT_EQ(failureListMessage("Could not import", failures),
              "Could not import: photo.png, b.png, n0.png, n1.png, n2.png, n3.png, n4.png, n5.png, n6.png, n7.png, "
              "…and 2 more");
}

// A file name of one long word cannot wrap: shown whole it pushes the rest of the sentence (the
// reason of a failure) past the dialog's edge. It is shown by its start and its end.
TEST(DialogTextsTest, ALongFileNameIsShownByItsStartAndItsEndSoTheReasonStaysInView) {
    // 246 letters and the four characters of the extension make a name of 250 characters, far over
    // the 80 that are shown uncut.
    const std::string name = std::string(246, 'a') + ".png";
    const QString message = failureListMessage("Could not move to the Trash", {{name, reason(ENAMETOOLONG)}});
    // Both halves have 39 characters, the second being 35 letters and ".png", so with the ellipsis
    // between them the shown name has 79 and the extension stays readable.
    const QString shown = QString(39, 'a') + QChar(0x2026) + QString(35, 'a') + ".png";
    // The reason is compared with what message() answers, so the test checks that it follows the
    // shortened name without fixing its wording.
    EXPECT_EQ(message.toStdString(), ("Could not move to the Trash: " + shown + ". ").toStdString() +
                                         reason(ENAMETOOLONG).message());
    // Characters are kept whole, and a name of 80 characters is shown as it is.
    const std::string emoji = std::string(38, 'b') + "\xF0\x9F\x98\x80" + std::string(60, 'c');
    // The emoji takes four bytes after 38 letters, so a cut after 39 bytes would fall inside it
    // and decode to the replacement character U+FFFD. The ellipsis check proves that this name
    // really was shortened.
    const QString cut = failureListMessage("Could not move", {{emoji, reason(EACCES)}});
    EXPECT_FALSE(cut.contains(QChar(0xFFFD)));
    EXPECT_TRUE(cut.contains(QChar(0x2026)));
    // The longest name that is still shown whole.
    const std::string eighty(80, 'd');
    EXPECT_EQ(failureListMessage("Could not move", {{eighty, reason(EACCES)}}).toStdString(),
              "Could not move: " + eighty + ". Permission denied.");
    // The confirmation shortens a name in the same way, after the folder has been dropped. The
    // lookup answers for any id, so a random one will do.
    const QString confirm = confirmationDialog(AppConfirmation{AppConfirmation::TrashImage{QUuid::createUuid()}},
                                               [&](const QUuid&) { return std::optional<std::string>("folder/" + name); })
                                .message;
    EXPECT_EQ(confirm.toStdString(), ("This will move \"" + shown + "\" to the Trash.").toStdString());
}

TEST(DialogTextsTest, TheProjectNameOfThePickersQuestionIsCutAfterSixtyCharacters) {
    EXPECT_EQ(removeProjectConfirmationMessage("Portraits"),
              "This will remove \"Portraits\" from Vardel. Your files will not be deleted.");
    EXPECT_EQ(removeProjectConfirmationMessage(QString(60, 'a')),
              "This will remove \"" + QString(60, 'a') + "\" from Vardel. Your files will not be deleted.");
    // One character over the limit: the 61st gives way to the ellipsis. Unlike a file name, a
    // project name keeps nothing of its end.
    EXPECT_EQ(removeProjectConfirmationMessage(QString(61, 'a')),
              "This will remove \"" + QString(60, 'a') + "…\" from Vardel. Your files will not be deleted.");
}

TEST(DialogTextsTest, Alerts) {
    struct Row {
        AppAlert alert;
        QString title, message;
        // Rows that leave this out expect a lone OK button. True stands for the three buttons of
        // alerts about a project folder that cannot be opened.
        bool folderButtons = false;
    };
    // For unsaved changes, a detail text takes the place of the reason. With an empty detail the
    // reason's own text is added, as for a full disk, except for saveFailed, where the general
    // sentence stands alone. The EROFS row takes its expected text from the system's error
    // category, as the wording belongs to the platform.
    const std::vector<Row> rows{
        {{AppAlert::ScanFailed{"P", ScanFailure::folderNotFound}}, "Folder Not Found",
         "The project folder could not be found. It may have been moved or deleted.", true},
        {{AppAlert::ScanFailed{"P", ScanFailure::folderNotAccessible}}, "Folder Not Accessible",
         "The project folder could not be accessed. Check permissions or try removing and re-adding the project.", true},
        {{AppAlert::ScanFailed{"P", ScanFailure::databaseReadFailed}}, "Scan Failed",
         "The project's records could not be read from the database, so the scan's changes were not applied. Try "
         "again."},
        {{AppAlert::ChangesNotSaved{FileFailureReason(FileFailureReason::Kind::saveFailed), ""}}, "Changes Not Saved",
         "Changes could not be saved to the database."},
        {{AppAlert::ChangesNotSaved{FileFailureReason(FileFailureReason::Kind::permissionDenied),
                                    "The disk that holds the library is read-only."}},
         "Changes Not Saved", "Changes could not be saved to the database. The disk that holds the library is read-only."},
        {{AppAlert::ChangesNotSaved{FileFailureReason(FileFailureReason::Kind::diskFull),
                                    "The disk that holds the library is full."}},
         "Changes Not Saved", "Changes could not be saved to the database. The disk that holds the library is full."},
        {{AppAlert::ChangesNotSaved{FileFailureReason(FileFailureReason::Kind::diskFull), ""}}, "Changes Not Saved",
         "Changes could not be saved to the database. Not enough disk space."},
        {{AppAlert::FolderAccessFailed{"Portraits"}}, "Folder Access Failed",
         "Could not open the folder for Portraits. Try removing and re-adding the project.", true},
        {{AppAlert::TrashFailed{{{"photo.png", reason(EPERM)}}}}, "Move to Trash Failed",
         "Could not move to the Trash: photo.png. Permission denied."},
        {{AppAlert::MoveFailed{{{"a.png", reason(EACCES)}, {"b.png", reason(ENOENT)}}}}, "Move Failed",
         "Could not move: a.png, b.png"},
        {{AppAlert::ImportImagesFailed{{{"c.png", reason(EDQUOT)}}}}, "Import Failed",
         "Could not import: c.png. Not enough disk space."},
        {{AppAlert::RenameFolderFailed{"Old", reason(EEXIST)}}, "Rename Failed",
         "Could not rename the folder \"Old\". A file with that name already exists."},
        {{AppAlert::MoveFolderFailed{"Old", reason(ENOENT)}}, "Move Folder Failed",
         "Could not move the folder \"Old\". File not found."},
        {{AppAlert::CreateFolderFailed{reason(EROFS)}}, "Create Folder Failed",
         "Could not create the folder. " + QString::fromStdString(std::generic_category().message(EROFS))},
        {{AppAlert::RenameFileFailed{"cat.png", FileFailureReason(FileFailureReason::Kind::colonInName)}}, "Rename Failed",
         "Could not rename \"cat.png\". " +
             QString::fromStdString(FileFailureReason(FileFailureReason::Kind::colonInName).message())},
        {{AppAlert::ProjectCreationFailed{"F", ProjectCreationFailure::Case::saveFailed}}, "Project Creation Failed",
         "The project could not be saved to the database."},
        {{AppAlert::RelinkFailed{"P", RelinkFailure::Case::folderAlreadyLinked, "Other"}}, "Relink Failed",
         "This folder is already linked to the project \"Other\". Choose a different folder."},
        {{AppAlert::RelinkFailed{"P", RelinkFailure::Case::saveFailed, {}}}, "Relink Failed",
         "The updated folder could not be saved to the database."},
    };
    for (const Row& row : rows) {
        const AlertDialog a = alertDialog(row.alert);
        EXPECT_EQ(a.dialog.title, row.title);
        EXPECT_EQ(a.dialog.message, row.message) << row.title.toStdString();
        // Buttons and choices are parallel lists: the choice at an index says what the button at
        // that index does. A button added to one list needs its entry in the other.
        ASSERT_EQ(a.dialog.buttons.size(), a.choices.size());
        if (row.folderButtons) {
            EXPECT_EQ(a.dialog.buttons, (std::vector<DialogButton>{{"Relink Folder…", Role::plain},
                                                                   {"Remove Project", Role::destructive},
                                                                   {"OK", Role::cancel}}));
            EXPECT_EQ(a.choices, (std::vector<AlertChoice>{AlertChoice::relinkFolder, AlertChoice::removeProject,
                                                           AlertChoice::dismiss}));
        } else {
            EXPECT_EQ(a.dialog.buttons, (std::vector<DialogButton>{{"OK", Role::cancel}})) << row.title.toStdString();
        }
    }
}

// A project window's side of its dialogs, recording what it was asked to do.
struct RecordingWindow : WindowDialogActions {
    // Kept apart from the media ids 1 to 3, so a project id cannot be mistaken for an item's.
    QUuid project = id(100);
    // The items that exist at this moment. Tests erase entries while a dialog is open to play a
    // deletion in the meantime.
    std::map<QUuid, std::string> media;
    // One line of text for each action, in the order of the calls, so a single comparison shows
    // both what was done and that nothing else was.
    std::vector<std::string> calls;
    int confirmationsClosed = 0;
    int alertsClosed = 0;

    QUuid activeProjectID() const override { return project; }
    std::optional<std::string> mediaPath(const QUuid& i) const override {
        auto it = media.find(i);
        if (it == media.end()) return std::nullopt;
        return it->second;
    }
    void requestRelink() override { calls.push_back("relink"); }
    void removeProject(const QUuid& p) override { calls.push_back("remove " + p.toString().toStdString()); }
    void moveMediaToTrash(const std::vector<QUuid>& ids, const std::optional<QUuid>& keeper, bool resolving) override {
        std::string call = "trash";
        // at() throws for an id without an entry, so an item that is already gone cannot slip
        // through: the test fails instead of recording it.
        for (const QUuid& i : ids) call += " " + media.at(i);
        if (keeper) call += " keep " + media.at(*keeper);
        if (resolving) call += " resolving";
        calls.push_back(call);
    }
    void moveFolderToTrash(const std::string& path, const QUuid&) override { calls.push_back("trash folder " + path); }
    void applyFileMetadataRevert(const std::vector<QUuid>& ids, const MetadataFieldSet& fields) override {
        // Only the numbers are recorded, with fixed plurals, so a single field reads "1 fields".
        calls.push_back("revert " + std::to_string(ids.size()) + " items, " + std::to_string(fields.size()) + " fields");
    }
    void confirmationClosed() override { ++confirmationsClosed; }
    void alertClosed() override { ++alertsClosed; }
};

class PresenterTest : public ::testing::Test {
protected:
    PresenterTest() {
        window.media = {{id(1), "a.png"}, {id(2), "b.png"}, {id(3), "c.png"}};
    }
    // Answers the oldest open dialog with the button.
    void answer(std::optional<std::size_t> button) {
        // A fatal failure leaves only this helper, not the calling test, whose later expectations
        // still run.
        ASSERT_FALSE(dialogs.pendingPresented.empty());
        // The callback is taken off the list before it runs, because an answer may itself open
        // another dialog, which is added to the same list. Remove Project in a folder alert does
        // so.
        auto done = dialogs.pendingPresented.front();
        dialogs.pendingPresented.erase(dialogs.pendingPresented.begin());
        done(button);
    }

    test::RecordingDialogs dialogs;
    RecordingWindow window;
    // Declared last, so it is built after the dialogs and the window it works with and destroyed
    // before them.
    WindowDialogPresenter presenter{dialogs, window};
};

TEST_F(PresenterTest, OnlyTheConfirmButtonActsAndOnlyOnce) {
    presenter.showConfirmation({AppConfirmation::TrashImages{{id(1), id(2)}}});
    // A copy is kept because answer() removes the entry, and the test needs to call the same
    // callback a second time.
    auto done = dialogs.pendingPresented.front();
    answer(1);  // Cancel
    EXPECT_TRUE(window.calls.empty());
    EXPECT_EQ(window.confirmationsClosed, 1);
    done(0);  // a second answer of the same dialog
    EXPECT_TRUE(window.calls.empty());

    presenter.showConfirmation({AppConfirmation::TrashImages{{id(1), id(2)}}});
    done = dialogs.pendingPresented.front();
    answer(0);
    // The repeated confirmation must not trash the files again: the next line expects exactly one
    // call.
    done(0);
    EXPECT_EQ(window.calls, std::vector<std::string>{"trash a.png b.png"});
    EXPECT_TRUE(dialogs.pendingPresented.empty());
}

TEST_F(PresenterTest, ADialogActsOnWhatItShowedAndNeverOnALaterRequest) {
    presenter.showConfirmation({AppConfirmation::TrashFolder{window.project, "A"}});
    // The second request replaces the first dialog, but the callbacks of both are still pending
    // here, so the first answer below goes to A and the next one to B.
    presenter.showConfirmation({AppConfirmation::TrashFolder{window.project, "B"}});
    ASSERT_EQ(dialogs.presented.size(), 2u);
    EXPECT_TRUE(dialogs.presented[0].message.contains("\"A\""));
    // The dialog naming A was replaced: its button does nothing.
    answer(0);
    EXPECT_TRUE(window.calls.empty());
    answer(0);
    EXPECT_EQ(window.calls, std::vector<std::string>{"trash folder B"});
}

TEST_F(PresenterTest, ItemsDeletedWhileTheDialogWasOpenAreLeftOut) {
    presenter.showConfirmation({AppConfirmation::TrashImages{{id(1), id(2)}}});
    // The dialog was confirmed for two items and one has gone since. The other must still be
    // trashed.
    window.media.erase(id(1));
    answer(0);
    EXPECT_EQ(window.calls, std::vector<std::string>{"trash b.png"});

    window.calls.clear();
    presenter.showConfirmation({AppConfirmation::TrashImage{id(3)}});
    EXPECT_EQ(dialogs.presented.back().message, "This will move \"c.png\" to the Trash.");
    window.media.erase(id(3));
    answer(0);
    // When nothing of the request is left, the window is not called at all, rather than with an
    // empty list.
    EXPECT_TRUE(window.calls.empty());

    // A duplicate group whose kept file went keeps everything.
    window.media = {{id(1), "a.png"}, {id(2), "b.png"}};
    // The plan only feeds the message, so it can stay empty. The action depends on the kept id and
    // the ids to trash.
    presenter.showConfirmation({AppConfirmation::TrashDuplicates{{}, id(1), {id(2)}}});
    window.media.erase(id(1));
    answer(0);
    EXPECT_TRUE(window.calls.empty());
    // With the kept file back, the same request goes through, which shows that its absence alone
    // held the trashing back.
    window.media[id(1)] = "a.png";
    presenter.showConfirmation({AppConfirmation::TrashDuplicates{{}, id(1), {id(2)}}});
    answer(0);
    EXPECT_EQ(window.calls, std::vector<std::string>{"trash b.png keep a.png resolving"});
}

TEST_F(PresenterTest, AFolderAlertRelinksOrAsksToRemoveTheWindowsProject) {
    presenter.showAlert({AppAlert::ScanFailed{"P", ScanFailure::folderNotFound}});
    answer(0);
    EXPECT_EQ(window.calls, std::vector<std::string>{"relink"});
    EXPECT_EQ(window.alertsClosed, 1);

    presenter.showAlert({AppAlert::FolderAccessFailed{"P"}});
    // Button 1 is Remove Project. It removes nothing yet but opens the usual confirmation, the
    // third dialog after the two alerts, and the recorded calls still hold only the relink.
    answer(1);
    ASSERT_EQ(dialogs.presented.size(), 3u);
    EXPECT_EQ(dialogs.presented.back().title, "Remove Project");
    EXPECT_EQ(window.calls.size(), 1u);
    answer(0);
    EXPECT_EQ(window.calls.back(), "remove " + window.project.toString().toStdString());

    presenter.showAlert({AppAlert::ScanFailed{"P", ScanFailure::databaseReadFailed}});
    // Index 0 is the OK button here, as this alert has no folder buttons. Acting on the bare index
    // without the alert's own choices would start a relink.
    answer(0);
    EXPECT_EQ(window.calls.size(), 2u);
    presenter.showConfirmation({AppConfirmation::RevertFileMetadata{{id(1), id(2)}, {MetadataField::seed}}});
    answer(0);
    EXPECT_EQ(window.calls.back(), "revert 2 items, 1 fields");
}

TEST_F(PresenterTest, AnAnswerAfterThePresenterWentDoesNothing) {
    // Held by pointer so that it can be destroyed while its dialog is still open. The fixture's
    // own presenter shows nothing in this test.
    auto presenter2 = std::make_unique<WindowDialogPresenter>(dialogs, window);
    presenter2->showConfirmation({AppConfirmation::RemoveProject{window.project}});
    presenter2.reset();
    // The dialog outlives its presenter and still holds the callback, which must notice that the
    // presenter is gone and do nothing instead of reaching into a destroyed object.
    answer(0);
    EXPECT_TRUE(window.calls.empty());
}

}  // namespace
}  // namespace vardel
