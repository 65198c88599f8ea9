// The Image Generation settings pane's local generation section over the fake store: the header
// alone where this computer cannot generate, the rows where it can, the models list with its
// import sheet behind "Manage Models…", export and install through the folder panel (cancelled,
// chosen, refused while the store is busy), the status line, and the file dialog that asks for
// the folder. Every state is saved light and dark.
#include "Vardel/localform/tests/no_job_queue.h"
#include "Vardel/components/hint_icon.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/localform/views/local_generation_settings_view.h"
#include "Vardel/localform/import_model_sheet_model.h"
#include "Vardel/localform/views/import_model_sheet.h"
#include "Vardel/localform/views/local_models_view.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vardel::test {

namespace {
namespace settings_section_test {

using component_test::saveLightAndDark;
using Request = LocalGenerationSettingsView::FolderRequest;

using NoQueue = test::NoJobQueue;

// Handling one event can post another, such as a relayout after a text change, so the queue is run
// several times. It does not wait for work that has yet to post anything; tests wait for such
// outcomes with qWaitFor first and settle afterwards.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Each test first arranges the fake store, then calls make() to build the model and the section
// over it. Changes to the store after make() are followed by the matching store signal where the
// pane has to notice them.
class SettingsSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // An ini file in the temporary directory keeps the run away from the user's own settings.
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
        store.root = std::filesystem::path(dir.path().toStdString()) / "LocalModels";
        for (auto& m : store.catalogModels) m = pinned(m, 6'500'000'000);
    }
    // The section holds a bare pointer to the model, so the pane that owns the section goes first.
    // After this, section dangles.
    void TearDown() override {
        pane.reset();
        model.reset();
    }
    // A pane 500 wide as the settings window's, holding the section.
    LocalGenerationSettingsView& make() {
        // Same order as in TearDown, so that a second call in one test never leaves a section over
        // a deleted model.
        pane.reset();
        model.reset();
        LocalGenerationPanelModel::Dependencies d;
        d.store = &store;
        d.localGeneration = &queue;
        d.appDefaults = settings.get();
        // 64 GiB, that is 68,719,476,736 bytes. The cast comes before the shift because the result
        // does not fit a 32-bit int.
        d.physicalMemory = std::uint64_t(64) << 30;
        model = std::make_unique<LocalGenerationPanelModel>(std::move(d));
        pane = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(pane.get());
        column->setContentsMargins(20, 20, 20, 20);
        // The pane owns the section as its Qt parent; the raw pointer kept here is valid until
        // pane is reset.
        section = new LocalGenerationSettingsView(model.get(), pane.get());
        // Stands in for the modal folder dialog, which would block the test. It logs the request
        // and returns whatever answer holds at that moment, so a test can change answer between
        // two clicks.
        section->setFolderChooser([this](QWidget*, const Request& r) {
            requests.push_back(r);
            return answer;
        });
        column->addWidget(section);
        column->addStretch(1);
        // 540 less the two 20 pixel margins leaves the section its 500.
        pane->resize(540, 300);
        pane->show();
        settle();
        return *section;
    }
    template <typename T>
    T* child(const char* name) const {
        // Null when no descendant has this name, and also when one has it but is not a T.
        return section->findChild<T*>(name);
    }
    // Asks whether the widget would be visible whenever the pane is, so a hidden ancestor inside
    // the pane counts as hidden. A name that is not found gives false too.
    bool shown(const char* name) const {
        auto* w = section->findChild<QWidget*>(name);
        return w && w->isVisibleTo(pane.get());
    }

