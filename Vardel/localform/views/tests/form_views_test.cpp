// The local form's views over the fake store: the form in every availability state, the model
// states in the picker's row and the models list, the two confirmations, the import sheet and
// Ctrl+Return. Every test saves light and dark screenshots into the build folder.
#include "Vardel/localform/tests/no_job_queue.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/pickers.h"
#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/components/hint_icon.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/genfields/views/parameter_form.h"
#include "Vardel/genfields/views/prompt_field.h"
#include "Vardel/genfields/views/prompt_text_editor.h"
#include "Vardel/genfields/views/seed_row.h"
#include "Vardel/local/local_generation_timing.h"
#include "Vardel/localform/import_model_sheet_model.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/localform/views/import_model_sheet.h"
#include "Vardel/localform/views/local_generation_form_view.h"
#include "Vardel/localform/views/local_model_status_views.h"
#include "Vardel/localform/views/local_models_view.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

namespace vardel::test {

namespace {
namespace form_views_test {

using component_test::saveLightAndDark;

using NoQueue = test::NoJobQueue;

// Handles what is queued in five passes, because a handler may post further events (a relayout, a
// repaint) that a later pass picks up. It does not wait for time to pass: something that arrives
// later needs QTest::qWaitFor, as the failed download in the models list test does.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Shared ground for the tests: a fake store that the test fills in, and a model and a form built
// on demand. The usual order in a body is to fill the store and the settings, call makeModel, then
// makeForm, then change something, call settle and look at the widgets.
class FormViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its settings or its model sizes.
        ASSERT_TRUE(dir.isValid());
        // The settings live in an INI file in the test's own temporary folder. An expanded
        // Advanced section written by one test therefore cannot reach another, and the settings of
        // the person running the tests stay untouched.
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
        store.root = std::filesystem::path(dir.path().toStdString()) / "LocalModels";
        // Sizes as the shipped pins give them.
        for (auto& m : store.catalogModels) m = pinned(m, 6'500'000'000);
    }
    // Builds the model over the store as the test has left it, so states meant to be there from
    // the start are set before this call. It can be called again within a test, as the loops over
    // cases do; a reference from an earlier call is then dead. The default memory is 64 GiB, 64 <<
    // 30 = 68,719,476,736 bytes.
    LocalGenerationPanelModel& makeModel(std::uint64_t memory = std::uint64_t(64) << 30) {
        // The form goes first because it was built on the raw pointer model.get(); resetting the
        // model before it would leave the form with a dead model while it is being destroyed.
        form.reset();
        model.reset();
        LocalGenerationPanelModel::Dependencies d;
        // The store, the queue and the settings are lent by address and stay with the fixture, so
        // each model built in a test works on the same three objects.
        d.store = &store;
        d.localGeneration = &queue;
        d.appDefaults = settings.get();
        d.clock = std::make_shared<ManualFeedClock>();
        d.physicalMemory = memory;
        model = std::make_unique<LocalGenerationPanelModel>(std::move(d));
        return *model;
    }
    // Needs a makeModel call before it in the same test, since the form is built on model.get().
    // The backend label and the footer button are stand-alone widgets with object names, so a test
    // can look them up again through findPart and check whether the form shows them.
    LocalGenerationFormView& makeForm() {
        form = std::make_unique<LocalGenerationFormView>(model.get(), settings.get());
        auto* backend = new QLabel(QStringLiteral("Runs on: This Computer"));
        backend->setObjectName("backendField");
        form->setBackendField(backend);
        auto* footer = new QPushButton(QStringLiteral("Generate"));
        footer->setObjectName("generateButton");
        form->setFooter(footer);
        form->resize(360, 820);
        // Showing the form and settling gives it its layout before a test measures widgets, sets
        // the focus or types.
        form->show();
        settle();
        return *form;
    }
    // Gives an empty string in three cases: no label of that name, a label hidden within root, and
    // a label without text. A comparison with QString() therefore means "nothing is shown".
    // isVisibleTo(root) looks at the widgets between the label and root, so root itself need not
    // be on screen.
    QString labelText(QWidget* root, const char* name) const {
        auto* label = root->findChild<QLabel*>(name);
        return label && label->isVisibleTo(root) ? label->text() : QString();
    }