    // Declared first and so destroyed last: settings, which may still write its file when
    // destroyed, lies inside this directory.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    FakeModelStore store;
    NoQueue queue;
    std::unique_ptr<LocalGenerationPanelModel> model;
    std::unique_ptr<QWidget> pane;
    LocalGenerationSettingsView* section = nullptr;
    std::vector<Request> requests;
    // Empty means the user cancelled, which is the state every test starts in.
    std::optional<std::filesystem::path> answer;
};

TEST_F(SettingsSectionTest, WhereThisComputerCannotGenerateOnlyTheWarningShows) {
    // Set before make(), so the section meets the unavailable computer when it first shows.
    store.appleSilicon = false;
    make();
    EXPECT_TRUE(model->hasStarted()) << "the section starts its model when it shows";
    EXPECT_TRUE(shown("localGenerationWarning"));
    EXPECT_FALSE(shown("localGenerationHint"));
    EXPECT_EQ(child<HintIcon>("localGenerationWarning")->hintText(),
              QString::fromStdString(availabilityMessage(LocalGenerationAvailability::requiresAppleSilicon)));
    EXPECT_FALSE(shown("localGenerationRows"));
    saveLightAndDark(*pane, "settings-local-unavailable", settle);
}

TEST_F(SettingsSectionTest, TheRowsShowTheStorageAndTheExportMenuOffersReadyCatalogueModels) {
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    // The imported model is made just as ready as the catalogue one, so only its being imported
    // can keep it out of the export menu.
    const auto& family = ImportableModelFamily::all().front();
    store.imported.push_back(importedDescriptor(family));
    store.stateTable[family.id] = LocalModelState::ready();
    store.bytesUsed = 7'800'000'000;
    make();
    EXPECT_TRUE(shown("localGenerationHint"));
    EXPECT_FALSE(shown("localGenerationWarning"));
    // Decimal units: 7,800,000,000 / 1,000,000,000 = 7.8. Counting in powers of 1024 would give
    // about 7.3.
    EXPECT_EQ(child<QLabel>("downloadedModels")->text(), QStringLiteral("7.8 GB"));
    auto* exportButton = child<QPushButton>("exportModel");
    ASSERT_TRUE(exportButton);
    EXPECT_TRUE(exportButton->isEnabled());
    QStringList entries;
    for (QAction* a : section->exportMenu()->actions()) entries << a->text();
    EXPECT_EQ(entries, QStringList{"Z-Image Turbo"}) << "imported models are never offered";
    EXPECT_FALSE(shown("localGenerationStatus"));
    saveLightAndDark(*pane, "settings-local-available", settle);

    // The store's total follows.
    store.bytesUsed = 13'000'000'000;
    // Assigning the field tells nobody; the signal is what makes the label read the total again. A
    // whole number is shown without a decimal, "13 GB" rather than "13.0 GB".
    Q_EMIT store.storageBytesChanged();
    settle();
    EXPECT_EQ(child<QLabel>("downloadedModels")->text(), QStringLiteral("13 GB"));
}

TEST_F(SettingsSectionTest, ExportAndInstallAskForAFolderAndACancelChangesNothing) {
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    make();
    // Cancelled: nothing asked of the store, nothing shown.
    section->exportMenu()->actions().front()->trigger();
    settle();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].message, QStringLiteral("Choose where to save a copy of Z-Image Turbo."));
    EXPECT_TRUE(requests[0].canCreateFolders);
    EXPECT_FALSE(model->info());
    EXPECT_FALSE(shown("localGenerationStatus"));

    // Chosen: the copy goes there and the status line says so.
    const auto out = std::filesystem::path(dir.path().toStdString()) / "copies";
    // The answer stays set from here on, so both installs below receive this folder as well.
    answer = out;
    section->exportMenu()->actions().front()->trigger();
    // The outcome may arrive after trigger() returns, hence the wait of up to two seconds. The
    // first half of the condition guards the dereference while there is no info yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->info() && model->info()->starts_with("Saved to"); }, 2000));
    settle();
    EXPECT_EQ(child<QLabel>("localGenerationStatusText")->text(),
              QString::fromStdString("Saved to " + (out / "z-image-turbo-q4").string() + "."));

    // A failed install is red, and the next install's outcome replaces it.
    store.installFailure = std::make_exception_ptr(std::runtime_error("The folder holds no supported model."));
    child<QPushButton>("installFromFiles")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->error().has_value(); }, 2000));
    settle();
    // Cancelled export, finished export, install: three requests, so the install's is at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].message, QStringLiteral("Choose a folder containing a supported model\u2019s files."));
    EXPECT_FALSE(requests[2].canCreateFolders);
    auto* status = child<QLabel>("localGenerationStatusText");
    EXPECT_EQ(status->text(), QStringLiteral("The folder holds no supported model."));
    // The expected red is worked out from the label's own palette, so the check holds whatever the
    // colour scheme.
    EXPECT_EQ(status->palette().color(QPalette::WindowText), symbolTintColor(SymbolTint::red, status->palette()));
    saveLightAndDark(*pane, "settings-local-error", settle);
    store.installFailure = nullptr;
    // The store answers with an id; the status line is expected to show the model's display name
    // instead.
    store.installResult = [](const std::filesystem::path&) { return std::string("z-image-base-q4"); };
    child<QPushButton>("installFromFiles")->click();
    // The whole text is compared, since the earlier "Saved to" message would satisfy a mere check
    // that info is set.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->info() == std::optional<std::string>("Installed Z-Image Base."); },
                                2000));
    settle();
    EXPECT_EQ(status->text(), QStringLiteral("Installed Z-Image Base."));
    // The same label carried the error, so its colour has to be reset along with its text.
    EXPECT_NE(status->palette().color(QPalette::WindowText), symbolTintColor(SymbolTint::red, status->palette()));
}