    // The order of the members is part of the design: they are destroyed from last to first, so
    // the form goes before the model, and the model before the queue, the store and the settings
    // it was given by pointer. New members that the model borrows belong above it.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    FakeModelStore store;
    NoQueue queue;
    std::unique_ptr<LocalGenerationPanelModel> model;
    std::unique_ptr<LocalGenerationFormView> form;
};

// No model is selected here, while the checks speak of flux2-klein-4b-q4, so they rest on that
// model being the default choice.
TEST_F(FormViewTest, EachAvailabilityStateShowsItsOwnForm) {
    // An empty unavailableText means that generation is possible and the usual form is expected; a
    // text means that the form gives way to that message and hides the footer. The flags are the
    // inputs, set on the store before the model is built.
    struct Case {
        const char* name;
        bool cpu, worker;
        bool ready;
        std::optional<QString> unavailableText;
    };
    const Case cases[] = {
        {"form-needs-download", true, true, false, std::nullopt},
        {"form-ready", true, true, true, std::nullopt},
        {"form-unsupported-cpu", false, true, false,
         QStringLiteral("Local generation requires a 64-bit processor with the vector extensions that lumagen was built for.")},
        {"form-worker-missing", true, false, false,
         QStringLiteral("Local generation requires the lumagen worker, which is missing or cannot start.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store's flag is named appleSilicon, but here it carries the case's processor check:
        // false leads to the text about the vector extensions.
        store.appleSilicon = c.cpu;
        store.workerRuntime = c.worker;
        // The store outlives the single case, so the ready state of "form-ready" would otherwise
        // still be there for the cases after it.
        store.stateTable.clear();
        if (c.ready) store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
        // Written before makeForm, as the form is handed these settings when it is built. The
        // ready case opens Advanced because its model row sits inside that section and should be
        // in the screenshot.
        settings->setValue(LocalGenerationFormView::advancedExpandedKey, c.ready);
        auto& m = makeModel();
        m.setParameterValue("prompt", comfyui::AnyCodableValue("a lighthouse at dusk, long exposure"));
        auto& f = makeForm();
        EXPECT_EQ(f.showsUnavailableState(), c.unavailableText.has_value());
        auto* backend = f.findPart("backendField");
        ASSERT_TRUE(backend);
        EXPECT_TRUE(backend->isVisibleTo(&f)) << "the backend choice stays in every state";
        auto* footer = f.findPart("generateButton");
        ASSERT_TRUE(footer);
        EXPECT_EQ(footer->isVisibleTo(&f), !c.unavailableText.has_value()) << "no footer without local generation";
        if (c.unavailableText) {
            EXPECT_EQ(labelText(&f, "unavailableText"), *c.unavailableText);
        } else {
            auto* row = f.findPart("modelRow");
            auto* advanced = f.findChild<CollapsibleSection*>("advanced");
            ASSERT_TRUE(row && advanced);
            // Ancestry is checked instead of visibility, so this tells where the row is placed
            // whether or not the section is open: inside Advanced for a ready model, outside it
            // for one that still has to be downloaded.
            EXPECT_EQ(advanced->content()->isAncestorOf(row), c.ready) << "a ready model's row sits in Advanced";
            auto* icon = f.findChild<LocalModelStatusIconView*>("modelStatusIcon");
            ASSERT_TRUE(icon);
            EXPECT_EQ(icon->isVisibleTo(&f), !c.ready);
            if (!c.ready) {
                EXPECT_EQ(icon->accessibleName(), QStringLiteral("Download"));
            }
            EXPECT_TRUE(f.findPart("startingImage")->isVisibleTo(&f)) << "klein takes a starting image";
        }
        saveLightAndDark(f, c.name, settle);
    }
}

// Follows one form through several changes: steps out of range, a size message, an error beside
// the steps message, and last a model that needs much memory.
TEST_F(FormViewTest, StepsOutOfRangeMarkAdvancedAndAFailedDownloadShowsItsBanner) {
    store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
    // 16 GiB in place of the default 64, for the memory warning expected at the end of this test.
    auto& m = makeModel(std::uint64_t(16) << 30);
    m.setSelectedModelID("flux2-klein-4b-q4");
    m.setParameterValues({{"prompt", "p"}, {"seed", 5}, {"steps", 40}});
    auto& f = makeForm();
    auto* advanced = f.findChild<CollapsibleSection*>("advanced");
    ASSERT_TRUE(advanced);
    EXPECT_TRUE(advanced->showsSummary()) << "Needs attention";
    // The new values carry no steps, so the earlier message has to go with them. \xC3\x97 is the
    // multiplication sign in UTF-8. The literal is split after it because a hex escape takes in as
    // many hex digits as follow: written in one piece, \x97 would swallow the "13".
    m.setParameterValues({{"prompt", "p"}, {"seed", 5}, {"size", "13\xC3\x97" "13"}});
    settle();
    EXPECT_FALSE(advanced->showsSummary()) << "a size message does not mark Advanced";
    m.setError(std::string("Not enough disk space: 6.5 GB needed, 1.2 GB available"));
    // The steps value of 40 is put back so that the screenshot holds both the banner and the
    // marked Advanced section.
    m.setParameterValues({{"prompt", "p"}, {"seed", 5}, {"steps", 40}});
    settle();
    EXPECT_EQ(labelText(&f, "errorBanner"), QStringLiteral("Not enough disk space: 6.5 GB needed, 1.2 GB available"));
    saveLightAndDark(f, "form-error-and-attention", settle);

    // A model measured above this computer's memory shows the warning.
    store.imported.push_back(importedDescriptor(ImportableModelFamily::all().front()));
    // The store needs both entries before the model is selected: the descriptor in imported and
    // the state under the same id.
    store.stateTable["flux2-klein-9b-imported"] = LocalModelState::ready();
    m.setSelectedModelID("flux2-klein-9b-imported");
    settle();
    EXPECT_TRUE(labelText(&f, "memoryWarning").startsWith(QStringLiteral("FLUX.2 Klein 9B uses about 15.8 GB of memory")));
    saveLightAndDark(f, "form-memory-warning", settle);
}

// Uses a model that is not on disk and a form narrower than the 360 pixels of makeForm, where the
// offer text and its button no longer fit side by side.
TEST_F(FormViewTest, AtThePanelsWidthTheStartingImageOfferWrapsInsteadOfBeingCut) {
    makeModel();
    auto& f = makeForm();
    f.resize(250, 820);
    settle();
    auto* offer = f.findChild<QLabel*>("startingImageName");
    ASSERT_TRUE(offer && offer->isVisibleTo(&f));
    // The offer has a line of its own, wrapped where it needs more; the button sits below it and
    // inside the form.
    const int lines = std::max(1, offer->height() / offer->fontMetrics().lineSpacing());
    // Width times lines is the room the label has for its text. A label 200 pixels wide and two
    // lines high offers 400, enough for a text of 350; the same label held to one line offers 200
    // and fails, which is how a cut text is noticed.
    EXPECT_GE(offer->width() * lines, offer->fontMetrics().horizontalAdvance(offer->text()));
    auto* choose = f.findChild<QPushButton*>("chooseStartingImage");
    ASSERT_TRUE(choose && choose->isVisibleTo(&f));
    // The two widgets may have different parents, so both rectangles are mapped into the form's
    // coordinates before they are compared.
    const QRect button(choose->mapTo(&f, QPoint(0, 0)), choose->size());
    const QRect text(offer->mapTo(&f, QPoint(0, 0)), offer->size());
    // QRect::right() is left + width - 1, so a button that ends flush with the 250 pixel form has
    // 249 here and passes.
    EXPECT_LE(button.right(), f.width());
    EXPECT_GE(choose->width(), choose->sizeHint().width()) << "the button's title is not cut";
    // bottom() is top + height - 1 in the same way, so a button directly below the offer passes,
    // and one that shares a line with it does not.
    EXPECT_GE(button.top(), text.bottom()) << "below the offer";
    saveLightAndDark(f, "form-narrow", settle);
}

// The same icon is clicked twice with different results: with nothing installed it asks before it
// downloads, and during a download it pauses without asking.
TEST_F(FormViewTest, TheStatusIconDownloadsBehindTheConfirmationAndPausesADownload) {
    auto& m = makeModel();
    auto& f = makeForm();
    auto* icon = f.findChild<LocalModelStatusIconView*>("modelStatusIcon");
    ASSERT_TRUE(icon);
    icon->click();
    settle();
    auto* box = f.findChild<QMessageBox*>("downloadConfirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Download FLUX.2 Klein 4B?"));
    EXPECT_TRUE(store.operations.empty()) << "nothing before the user confirms";
    // The button is found by its title, which also checks the size: 6,500,000,000 bytes from SetUp
    // read as 6.5 GB. If no title matches, nothing is clicked and the count of operations below
    // fails.
    for (auto* b : box->buttons())
        if (b->text() == QStringLiteral("Download 6.5 GB")) b->click();
    settle();
    ASSERT_EQ(store.operations.size(), 1u);
    EXPECT_EQ(store.operations.front().name, "download");
    // The test moves the fake store along by hand. The state turns to downloading first, then the
    // pending operation is completed, and the icon must go by the state and offer the pause.
    store.setState("flux2-klein-4b-q4", LocalModelState::downloading(100, 6'500'000'000));
    store.finishOldest();
    settle();
    EXPECT_EQ(icon->accessibleName(), QStringLiteral("Pause Download"));
    // The second click reaches the store at once, so there is no settle before the check.
    icon->click();
    EXPECT_EQ(store.cancelledDownloads, (std::vector<std::string>{"flux2-klein-4b-q4"}));
    // A pause is the user's own wish and must not turn up as a failure in the form's banner.
    EXPECT_FALSE(m.error());
}

// Guards against a refresh that writes the model's old seed, 5, over text still being typed. Both
// sources of refresh are tried while the field has the focus: state changes in the store and a
// change in the form model.
TEST_F(FormViewTest, ProgressTicksLeaveASeedBeingTypedAlone) {
    store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
    settings->setValue(LocalGenerationFormView::advancedExpandedKey, true);
    auto& m = makeModel();
    m.setParameterValues({{"prompt", "p"}, {"seed", 5}, {"seed_mode", "fixed"}});
    auto& f = makeForm();
    auto* seed = f.findPart("seed");
    ASSERT_TRUE(seed);
    auto* edit = seed->findChild<QLineEdit*>();
    ASSERT_TRUE(edit);
    edit->setFocus();
    // The present seed is selected so that the typed digits replace it; without this they would be
    // added to the 5.
    edit->selectAll();
    QTest::keyClicks(edit, "123");
    // The ticks belong to another model than the one in the form, as when a download runs while
    // the user works on the next image.
    for (int i = 1; i <= 5; ++i) store.setState("z-image-base-q4", LocalModelState::downloading(i * 1000, 10'000));
    m.setError(std::string("Another model is downloading"));  // a change the form shows
    settle();
    EXPECT_EQ(edit->text(), QStringLiteral("123")) << "the typing is not put back";
    // Return completes the entry; the model must then hold the number 123, not the text "123".
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(m.parameterValues().at("seed"), comfyui::AnyCodableValue(123));
}

// The import entry sits among the models but is an action: it opens the sheet and must never
// become the selected model.
TEST_F(FormViewTest, ImportModelInThePickerOpensTheSheetAndKeepsTheChoice) {
    auto& m = makeModel();
    m.setSelectedModelID("z-image-turbo-q4");
    auto& f = makeForm();
    auto* picker = f.findChild<FillingPopUpPicker*>("modelPicker");
    ASSERT_TRUE(picker);
    ASSERT_EQ(picker->itemTitles().back(), QStringLiteral("Import Model\u2026"));
    // The signal is emitted by hand in place of a click in the open menu. The index is that of the
    // last item, which the line above has checked to be the import entry.
    Q_EMIT picker->activated(picker->count() - 1);
    settle();
    auto* sheet = f.findChild<ImportModelSheet*>();
    ASSERT_TRUE(sheet);
    // Opened from the picker, the sheet has been given no family, so it has to let the user choose
    // one.
    EXPECT_TRUE(sheet->model()->choosesFamily());
    EXPECT_EQ(m.selectedModelID(), "z-image-turbo-q4");
    EXPECT_EQ(picker->selection().toString(), QStringLiteral("z-image-turbo-q4"));
    sheet->close();
}

// The model menu marks the models on this computer, and follows a download that finishes.
TEST_F(FormViewTest, TheModelMenuMarksTheDownloadedModels) {
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    auto& m = makeModel();
    m.setSelectedModelID("z-image-turbo-q4");
    m.startObserving();
    auto& f = makeForm();
    settle();
    auto* picker = f.findChild<FillingPopUpPicker*>("modelPicker");
    ASSERT_TRUE(picker);
    // Reads the picker's options afresh on each call, because a state change may replace them; a
    // map kept from before the change would show the old marks. The key is the model id and the
    // value is the meaning of its symbol.
    const auto marks = [&] {
        std::map<std::string, QString> out;
        for (const PickerOption& o : picker->options()) out[o.value.toString().toStdString()] = o.symbolMeaning;
        return out;
    };
    // Presence is checked first because operator[] on a map adds an empty entry for a missing id,
    // and the failure would then look like a wrong mark when the model is in fact absent from the
    // menu.
    ASSERT_TRUE(marks().contains("z-image-turbo-q4"));
    ASSERT_TRUE(marks().contains("z-image-base-q4"));
    EXPECT_EQ(marks()["z-image-turbo-q4"], QStringLiteral("Downloaded"));
    EXPECT_EQ(marks()["z-image-base-q4"], QStringLiteral("Not downloaded"));
    // Item i of the picker belongs to option i. The symbol is a picture, so its meaning must also
    // be in the item's accessible text for a screen reader.
    for (int i = 0; i < static_cast<int>(picker->options().size()); ++i) {
        EXPECT_FALSE(picker->itemIcon(i).isNull()) << i;
        EXPECT_TRUE(picker->itemData(i, Qt::AccessibleTextRole).toString().endsWith(
            picker->options()[static_cast<std::size_t>(i)].symbolMeaning));
    }
    // Neither the selection nor the parameters change here, so a new mark can come only from the
    // change in the store.
    store.setState("z-image-base-q4", LocalModelState::ready());
    settle();
    EXPECT_EQ(marks()["z-image-base-q4"], QStringLiteral("Downloaded"));
    // The position is looked up by id, since the order of the menu is not something this test
    // fixes.
    const int base = static_cast<int>(std::find_if(picker->options().begin(), picker->options().end(),
                                                   [](const PickerOption& o) { return o.value == "z-image-base-q4"; }) -
                                      picker->options().begin());
    // section with -1 takes the part after the last ", ", so a text such as "Name, Downloaded"
    // gives "Downloaded", and a stale "Not downloaded" fails.
    EXPECT_EQ(picker->itemData(base, Qt::AccessibleTextRole).toString().section(QStringLiteral(", "), -1),
              QStringLiteral("Downloaded"));
    picker->showPopup();
    settle();
    // The open list is a window of its own, so a screenshot of the form would not contain it.
    if (QWidget* popup = picker->view()->window()) saveScreenshots(*popup, "model-menu-marks");
    picker->hidePopup();
}

// Whether the section shows depends on two things, the model and the image: a model that takes an
// image shows it, and so does an image already chosen, even when the model cannot use it.
TEST_F(FormViewTest, TheStartingImageSectionFollowsTheModelAndTheChosenImage) {
    store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    auto& m = makeModel();
    m.setSelectedModelID("z-image-turbo-q4");
    std::optional<StartingImageSelection> chosen;
    // The source is a function that reads chosen whenever it is asked, so assigning the variable
    // later changes the answer without setting the source again.
    m.setStartingImageSource([&] { return chosen; });
    auto& f = makeForm();
    std::vector<std::filesystem::path> taken;
    int removed = 0;
    // The actions go by position: the first takes the path of a picked file, the second removes
    // the image, the third names the image that the "Use" button offers, and the fourth does
    // nothing in this test.
    f.setStartingImageActions({[&](const std::filesystem::path& p) { taken.push_back(p); }, [&] { ++removed; },
                               [] { return std::optional<std::string>("harbour.png"); }, [] {}});
    settle();
    EXPECT_FALSE(f.findPart("startingImage")->isVisibleTo(&f)) << "Z-Image takes none";
    m.setSelectedModelID("flux2-klein-4b-q4");
    settle();
    EXPECT_TRUE(f.findPart("startingImage")->isVisibleTo(&f));
    EXPECT_FALSE(f.findPart("denoise")->isVisibleTo(&f)) << "no strength without an image";
    EXPECT_EQ(f.findChild<QPushButton*>("useSourceImage")->text(), QStringLiteral("Use harbour.png"));
    chosen = StartingImageSelection{QUuid::createUuid(), "/pictures/harbour.png", "harbour.png", 1600, 1200, {}};
    // Assigning chosen tells nobody, so the model has to be notified. The size passed is the same
    // 1600 by 1200 as in the selection.
    m.startingImageDidChange(1600, 1200);
    settle();
    EXPECT_TRUE(f.findPart("denoise")->isVisibleTo(&f));
    EXPECT_EQ(labelText(&f, "startingImageName"), QStringLiteral("harbour.png"));
    saveLightAndDark(f, "form-starting-image", settle);
    // The action given above just counts and leaves chosen as it is. The image is therefore still
    // there for the next step, which needs one kept under a Z-Image model.
    f.findChild<QPushButton*>("removeStartingImage")->click();
    EXPECT_EQ(removed, 1);
    // With an image kept while a Z-Image model is chosen, the section stays and the status says why.
    m.setSelectedModelID("z-image-turbo-q4");
    settle();
    EXPECT_TRUE(f.findPart("startingImage")->isVisibleTo(&f));
    EXPECT_EQ(labelText(&f, "errorBanner"), QString());
    // An image the model cannot use is explained in the status message and is no error, hence the
    // empty banner checked before it.
    EXPECT_TRUE(m.statusMessage()->find("cannot use a starting image yet") != std::string::npos);
}

// Ctrl+Return has to ask for a generation and also be kept from the editor, where Return would
// start a new line.
TEST_F(FormViewTest, CtrlReturnAsksForAGenerationFromThePrompt) {
    store.stateTable["flux2-klein-4b-q4"] = LocalModelState::ready();
    makeModel();
    auto& f = makeForm();
    // The spy is in place before the keys are sent, as it records just the signals that come after
    // it was made.
    QSignalSpy generate(&f, &LocalGenerationFormView::generateRequested);
    auto* editor = f.findChild<QPlainTextEdit*>();
    ASSERT_TRUE(editor);
    editor->setFocus();
    QTest::keyClicks(editor, "harbour at night");
    // The prompt is in the model before the shortcut is pressed, so a generation asked for from
    // the keyboard uses the text as typed.
    EXPECT_EQ(model->parameterValues().at("prompt"), comfyui::AnyCodableValue("harbour at night"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(generate.count(), 1);
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("harbour at night")) << "no new line typed";
}

// One long pass through the fields in both directions: edits in a widget must reach the model, and
// changes in the model must reach the widget. The steps build on each other, so the prompt and
// seed values left by one part are what the next part expects.
TEST_F(FormViewTest, ThePromptAndTheAdvancedFieldsAreTheGenerationFieldsBoundToTheModel) {
    store.stateTable["z-image-base-q4"] = LocalModelState::ready();
    settings->setValue(LocalGenerationFormView::advancedExpandedKey, true);
    auto& m = makeModel();
    m.setSelectedModelID("z-image-base-q4");
    m.setParameterValues({{"prompt", ""}, {"seed", 5}, {"seed_mode", "random"}, {"steps", 28}});
    auto& f = makeForm();
    std::vector<QWidget*> attached;
    std::vector<SnippetLibraryRequest> requests;
    // The host is set after the form was built, so fields that already exist have to be attached
    // too. The first function gets each prompt field, the second gets the request made when a
    // field's snippet button is clicked.
    f.setSnippetLibraryHost({[&](QWidget* field) { attached.push_back(field); },
                             [&](const SnippetLibraryRequest& request) { requests.push_back(request); }});
    settle();

    ASSERT_TRUE(f.promptForm() && f.advancedForm());
    auto* prompt = f.promptForm()->promptField("prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(f.findPart("prompt"), prompt);
    std::vector<std::string> advancedIDs;
    // A row holds one field or two side by side, the second being optional; both are collected.
    for (const auto& row : f.advancedForm()->rows()) {
        advancedIDs.push_back(row.first.id);
        if (row.second) advancedIDs.push_back(row.second->id);
    }
    // Sorted so that the check is about which fields are there and a new arrangement of the rows
    // does not break it.
    std::sort(advancedIDs.begin(), advancedIDs.end());
    EXPECT_EQ(advancedIDs, (std::vector<std::string>{"guidance", "negativePrompt", "seed", "steps"}));
    auto* negative = f.advancedForm()->promptField("negativePrompt");
    ASSERT_TRUE(negative);
    EXPECT_EQ(attached, (std::vector<QWidget*>{prompt, negative})) << "each prompt field gets its library once";

    // Typing reaches the model; a snippet chosen in the host's library lands at the caret.
    prompt->editor()->setFocus();
    QTest::keyClicks(prompt->editor(), "harbour at night");
    EXPECT_EQ(m.parameterValues().at("prompt"), comfyui::AnyCodableValue("harbour at night"));
    QTextCursor caret = prompt->editor()->textCursor();
    // Position 7 is just after "harbour", which has seven letters. The snippet ", golden hour" put
    // there gives "harbour, golden hour at night"; added at the end or at the start it would give
    // another text.
    caret.setPosition(7);
    prompt->editor()->setTextCursor(caret);
    prompt->snippetButton()->click();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().field, prompt);
    EXPECT_EQ(requests.front().category, std::optional<std::string>("positive"));
    EXPECT_EQ(requests.front().text(), QStringLiteral("harbour at night"));
    requests.front().insert(QStringLiteral(", golden hour"), false);
    settle();
    EXPECT_EQ(m.parameterValues().at("prompt"), comfyui::AnyCodableValue("harbour, golden hour at night"));
    EXPECT_EQ(prompt->text(), QStringLiteral("harbour, golden hour at night"));

    // The seed row: a click locks the seed, the held menu picks a mode, the dice draws a new random
    // seed; each reaches the model, and the model's own changes reach the row.
    auto* seed = f.advancedForm()->seedRow("seed");
    ASSERT_TRUE(seed);
    EXPECT_EQ(f.findPart("seed"), seed);
    // The seed mode starts as random, and one short click turns it to fixed.
    QTest::mouseClick(seed->modeButton(), Qt::LeftButton);
    EXPECT_EQ(m.parameterValues().at("seed_mode"), comfyui::AnyCodableValue("fixed"));
    QAction* decrement = nullptr;
    // The action is found by its data, not by its title, so a reworded menu does not break the
    // test.
    for (QAction* action : seed->modeMenu()->actions())
        if (action->data().toString() == QStringLiteral("decrement")) decrement = action;
    ASSERT_TRUE(decrement);
    // Triggering the action directly spares the test the press and hold that opens the menu.
    decrement->trigger();
    EXPECT_EQ(m.parameterValues().at("seed_mode"), comfyui::AnyCodableValue("decrement"));
    // The dice does two things at once: it draws a new seed and sets the mode back to random, here
    // from decrement.
    seed->diceButton()->click();
    EXPECT_EQ(m.parameterValues().at("seed_mode"), comfyui::AnyCodableValue("random"));
    EXPECT_NE(m.parameterValues().at("seed"), comfyui::AnyCodableValue(5));
    EXPECT_TRUE(m.parameterValues().at("seed").asInt()) << "a seed, not a text";
    // From here the other direction is tested: the values are set on the model and the row has to
    // follow.
    m.setParameterValue("seed_mode", comfyui::AnyCodableValue("increment"));
    m.setParameterValue("seed", comfyui::AnyCodableValue(std::int64_t(42)));
    settle();
    EXPECT_EQ(seed->mode(), SeedMode::increment);
    EXPECT_EQ(seed->seedField()->text(), QStringLiteral("42"));
    EXPECT_EQ(m.parameterValues().at("prompt"), comfyui::AnyCodableValue("harbour, golden hour at night"))
        << "the seed's edits leave the prompt alone";

    // A guidance typed as "4" stays as typed while the model keeps the number; a steps value out of
    // range is named on its field and marks Advanced.
    auto* guidance = f.advancedForm()->fieldFor("guidance");
    ASSERT_TRUE(guidance);
    auto* guidanceEdit = guidance->findChild<QLineEdit*>();
    ASSERT_TRUE(guidanceEdit);
    guidanceEdit->setFocus();
    guidanceEdit->selectAll();
    QTest::keyClicks(guidanceEdit, "4");
    settle();
    EXPECT_EQ(guidanceEdit->text(), QStringLiteral("4"));
    // Guidance is compared with the fraction number 4.0 although "4" was typed, while steps
    // further down is compared with the whole number 400: the type of the value follows the field.
    EXPECT_EQ(m.parameterValues().at("guidance"), comfyui::AnyCodableValue(4.0));
    auto* stepsEdit = f.advancedForm()->fieldFor("steps")->findChild<QLineEdit*>();
    ASSERT_TRUE(stepsEdit);
    stepsEdit->setFocus();
    stepsEdit->selectAll();
    QTest::keyClicks(stepsEdit, "400");
    settle();
    // A value out of range is stored as typed, neither cut to the limit nor dropped; the message
    // on the field does the rest.
    EXPECT_EQ(m.parameterValues().at("steps"), comfyui::AnyCodableValue(400));
    auto* stepsLabel = f.advancedForm()->fieldFor("steps")->findChild<FieldLabel*>();
    ASSERT_TRUE(stepsLabel && stepsLabel->errorIcon());
    EXPECT_TRUE(stepsLabel->errorIcon()->isVisibleTo(&f));
    // Compared with the model's own message, so the wording can change without touching this test.
    // at() throws when there is no message for steps, which fails the test as well.
    EXPECT_EQ(stepsLabel->errorIcon()->hintText(), QString::fromStdString(m.validationErrors().at("steps")))
        << "the steps message shows on its field";
    saveLightAndDark(f, "form-fields", settle);
    auto* advanced = f.findChild<CollapsibleSection*>("advanced");
    ASSERT_TRUE(advanced);
    // The setting at the top of the test opened Advanced, so it is closed here to check the
    // summary that stands in for the hidden field's message, and opened again for the last
    // screenshot.
    advanced->setExpanded(false);
    settle();
    EXPECT_TRUE(advanced->showsSummary()) << "Needs attention";
    advanced->setExpanded(true);

    // A model without guidance offers neither guidance nor a negative prompt; its fields still get
    // the library.
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    // Another model brings another set of fields. Pointers taken above, such as negative, guidance
    // and stepsLabel, belong to the old set and must not be used after this; the checks below ask
    // the form again.
    m.setSelectedModelID("z-image-turbo-q4");
    settle();
    EXPECT_FALSE(f.advancedForm()->fieldFor("guidance"));
    EXPECT_FALSE(f.advancedForm()->fieldFor("negativePrompt"));
    ASSERT_TRUE(f.advancedForm()->seedRow("seed"));
    EXPECT_FALSE(f.findPart("guidance")) << "the old fields are gone";
    saveLightAndDark(f, "form-fields-turbo", settle);
}

// Each state is shown in the two places where it appears: the icon in the form's model row, and
// the full status row on its own.
TEST_F(FormViewTest, ThePickersRowShowsEveryModelState) {
    const std::int64_t total = 6'500'000'000;
    struct Case {
        const char* name;
        LocalModelState state;
        QString label;
    };
    const Case cases[] = {
        {"status-installed", LocalModelState::ready(), QStringLiteral("Installed \u00B7 6.5 GB")},
        {"status-downloading", LocalModelState::downloading(2'600'000'000, total), QStringLiteral("Pause Download")},
        {"status-failed", LocalModelState::failed("The connection was reset."), QStringLiteral("Retry Download")},
        {"status-not-installed", LocalModelState::notInstalled(0), QStringLiteral("Download")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.stateTable["flux2-klein-4b-q4"] = c.state;
        auto& m = makeModel();
        m.setSelectedModelID("flux2-klein-4b-q4");
        auto& f = makeForm();
        auto* icon = f.findChild<LocalModelStatusIconView*>("modelStatusIcon");
        ASSERT_TRUE(icon);
        // A ready model has nothing left to offer, so its icon is hidden and has no name to
        // compare.
        if (c.state.kind == LocalModelState::Kind::ready) {
            EXPECT_FALSE(icon->isVisibleTo(&f));
        } else {
            EXPECT_EQ(icon->accessibleName(), c.label);
        }
        // The row of the same state, as the models list and the setup card show it.
        QDateTime t = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        LocalModelStatusRowView row(&store, "flux2-klein-4b-q4", false, {});
        // The row reads its time from this function, which captures t by reference: moving t moves
        // the row's clock, and the rate does not depend on how fast the test runs.
        row.setClock([&t] { return t; });
        if (c.state.kind == LocalModelState::Kind::downloading) {
            // Time is moved before the new state is set, so that the second sample is four seconds
            // after the first. From 2.6 to 2.8 GB are 200 MB in 4 s, or 50.0 MB/s. The remaining
            // 3.7 GB take 74 s at that rate, shown as 2 minutes because it is rounded up.
            t = t.addSecs(4);
            store.setState("flux2-klein-4b-q4", LocalModelState::downloading(2'800'000'000, total));
            settle();  // the previous lines go
            auto* rate = row.findChild<QLabel*>("downloadRate");
            ASSERT_TRUE(rate) << "two samples four seconds apart give a rate";
            EXPECT_EQ(rate->text(), QStringLiteral("50.0 MB/s \u00B7 about 2 min left"));
            EXPECT_EQ(row.findChild<QLabel*>("downloadDetail")->text(), QStringLiteral("Downloading 2.8 GB of 6.5 GB"));
        }
        row.resize(320, row.sizeHint().height());
        row.show();
        settle();
        // The endings keep the two pairs of screenshots of one state from overwriting each other.
        saveLightAndDark(row, QString::fromLatin1(c.name) + "-row", settle);
        saveLightAndDark(f, QString::fromLatin1(c.name) + "-form", settle);
    }
}

// Goes through a download that fails and then a deletion on the same open list. Each operation has
// to wait for its own confirmation.
TEST_F(FormViewTest, TheModelsListConfirmsDownloadsAndDeletionsWithTheirSizes) {
    store.stateTable["z-image-turbo-q4"] = LocalModelState::ready();
    store.stateTable["z-image-base-q4"] = LocalModelState::downloading(1'000'000'000, 6'500'000'000);
    store.stateTable["flux2-klein-9b-imported"] = LocalModelState::notInstalled(0);
    store.conversionErrors["flux2-klein-9b-imported"] = "The release folder is missing model_index.json.";
    store.bytesUsed = 7'800'000'000;
    auto& m = makeModel();
    LocalModelsView list(&m);
    list.show();
    settle();
    // The total comes from the store's bytesUsed and is not added up from the rows; 7,800,000,000
    // bytes are 7.8 GB in decimal units.
    EXPECT_EQ(labelText(&list, "storageUsage"), QStringLiteral("Using 7.8 GB"));
    saveLightAndDark(list, "models-list", settle);

    // Download: "Download <T>", "View License", "Cancel".
    auto* kleinRow = list.findChild<QWidget*>("modelRow:flux2-klein-4b-q4");
    ASSERT_TRUE(kleinRow);
    auto* download = kleinRow->findChild<QPushButton*>("rowAction");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->text(), QStringLiteral("Download \u00b7 6.5 GB")) << "the size before the click";
    download->click();
    settle();
    auto* box = list.pendingConfirmation();
    ASSERT_TRUE(box);
    QStringList titles;
    for (auto* b : box->buttons()) titles << b->text();
    // Sorted, so the order in which the box gives its buttons does not matter.
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"Cancel", "Download 6.5 GB", "View License"}));
    EXPECT_EQ(box->text(), QStringLiteral("Download FLUX.2 Klein 4B?"));
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("6.5 GB is downloaded from Hugging Face")));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("\n\nLicense: Apache-2.0.")));
    saveLightAndDark(*box, "models-download-confirmation", settle);
    for (auto* b : box->buttons())
        if (b->text().startsWith("Download")) b->click();
    settle();
    ASSERT_EQ(store.operations.size(), 1u);
    EXPECT_EQ(store.operations.front().name, "download");
    EXPECT_EQ(store.operations.front().id, "flux2-klein-4b-q4");
    // The operation ends with an exception, whose text must travel through the model's error to
    // the message line of the list. It also takes the download out of operations, which the count
    // of one after the deletion relies on.
    store.finishOldest(std::make_exception_ptr(std::runtime_error("Another model is downloading")));
    // Waits for the error itself, up to two seconds, since a failure may arrive later than
    // settle's few passes; the settle that follows lets the list show it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.error().has_value(); }, 2000));
    settle();
    EXPECT_EQ(labelText(&list, "modelsMessage"), QStringLiteral("Another model is downloading"));

    // Delete: names what is freed.
    auto* turboRow = list.findChild<QWidget*>("modelRow:z-image-turbo-q4");
    ASSERT_TRUE(turboRow);
    auto* remove = turboRow->findChild<QPushButton*>("rowAction");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), QStringLiteral("Delete\u2026"));
    remove->click();
    settle();
    // The box of the download has been answered, so the pointer is fetched again for the new
    // question.
    box = list.pendingConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Delete Z-Image Turbo?"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Frees up to 6.5 GB. You can download it again later."));
    saveLightAndDark(*box, "models-delete-confirmation", settle);
    for (auto* b : box->buttons())
        if (b->text() == "Delete") b->click();
    settle();
    ASSERT_EQ(store.operations.size(), 1u);
    EXPECT_EQ(store.operations.front().name, "delete");
    // An imported model did not come from the hub, so its text must not promise another download;
    // it names no size and points to the original files.
    EXPECT_EQ(deletionConfirmationMessage(importedDescriptor(ImportableModelFamily::all().front())),
              QStringLiteral("Frees the imported model. You can import it again from the original files."));

    // The imported family that failed to import offers Import…, never a download.
    auto* importedRow = list.findChild<QWidget*>("modelRow:flux2-klein-9b-imported");
    ASSERT_TRUE(importedRow);
    EXPECT_EQ(importedRow->findChild<QPushButton*>("rowAction")->text(), QStringLiteral("Import\u2026"));
}

TEST_F(FormViewTest, TheModelsListAsksForUnknownSizesAndShowsAFailedDownloadsCauseOnItsRow) {
    // Klein's size is not known before the hub's listing is read; Base failed to download.
    for (auto& model : store.catalogModels)
        if (model.id == "flux2-klein-4b-q4") model = catalogModel("flux2-klein-4b-q4");
    const std::string cause =
        "The model hub at huggingface.co refused transformer/0.safetensors of mflux-community/z-image-mflux-q4 "
        "(HTTP 403). The repository may need an access token (set HF_TOKEN), or this hub does not serve it. Try "
        "again with a token, or use Settings \u203a Image Generation \u203a Install from Files\u2026 for files you "
        "already have.";
    // The cause is a long text with advice in it, and the row has to show all of it, not a
    // shortened form.
    store.stateTable["z-image-base-q4"] = LocalModelState::failed(cause);
    store.bytesUsed = 0;
    auto& m = makeModel();
    LocalModelsView list(&m);
    list.show();
    settle();
    // The whole list of reads is compared, so a second read of the same model fails just as a read
    // for a model with a known size does.
    EXPECT_EQ(store.sizeReads, std::vector<std::string>{"flux2-klein-4b-q4"}) << "only the model without a size is asked";
    EXPECT_EQ(labelText(&list, "storageUsage"), QStringLiteral("Nothing downloaded"));
    auto* baseRow = list.findChild<QWidget*>("modelRow:z-image-base-q4");
    ASSERT_TRUE(baseRow);
    auto* reason = baseRow->findChild<QLabel*>("statusReason");
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->isVisibleTo(&list));
    EXPECT_EQ(reason->text(), QString::fromStdString(cause));
    saveLightAndDark(list, "models-list-unknown-size-and-failure", settle);