TEST_F(SettingsSectionTest, WhileTheStoreIsBusyExportAndInstallWaitAndAnInstallShowsItsProgress) {
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    // The reservation is for another model than the ready one, yet both buttons are blocked: one
    // reservation holds up export and install for the whole store.
    store.heldReservation = LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Download{"z-image-base-q4"}};
    store.stateTable["z-image-base-q4"] = LocalModelState::downloading(1'000'000'000, 6'500'000'000);
    make();
    const QString busy = QString::fromUtf8(LocalGenerationSettingsState::busyText);
    for (const char* name : {"exportModel", "installFromFiles"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(child<QPushButton>(name)->isEnabled());
        EXPECT_EQ(child<QPushButton>(name)->toolTip(), busy);
    }
    EXPECT_EQ(child<QLabel>("localGenerationStatusText")->text(), busy);
    // A download only gives the busy text; the indicator belongs to an Importing reservation,
    // which comes next.
    EXPECT_FALSE(shown("installingIndicator"));
    saveLightAndDark(*pane, "settings-local-busy", settle);

    store.heldReservation =
        LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Importing{std::string("z-image-base-q4")}};
    // The pane learns of the swapped reservation through this signal, as it does of the release
    // below.
    Q_EMIT store.reservationChanged();
    settle();
    EXPECT_TRUE(shown("installingIndicator"));
    EXPECT_EQ(child<QLabel>("localGenerationStatusText")->text(), QStringLiteral("Installing Z-Image Base\u2026"));
    saveLightAndDark(*pane, "settings-local-installing", settle);

    store.heldReservation.reset();
    Q_EMIT store.reservationChanged();
    settle();
    EXPECT_TRUE(child<QPushButton>("installFromFiles")->isEnabled());
    EXPECT_FALSE(shown("localGenerationStatus"));
}

TEST_F(SettingsSectionTest, ManageModelsOpensTheModelsListAndItsImportSheetIsReachable) {
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    // Imported while the hub did not answer: its row says so, on one line beside its hint.
    store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
    for (auto& m : store.catalogModels)
        if (m.id == "flux2-klein-4b-q4") m.checkedAgainstHub = false;
    make();
    child<QPushButton>("manageModels")->click();
    settle();
    LocalModelsView* list = section->modelsView();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->windowModality(), Qt::WindowModal);
    // Rows are found by "modelRow:" plus the model's id, so a model missing from the list fails
    // here with its id.
    for (const auto& m : store.allModels()) EXPECT_TRUE(list->findChild<QWidget*>(QString::fromStdString("modelRow:" + m.id))) << m.id;
    // A second press brings the same list forward.
    child<QPushButton>("manageModels")->click();
    settle();
    EXPECT_EQ(section->modelsView(), list);
    saveLightAndDark(*list, "settings-models-list", settle);
    auto* kleinRow = list->findChild<QWidget*>("modelRow:flux2-klein-4b-q4");
    ASSERT_TRUE(kleinRow);
    QLabel* note = nullptr;
    for (auto* label : kleinRow->findChildren<QLabel*>())
        if (label->text() == "Not checked against the model hub") note = label;
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    // A label wrapped onto two lines would be at least two line spacings high: with a spacing of
    // 16, 32 or more fails.
    EXPECT_LT(note->height(), 2 * note->fontMetrics().lineSpacing()) << "one line";
    auto* turboRow = list->findChild<QWidget*>("modelRow:z-image-turbo-q4");
    ASSERT_TRUE(turboRow);
    // The turbo model kept its flag, so its row is the counterpart that must not carry the note.
    for (auto* label : turboRow->findChildren<QLabel*>()) EXPECT_NE(label->text(), note->text());

    auto* importedRow = list->findChild<QWidget*>("modelRow:flux2-klein-9b-imported");
    ASSERT_TRUE(importedRow);
    auto* import = importedRow->findChild<QPushButton*>("rowAction");
    ASSERT_TRUE(import);
    import->click();
    settle();
    ASSERT_TRUE(list->importSheet());
    EXPECT_TRUE(list->importSheet()->isVisible());
    list->importSheet()->close();

    // Done dismisses the list; Manage Models… makes a new one.
    list->findChild<QPushButton*>("doneButton")->click();
    settle();
    // processEvents, called outside a running event loop, does not carry out deletions posted with
    // deleteLater. They are flushed by hand before checking that the list is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(section->modelsView());
    child<QPushButton>("manageModels")->click();
    settle();
    ASSERT_TRUE(section->modelsView());
    section->modelsView()->close();
}