    auto* kleinRow = list.findChild<QWidget*>("modelRow:flux2-klein-4b-q4");
    ASSERT_TRUE(kleinRow);
    // Changed after the list is on screen and before the click, so the confirmation has to take
    // the hub's name when it opens.
    store.hubNameText = "the model hub at 127.0.0.1";  // HF_ENDPOINT names another hub
    kleinRow->findChild<QPushButton*>("rowAction")->click();
    settle();
    auto* box = list.pendingConfirmation();
    ASSERT_TRUE(box);
    QStringList titles;
    for (auto* b : box->buttons()) titles << b->text();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"Cancel", "Download", "View License"})) << "no size of zero on the button";
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("The model (its size not yet known) is downloaded")))
        << box->informativeText().toStdString();
    EXPECT_FALSE(box->informativeText().contains(QStringLiteral("Zero KB")));
    EXPECT_TRUE(
        box->informativeText().contains(QStringLiteral("is downloaded from the model hub at 127.0.0.1 and stored")))
        << box->informativeText().toStdString();
    saveLightAndDark(*box, "models-download-confirmation-unknown-size", settle);

    // The listing arrives while the question is open: the size shows in it at once.
    for (auto& model : store.catalogModels)
        if (model.id == "flux2-klein-4b-q4") model = pinned(model, 9'300'000'000);
    // The entries of catalogModels were changed in place, which sends no signal, so it is sent by
    // hand.
    emit store.statesChanged();
    settle();
    // The same box must still be open: the question is updated where it stands, and a user about
    // to answer does not lose it to a new window.
    ASSERT_EQ(list.pendingConfirmation(), box);
    titles.clear();
    for (auto* b : box->buttons()) titles << b->text();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"Cancel", "Download 9.3 GB", "View License"}));
    EXPECT_TRUE(
        box->informativeText().startsWith(QStringLiteral("9.3 GB is downloaded from the model hub at 127.0.0.1")))
        << box->informativeText().toStdString();
    saveLightAndDark(*box, "models-download-confirmation-size-arrived", settle);
    for (auto* b : box->buttons())
        if (b->text() == "Cancel") b->click();
    settle();
}

// A refused listing is no failed download: the row gives the reason but still offers the download,
// and the reason goes away once the size is known.
TEST_F(FormViewTest, AModelWhoseListingTheHubRefusedSaysSoOnItsRowUntilItsSizeIsKnown) {
    for (auto& model : store.catalogModels)
        if (model.id == "flux2-klein-4b-q4") model = catalogModel("flux2-klein-4b-q4");
    const std::string refusal =
        "The model hub at 127.0.0.1 refused to list the files of FLUX.2 Klein 4B (HTTP 403), so its size is not "
        "known. The repository may need an access token (set HF_TOKEN). Try again with a token, or use Settings "
        "\u203a Image Generation \u203a Install from Files\u2026 for files you already have.";
    // Refusals are kept by model id, which lets the check of the turbo row show that the text
    // stays with the model it concerns.
    store.refusedListings["flux2-klein-4b-q4"] = refusal;
    store.bytesUsed = 0;
    auto& m = makeModel();
    LocalModelsView list(&m);
    list.show();
    settle();
    auto* kleinRow = list.findChild<QWidget*>("modelRow:flux2-klein-4b-q4");
    ASSERT_TRUE(kleinRow);
    auto* reason = kleinRow->findChild<QLabel*>("statusReason");
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->isVisibleTo(&list));
    EXPECT_EQ(reason->text().toStdString(), refusal);
    EXPECT_EQ(kleinRow->findChild<QPushButton*>("rowAction")->text(), QStringLiteral("Download"));
    // The other rows say nothing of it.
    auto* turboRow = list.findChild<QWidget*>("modelRow:z-image-turbo-q4");
    ASSERT_TRUE(turboRow);
    // A row without a reason has no such label at all, hidden or not, so a null pointer is what is
    // expected.
    EXPECT_FALSE(turboRow->findChild<QLabel*>("statusReason"));
    saveLightAndDark(list, "models-list-listing-refused", settle);

    // The listing succeeds: the refusal is gone.
    store.refusedListings.clear();
    for (auto& model : store.catalogModels)
        if (model.id == "flux2-klein-4b-q4") model = pinned(model, 9'300'000'000);
    emit store.statesChanged();
    settle();
    // The row is looked up again because the list may rebuild its rows when states change, and the
    // earlier pointer would then be dead.
    kleinRow = list.findChild<QWidget*>("modelRow:flux2-klein-4b-q4");
    ASSERT_TRUE(kleinRow);
    EXPECT_FALSE(kleinRow->findChild<QLabel*>("statusReason"));
}