// The panel itself: the desktop's file dialog asking for one folder, its message as the title,
// without "New Folder" for the install; a cancel answers nothing.
TEST_F(SettingsSectionTest, TheFolderPanelIsAFileDialogForOneFolder) {
    const QString chosen = dir.filePath("exported");
    // The folder has to exist beforehand, because a dialog in Directory mode accepts only existing
    // folders.
    ASSERT_TRUE(QDir().mkpath(chosen));
    struct Case {
        bool create;
        bool accept;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "create " << c.create << " accept " << c.accept);
        QString title;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        bool readOnly = false, dirsOnly = false;
        // chooseFolder returns only once its dialog has closed, so the dialog is driven from a
        // timer that fires inside its event loop. The captured locals outlive the call. A failed
        // ASSERT_TRUE in here leaves the lambda, not the test.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            title = dialog->windowTitle();
            mode = dialog->fileMode();
            readOnly = dialog->testOption(QFileDialog::ReadOnly);
            dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
            if (!c.accept) return dialog->reject();
            dialog->setDirectory(dir.path());
            dialog->selectFile(chosen);
            // QFileDialog declares accept() protected while QDialog has it public; the call is
            // virtual, so the file dialog's version still runs.
            static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, which reads the chosen file
        });
        const auto answered = LocalGenerationSettingsView::chooseFolder(nullptr, {QStringLiteral("Choose a folder."), c.create});
        EXPECT_EQ(title, QStringLiteral("Choose a folder."));
        EXPECT_EQ(mode, QFileDialog::Directory);
        EXPECT_TRUE(dirsOnly);
        // ReadOnly is the reverse of the request: create true expects false, create false expects
        // true.
        EXPECT_EQ(readOnly, !c.create);
        if (c.accept) {
            ASSERT_TRUE(answered);
            // Both paths are made canonical because the temporary directory may be reached through
            // a symbolic link, which would make equal folders differ as text.
            EXPECT_EQ(std::filesystem::canonical(*answered), std::filesystem::canonical(chosen.toStdString()));
        } else {
            EXPECT_FALSE(answered);
        }
    }
}

// The import sheet reached from the models list asks for its folder through the same kind of
// dialog when no chooser is given: one folder, and a cancel leaves the sheet as it was.
TEST_F(SettingsSectionTest, TheImportSheetsFolderDialogHandsItsFolderToTheSheet) {
    make();
    // The space in the name checks that the path survives its conversions between Qt and the
    // standard library.
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "Modelle heruntergeladen";
    std::filesystem::create_directories(folder);
    ImportModelSheet sheet(&store, *ImportableModelFamily::familyWithID("flux2-klein-9b-imported"));
    sheet.show();
    settle();
    auto* choose = sheet.findChild<QPushButton*>("chooseFolder");
    ASSERT_TRUE(choose);
    // The cancel comes first, while the sheet has no folder yet; after an accepted round an empty
    // folder could no longer be expected.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        choose->click();
        QFileDialog* dialog = nullptr;
        // Here click() returns with the dialog still open, so it is looked up among the sheet's
        // children until it is visible, and no timer is needed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = sheet.findChild<QFileDialog*>()) && dialog->isVisible(); }, 2000));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
        // Turns null when the dialog is destroyed, where the raw pointer would dangle. Waiting for
        // that also keeps the next round from finding the old dialog.
        QPointer<QFileDialog> guard(dialog);
        if (accept) {
            dialog->setDirectory(dir.path());
            dialog->selectFile(QString::fromStdString(folder.string()));
            static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, which takes the chosen folder
        } else {
            dialog->reject();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 2000)) << "the dialog is deleted when it closes";
        settle();
        const auto chosen = sheet.model()->folder();
        if (accept) {
            ASSERT_TRUE(chosen);
            EXPECT_EQ(std::filesystem::canonical(*chosen), std::filesystem::canonical(folder));
            // Nothing was put into the folder, so the sheet reports a problem and still keeps the
            // folder as chosen.
            EXPECT_EQ(sheet.findChild<QLabel*>("folderProblem")->text(), QStringLiteral("The folder is empty or cannot be read."));
        } else {
            EXPECT_FALSE(chosen);
        }
    }
}

}  // namespace settings_section_test
}  // namespace

}  // namespace vardel::test