TEST_F(FormViewTest, APartlyDownloadedModelOffersResumeAndDeleteAndEveryRowNamesItsRevision) {
    // A download stopped by a quit: half of the model is on disk. A model naming no repository
    // says it can be imported, and has the button for it.
    store.stateTable["z-image-turbo-q4"] = LocalModelState::notInstalled(3'250'000'000);
    // An origin with an empty Catalog names no repository, so there is nothing to download from
    // and no revision to show; the end of this test checks both on the row.
    for (auto& d : store.catalogModels)
        if (d.id == "flux2-klein-4b-q4") d.origin = LocalModelDescriptor::Catalog{};
    auto& m = makeModel();
    LocalModelsView list(&m);
    list.resize(560, 900);
    list.show();
    settle();
    saveLightAndDark(list, "models-list-partial", settle);

    auto* turboRow = list.findChild<QWidget*>("modelRow:z-image-turbo-q4");
    ASSERT_TRUE(turboRow);
    EXPECT_EQ(turboRow->findChild<QPushButton*>("rowAction")->text(), QStringLiteral("Resume"));
    // All labels of the row are gathered and searched for the text. 3,250,000,000 of 6,500,000,000
    // bytes must read as 3.25 GB of 6.5 GB.
    QStringList texts;
    for (auto* label : turboRow->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Partly downloaded \u00B7 3.25 GB of 6.5 GB"))) << texts.join(" | ").toStdString();
    auto* revision = turboRow->findChild<QLabel*>("revisionLine");
    ASSERT_TRUE(revision);
    EXPECT_EQ(revision->text(), QStringLiteral("owner/z-image-turbo-q4 at revision aaaaaaaaaaaa"));

    // The click must start the download directly. A confirmation here would leave operations empty
    // and fail the next check.
    turboRow->findChild<QPushButton*>("rowAction")->click();
    settle();
    ASSERT_EQ(store.operations.size(), 1u);
    EXPECT_EQ(store.operations.front().name, "download") << "a resume asks nothing first";
    // The empty argument is a null exception pointer, so the operation ends without an error. It
    // has to end before the deletion, because the test then expects the deletion to be the single
    // entry in operations.
    store.finishOldest({});
    settle();

    // A partly downloaded model has two buttons, rowAction to resume and rowDelete to give up what
    // is on disk; an installed one has its deletion on rowAction.
    auto* remove = turboRow->findChild<QPushButton*>("rowDelete");
    ASSERT_TRUE(remove);
    remove->click();
    settle();
    auto* box = list.pendingConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Delete Z-Image Turbo?"));
    for (auto* b : box->buttons())
        if (b->text() == "Delete") b->click();
    settle();
    ASSERT_EQ(store.operations.size(), 1u);
    EXPECT_EQ(store.operations.front().name, "delete");
    EXPECT_EQ(store.operations.front().id, "z-image-turbo-q4");
    store.finishOldest({});
    settle();

    auto* kleinRow = list.findChild<QWidget*>("modelRow:flux2-klein-4b-q4");
    ASSERT_TRUE(kleinRow);
    EXPECT_EQ(kleinRow->findChild<QPushButton*>("rowAction")->text(), QStringLiteral("Import\u2026"));
    EXPECT_FALSE(kleinRow->findChild<QLabel*>("revisionLine")) << "no revision is known for it";
}

// Leads the sheet through a folder it must refuse, the same folder once it is usable, and an
// import in progress.
TEST_F(FormViewTest, TheImportSheetShowsItsStepsProblemsAndTheFollowedImport) {
    auto& m = makeModel();
    (void)m;
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "release";
    std::filesystem::create_directories(folder);
    // The sheet is given the store itself and no family, so the picker has to be there.
    ImportModelSheet sheet(&store, std::nullopt);
    // Takes the place of the system's folder dialog, which a test cannot operate, and returns the
    // same folder on each click.
    sheet.setFolderChooser([&] { return std::optional(folder); });
    sheet.show();
    settle();
    EXPECT_TRUE(sheet.findChild<FillingPopUpPicker*>("familyPicker")) << "no family given: a picker";
    sheet.findChild<QPushButton*>("chooseFolder")->click();
    settle();
    EXPECT_EQ(labelText(&sheet, "folderProblem"), QStringLiteral("The folder is empty or cannot be read."));
    EXPECT_FALSE(sheet.findChild<QPushButton*>("importButton")->isEnabled());
    saveLightAndDark(sheet, "import-sheet-empty-folder", settle);

    { std::ofstream(folder / "model_index.json") << "{}"; }
    // The folder now holds a model_index.json, but the path is unchanged; choosing it again makes
    // the sheet read it anew. A file with an empty object is enough to enable the import.
    sheet.findChild<QPushButton*>("chooseFolder")->click();
    settle();
    EXPECT_TRUE(sheet.findChild<QPushButton*>("importButton")->isEnabled());
    sheet.findChild<QPushButton*>("importButton")->click();
    // Progress is set by hand under the id of the family the picker stands on without a choice
    // having been made. The sheet must follow that model's state.
    store.setState("flux2-klein-9b-imported", LocalModelState::converting(3'000'000'000, 9'000'000'000));
    settle();
    EXPECT_TRUE(sheet.findChild<QPushButton*>("closeButton")->isVisibleTo(&sheet));
    EXPECT_TRUE(sheet.findChild<QPushButton*>("cancelImportButton")->isVisibleTo(&sheet));
    // During an import the start button gives way to two others: one closes the sheet, the other
    // cancels the import.
    EXPECT_FALSE(sheet.findChild<QPushButton*>("importButton")->isVisibleTo(&sheet));
    EXPECT_EQ(labelText(&sheet, "progressText"), QStringLiteral("Preparing for this computer: 3 GB of 9 GB"));
    saveLightAndDark(sheet, "import-sheet-importing", settle);
}

}  // namespace form_views_test
}  // namespace

}  // namespace vardel::test
