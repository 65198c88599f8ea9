// The inspector's views on the offscreen platform over a real store: what they show for one item,
// Edit mode, a large batch, tags and duplicate groups, with screenshots in light and dark, and the
// paths a user takes through them (typing, Edit and Done, Apply, the re-read confirmation, hiding).
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/field_edit_badge.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/row_button.h"
#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/inspector/views/duplicates_panel_view.h"
#include "Vardel/inspector/duplicates_panel_view_model.h"
#include "Vardel/inspector/views/media_metadata_view.h"
#include "Vardel/inspector/views/tags_view.h"
#include "Vardel/inspector/tags_view_model.h"
#include "Vardel/inspector/tests/inspector_fixture.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/app/shell_notifications.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/window/side_panel.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/thumbnails/thumbnail_service.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QToolButton>

namespace vardel::test {
namespace {

using component_test::saveLightAndDark;

// Adds to the store fixture what the view tests share: a metadata view wired to the fixture's
// services, a wait for queued work, screenshots, and a record with most of its fields filled.
// Views are locals of the tests, so they are destroyed before the dialogs and services they refer
// to.
class InspectorViewsTest : public InspectorFixture {
public:
    // Passes no notifications object, so a view made here does not hear the flush before quitting;
    // the test of that flush builds its own. The view comes back shown and settled, which is too
    // late for tests that look at a state during loading.
    std::unique_ptr<MediaMetadataView> makeView() {
        MediaMetadataView::Services services{mediaService(), tags(), &settings(), nullptr, &dialogs, clock};
        auto view = std::make_unique<MediaMetadataView>(*window, services, &undo);
        view->resize(340, 760);
        view->show();
        settleView();
        return view;
    }
    // Several rounds, because work done in one can post more: a model change, for example, only
    // posts the tag view's refresh, which runs in a later turn of the event loop. It does not move
    // the fixture's clock; tests call advance for that.
    void settleView() {
        for (int i = 0; i < 4; ++i) {
            drain();
            QTest::qWait(5);
        }
    }
    // Light and dark screenshots of the widget.
    void shoot(QWidget& widget, const QString& name) { saveLightAndDark(widget, name, [this] { settleView(); }); }
    std::shared_ptr<MediaEntity> richRecord() {
        auto media = newMedia(project, "renders/lighthouse at dusk.png",
                              "a lighthouse on a cliff at dusk, volumetric light, 35mm, film grain");
        media->setNegativePrompt(std::string("blurry, lowres"));
        media->setModel(std::string("sdxl_base_1.0"));
        media->setSampler(std::string("euler_ancestral"));
        media->setScheduler(std::string("karras"));
        media->setSeed(std::string("1234567890"));
        media->setSteps(30);
        media->setGuidanceScale(7);
        media->setWidth(1024);
        media->setHeight(1024);
        media->setFileSize(1'572'864);
        media->setSourcePlatform("ComfyUI");
        // Saved before tagging, so that the tag service works on a stored record. This view() is
        // the fixture's store view; a test with a local named view hides it from that point on,
        // which is why such tests save first.
        view().save();
        tags().addTag("lighthouse", {media});
        tags().addTag("dusk", {media});
        return media;
    }
    // Records the confirmations it is asked for and answers them as the test has set, so no real
    // dialog opens.
    RecordingDialogs dialogs;
};

// Follows one record through display, Edit mode and hiding. Widget pointers do not last through a
// screenshot, since the change of look makes the rows again; fields are looked up anew afterwards.
TEST_F(InspectorViewsTest, OneItemShowsItsSectionsAndEditsThroughTheModel) {
    auto media = richRecord();
    select(media);
    auto view = makeView();
    EXPECT_EQ(view->header()->titleLabel()->text(), QStringLiteral("Metadata"));
    ASSERT_NE(view->section(QStringLiteral("Prompt")), nullptr);
    ASSERT_NE(view->section(QStringLiteral("Generation")), nullptr);
    ASSERT_NE(view->section(QStringLiteral("Tags")), nullptr);
    ASSERT_NE(view->section(QStringLiteral("File")), nullptr);
    EXPECT_EQ(view->tagsView()->chips().size(), 2u);
    EXPECT_FALSE(view->section(QStringLiteral("File"))->isExpanded());
    // The menu's revert is off while nothing was edited.
    EXPECT_FALSE(view->actionsMenu()->actions().at(0)->isEnabled());
    view->section(QStringLiteral("File"))->setExpanded(true);
    settings().setBool(QStringLiteral("metadata.section.file.expanded"), true);
    view->refresh();
    settleView();
    shoot(*view, QStringLiteral("inspector-one-item"));

    // Edit mode: typing goes to the model and is written after the pause.
    QTest::mouseClick(view->editButton(), Qt::LeftButton);
    settleView();
    EXPECT_EQ(view->editButton()->text(), QStringLiteral("Done"));
    auto* prompt = qobject_cast<TextEditor*>(view->field(MetadataField::prompt));
    ASSERT_NE(prompt, nullptr);
    prompt->editor()->setFocus();
    // Moves behind the existing prompt first, so that the typed text is appended and the stored
    // prompt can be compared as a whole.
    prompt->editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(prompt->editor(), ", golden hour");
    advance(500);
    settleView();
    EXPECT_EQ(storedPrompt(media->id()),
              "a lighthouse on a cliff at dusk, volumetric light, 35mm, film grain, golden hour");
    // Thirteen typed characters make one undo step, because the pause gathers them into a single
    // write.
    EXPECT_EQ(undo.count(), 1);
    EXPECT_TRUE(view->revertButton()->isEnabled());
    // The edited field carries its mark with the file's value.
    ASSERT_NE(prompt->label()->editBadge(), nullptr);
    EXPECT_TRUE(prompt->label()->editBadge()->isVisible());
    ASSERT_NE(view->fileNameField(), nullptr);
    // A name that starts with a dot is refused as hidden, so the screenshot shows the field with a
    // problem.
    view->fileNameField()->lineEdit()->setText(QStringLiteral(".hidden"));
    settleView();
    shoot(*view, QStringLiteral("inspector-edit-mode"));
    // The record's own name goes back in, without its extension, so that ending Edit mode below
    // has no rename to make.
    view->fileNameField()->lineEdit()->setText(QStringLiteral("lighthouse at dusk"));

    // Hiding the panel with a pending edit writes it and ends Edit mode. (The new look made the rows
    // again: the prompt editor is a new one.)
    prompt = qobject_cast<TextEditor*>(view->field(MetadataField::prompt));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text().toStdString(), view->model().currentFieldValues().prompt);
    prompt->editor()->setFocus();
    prompt->editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(prompt->editor(), "!");
    // No time is advanced between the typing and this call, so the "!" found in the store was
    // written because of the hiding and not by the pause running out.
    view->hide();
    EXPECT_FALSE(view->model().hasPendingEdit());
    EXPECT_FALSE(view->model().isEditing());
    EXPECT_EQ(storedPrompt(media->id()).value_or("").back(), '!');
}

// The footer's generation actions: both for one record, enabled by what the record can give,
// acting through the window's requests; gone in a batch and while generation is hidden.
TEST_F(InspectorViewsTest, TheFooterOffersReuseSettingsAndUseAsStartingImage) {
    // Three records that differ in what they can give: full generation fields, a pixel size alone,
    // and a video with a prompt.
    auto rich = richRecord();
    auto photo = newMedia(project, "camera/holiday.png");
    // A size is enough to start from the picture but does not count as generation metadata, so
    // this record enables one button and not the other.
    photo->setWidth(4000);
    photo->setHeight(3000);
    auto clip = newMedia(project, "clips/walk.mp4", "a walk in the park");
    clip->setMediaType(std::string("video"));
    view().save();
    struct Case {
        const char* name;
        std::shared_ptr<MediaEntity> media;
        bool reuse, start;
        const char* reuseHelp;
        const char* startHelp;
    };
    const std::vector<Case> cases = {
        {"generated image", rich, true, true, "Fill the generation form with this image's settings. Nothing is generated yet.",
         "Start the next generation from this image's pixels. Nothing is generated yet."},
        {"photo with only a pixel size", photo, false, true, "This image has no generation metadata to load.",
         "Start the next generation from this image's pixels. Nothing is generated yet."},
        {"video", clip, false, false, "This image has no generation metadata to load.",
         "Only a still image can be a starting image."},
    };
    // One view serves the three cases, so each pass also checks that the footer follows a change
    // of selection, including from enabled to disabled.
    auto view = makeView();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.media);
        settleView();
        ASSERT_TRUE(view->generationFooter()->isVisible());
        EXPECT_FALSE(view->applyButton()->isVisible());
        EXPECT_EQ(view->reuseSettingsButton()->isEnabled(), c.reuse);
        EXPECT_EQ(view->startingImageButton()->isEnabled(), c.start);
        EXPECT_EQ(view->reuseSettingsButton()->toolTip().toStdString(), c.reuseHelp);
        EXPECT_EQ(view->startingImageButton()->toolTip().toStdString(), c.startHelp);
    }
    select(rich);
    view->resize(460, 760);
    settleView();
    // Wide enough: side by side; narrow: one above the other.
    EXPECT_EQ(view->reuseSettingsButton()->y(), view->startingImageButton()->y());
    shoot(*view, QStringLiteral("inspector-generation-footer"));
    view->resize(290, 760);
    settleView();
    EXPECT_LT(view->reuseSettingsButton()->y(), view->startingImageButton()->y());
    shoot(*view, QStringLiteral("inspector-generation-footer-narrow"));
    view->resize(340, 760);
    settleView();

    // The buttons hand the record to the window, which publishes its requests.
    QTest::mouseClick(view->reuseSettingsButton(), Qt::LeftButton);
    ASSERT_TRUE(window->generationSettingsRequest());
    EXPECT_EQ(window->generationSettingsRequest()->source.mediaID, rich->id());
    // The request carries the settings themselves, not just the record's id: the 30 steps come
    // from richRecord.
    EXPECT_EQ(window->generationSettingsRequest()->settings.steps, std::optional<std::int32_t>(30));
    QTest::mouseClick(view->startingImageButton(), Qt::LeftButton);
    ASSERT_TRUE(window->startingImageRequest());
    EXPECT_EQ(window->startingImageRequest()->mediaID, rich->id());
    // The name is the last part of the path; the "renders/" folder is left out.
    EXPECT_EQ(window->startingImageRequest()->imageName, "lighthouse at dusk.png");

    // Generation hidden: no footer at all.
    settings().setBool(QStringLiteral("generation.visible"), false);
    // The test calls refresh itself after changing the setting, so it checks what refresh shows
    // and not whether the view notices the change.
    view->refresh();
    settleView();
    EXPECT_FALSE(view->generationFooter()->isVisible());
    settings().setBool(QStringLiteral("generation.visible"), true);
    view->refresh();
    settleView();
    EXPECT_TRUE(view->generationFooter()->isVisible());

    // A batch has Discard and Apply only.
    selectMany({rich, photo});
    // With two records selected the footer's place goes to the batch controls, the reverse of the
    // single-record cases above.
    settleView();
    EXPECT_FALSE(view->generationFooter()->isVisible());
    EXPECT_TRUE(view->applyButton()->isVisible());
}

// A click in the grid or the table selects one item without opening it: the panel shows that
// item, as it does for the item open in the viewer.
TEST_F(InspectorViewsTest, AnItemSelectedWithoutOpeningItShowsItsFields) {
    auto media = richRecord();
    auto other = record("renders/other.png", "a quiet harbour");
    window->selection().select(media->id());
    // Guards the test's premise: the window has a selected id but no opened item. The view's own
    // model must still find the record, which is what the next checks compare.
    ASSERT_EQ(window->selection().selectedMedia(), nullptr) << "a click opens nothing";
    auto view = makeView();
    ASSERT_NE(view->model().selectedMedia(), nullptr);
    EXPECT_EQ(view->model().selectedMedia()->id(), media->id());
    EXPECT_EQ(view->model().currentFieldValues().prompt,
              "a lighthouse on a cliff at dusk, volumetric light, 35mm, film grain");
    // Sizes count in decimal units: 1,572,864 bytes are 1.57 million and round to 1.6 MB; in units
    // of 1024 they would be 1.5.
    EXPECT_EQ(view->model().fileSizeFormatted(), "1.6 MB");
    for (const char* title : {"Prompt", "Generation", "Tags", "File"})
        ASSERT_NE(view->section(QString::fromLatin1(title)), nullptr) << title;
    ASSERT_NE(view->tagsView(), nullptr);
    EXPECT_EQ(view->tagsView()->chips().size(), 2u);
    view->section(QStringLiteral("File"))->setExpanded(true);
    settleView();
    shoot(*view, QStringLiteral("inspector-selected-not-opened"));

    // Another click shows the other item at once; an arrow step shows it once the selection settles.
    window->selection().select(other->id());
    settleView();
    ASSERT_NE(view->model().selectedMedia(), nullptr);
    EXPECT_EQ(view->model().currentFieldValues().prompt, "a quiet harbour");
    // Outside Edit mode a record without tags has no Tags section at all, rather than an empty
    // one.
    EXPECT_EQ(view->section(QStringLiteral("Tags")), nullptr) << "the other item has no tags";
    window->selection().navigate(media->id());
    settleView();
    ASSERT_NE(view->model().selectedMedia(), nullptr);
    // settleView runs the queued work but leaves the clock alone, so an arrow step still shows the
    // old item here. The 100 advanced next let the selection settle.
    EXPECT_EQ(view->model().selectedMedia()->id(), other->id()) << "not settled yet";
    advance(100);
    settleView();
    ASSERT_NE(view->model().selectedMedia(), nullptr);
    EXPECT_EQ(view->model().selectedMedia()->id(), media->id());

    // Two items selected: the batch editor; none: nothing shown.
    window->selection().setSelectedMediaIDs({media->id(), other->id()});
    // Two ids switch the model to the batch editor. Clearing the selection must leave that mode as
    // well as drop the record.
    settleView();
    EXPECT_TRUE(view->model().isBatchMode());
    window->selection().clearSelection();
    settleView();
    EXPECT_FALSE(view->model().isBatchMode());
    EXPECT_EQ(view->model().selectedMedia(), nullptr);
}

// Edit mode shows only the values the file holds: a record without a denoise (or CFG scale) has
// an empty field there, as the display shows none, while the values it holds show as they are;
// leaving the empty field changes nothing.
TEST_F(InspectorViewsTest, EditModeShowsNoValueTheFileDoesNotHold) {
    auto media = newMedia(project, "renders/harbour.png", "a harbour at night");
    // Steps are set but CFG scale and denoise are not, so one record shows both a held value and
    // two blanks.
    media->setSteps(30);
    auto other = newMedia(project, "renders/fox.png", "a red fox");
    other->setSteps(12);
    other->setGuidanceScale(4.5);
    other->setDenoise(0.45);
    view().save();
    select(media);
    auto view = makeView();
    view->model().beginEditing();
    settleView();
    // EXPECT and not ASSERT, since the lambda returns a value. A missing field yields "(no
    // field)", which cannot be mistaken for the empty text that two of the checks expect.
    const auto text = [&](MetadataField f) {
        auto* field = qobject_cast<FormattedTextField*>(view->field(f));
        EXPECT_NE(field, nullptr);
        return field ? field->lineEdit()->text() : QStringLiteral("(no field)");
    };
    EXPECT_EQ(text(MetadataField::steps), QStringLiteral("30"));
    EXPECT_EQ(text(MetadataField::guidanceScale), QString()) << "a CFG scale the file does not hold";
    EXPECT_EQ(text(MetadataField::denoise), QString()) << "a denoise the file does not hold";
    shoot(*view, QStringLiteral("inspector-edit-no-denoise"));
    // Tabbing through the empty field stores nothing.
    auto* denoise = qobject_cast<FormattedTextField*>(view->field(MetadataField::denoise));
    ASSERT_NE(denoise, nullptr);
    // Focus goes in and out again without typing, which gives the field its chance to commit. An
    // empty field that parses to the unset value must not count as an edit.
    denoise->lineEdit()->setFocus();
    view->field(MetadataField::seed)->setFocus();
    settleView();
    EXPECT_FALSE(view->model().hasPendingEdit());
    view->model().endEditing();
    settleView();

    // The second record holds the two values, so the checks show that only the unset ones are
    // blanked and that fractions such as 4.5 and 0.45 keep their digits.
    select(other);
    settleView();
    view->model().beginEditing();
    settleView();
    EXPECT_EQ(text(MetadataField::steps), QStringLiteral("12"));
    EXPECT_EQ(text(MetadataField::guidanceScale), QStringLiteral("4.5"));
    EXPECT_EQ(text(MetadataField::denoise), QStringLiteral("0.45"));
}

// A 15-digit seed fits its edit-mode field whole, beside the denoise.
TEST_F(InspectorViewsTest, EditModeShowsALongSeedWhole) {
    auto media = newMedia(project, "renders/harbour.png", "a harbour at night");
    media->setSeed(std::string("987654321098765"));
    // The denoise is set too, so the seed field is measured with its neighbour filled in and
    // sharing the row.
    media->setDenoise(0.45);
    view().save();
    select(media);
    auto view = makeView();
    view->model().beginEditing();
    settleView();
    // The seed is edited as plain text, not through a number formatter, so the digits are compared
    // exactly as stored.
    auto* seed = qobject_cast<TextField*>(view->field(MetadataField::seed));
    ASSERT_NE(seed, nullptr);
    QLineEdit* edit = seed->lineEdit();
    ASSERT_EQ(edit->text(), QStringLiteral("987654321098765"));
    // The text's width within the field's text area, as QLineEdit lays it out.
    QStyleOptionFrame option;
    option.initFrom(edit);
    const QRect area = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                           .marginsRemoved(edit->textMargins());
    // Compares the drawn width of the text in the field's own font with the room inside the frame,
    // less 4 pixels. A narrower field would scroll and hide some digits.
    EXPECT_GE(area.width() - 4, edit->fontMetrics().horizontalAdvance(edit->text()))
        << "a field " << area.width() << " wide";
    shoot(*view, QStringLiteral("inspector-edit-long-seed"));
    view->model().endEditing();
    settleView();
}

// Escape in Edit mode: the tag field clears what it holds first; Escape in an empty tag field, a
// second Escape, or Escape in any other field ends editing as Done does, keeping what was typed,
// and hands the focus to the grid.
TEST_F(InspectorViewsTest, EscapeClearsTheTagFieldAndThenEndsEditing) {
    // Focus and key routing are the subject here, so the window must really be active before a key
    // is sent; otherwise focusWidget would tell nothing.
    auto media = richRecord();
    select(media);
    auto view = makeView();
    view->activateWindow();
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Used twice, because the first part of the test ends Edit mode. The ASSERT inside leaves only
    // the lambda, not the test.
    const auto beginEditing = [&] {
        QTest::mouseClick(view->editButton(), Qt::LeftButton);
        settleView();
        ASSERT_TRUE(view->model().isEditing());
    };

    beginEditing();
    QLineEdit* tagField = view->tagsView()->tagField();
    ASSERT_NE(tagField, nullptr);
    tagField->setFocus();
    QTest::keyClicks(tagField, "harb");
    settleView();
    shoot(*view, QStringLiteral("inspector-edit-tag-typed"));
    // The new looks made the rows again: the field is a new one.
    tagField = view->tagsView()->tagField();
    ASSERT_NE(tagField, nullptr);
    tagField->setFocus();
    // Types the text again only if the remade field came up empty, so the checks below start from
    // "harb" either way.
    if (tagField->text().isEmpty()) QTest::keyClicks(tagField, "harb");
    ASSERT_EQ(tagField->text(), QStringLiteral("harb"));
    // Focus requests are counted, and the test compares differences from this number, so requests
    // made earlier do not matter.
    const int focusRequests = window->browserFocusRequest();
    // The field holds text, so TagsView's event filter clears both the model's text and the field
    // and consumes the key; the view around it does not see this Escape.
    QTest::keyClick(tagField, Qt::Key_Escape);
    settleView();
    EXPECT_EQ(tagField->text(), QString()) << "the first Escape clears the field";
    EXPECT_EQ(view->tagsView()->model().newTag(), "");
    EXPECT_TRUE(view->model().isEditing()) << "and editing goes on";
    EXPECT_EQ(QApplication::focusWidget(), tagField);
    EXPECT_EQ(window->browserFocusRequest(), focusRequests);
    // Now the field is empty and the filter lets the key through, so it reaches the code that ends
    // editing and asks for the grid's focus.
    QTest::keyClick(tagField, Qt::Key_Escape);
    settleView();
    EXPECT_FALSE(view->model().isEditing()) << "the second Escape ends editing";
    EXPECT_EQ(view->editButton()->text(), QStringLiteral("Edit"));
    EXPECT_EQ(window->browserFocusRequest(), focusRequests + 1) << "the grid is asked to take the focus";
    EXPECT_FALSE(QApplication::focusWidget() && view->isAncestorOf(QApplication::focusWidget()));
    shoot(*view, QStringLiteral("inspector-edit-ended-by-escape"));

    // Escape in a text field with text ends editing at once and keeps (writes) what was typed.
    beginEditing();
    auto* prompt = qobject_cast<TextEditor*>(view->field(MetadataField::prompt));
    ASSERT_NE(prompt, nullptr);
    prompt->editor()->setFocus();
    prompt->editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(prompt->editor(), ", calm sea");
    // Sent straight after the typing, before the pause has passed, so the test covers text that is
    // not yet written when editing ends.
    QTest::keyClick(prompt->editor(), Qt::Key_Escape);
    settleView();
    EXPECT_FALSE(view->model().isEditing());
    // One more request than after the tag field's second Escape: here a single Escape was enough
    // although the editor holds text.
    EXPECT_EQ(window->browserFocusRequest(), focusRequests + 2);
    advance(500);
    settleView();
    EXPECT_EQ(storedPrompt(media->id()).value_or(""),
              "a lighthouse on a cliff at dusk, volumetric light, 35mm, film grain, calm sea");

    // Out of Edit mode, Escape in the inspector asks nothing of the window.
    view->tagsView()->setFocus();
    // Sent to the view itself outside Edit mode; the unchanged count shows that the key has no
    // effect on the window.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    settleView();
    EXPECT_EQ(window->browserFocusRequest(), focusRequests + 2);
}

// Checks the path taken at quitting: a posted notification alone must bring the view to write its
// edit.
TEST_F(InspectorViewsTest, TheApplicationsFlushBeforeQuittingWritesThePendingEdit) {
    auto media = record("a.png", "dog");
    select(media);
    auto& notifications = container->resolve<ShellNotifications>(services::shellNotifications);
    // Built by hand because this view needs the notifications object that makeView leaves out.
    MediaMetadataView::Services services{mediaService(), tags(), &settings(), &notifications, &dialogs, clock};
    MediaMetadataView view(*window, services, &undo);
    view.show();
    settleView();
    view.model().beginEditing();
    view.model().setText(MetadataField::prompt, "wolf");
    // setText changes the value in the model and fieldDidChange reports the edit, as typing would
    // do; the test goes through the model because the widgets play no part in it.
    view.model().fieldDidChange();
    view.model().setEditedFileName("renamed");
    ASSERT_TRUE(view.model().hasPendingEdit());
    // Nothing is advanced or settled between this call and the check of the store, so the prompt
    // has to be written before the call returns. The rename is only started by then and still
    // counts as pending.
    notifications.postFlushPendingSaves();
    // Written at once, before quitting waits for the pending writes; Edit mode ended with its rename.
    EXPECT_EQ(storedPrompt(media->id()), "wolf");
    EXPECT_FALSE(view.model().isEditing());
    EXPECT_TRUE(view.model().hasPendingRename());
}

TEST_F(InspectorViewsTest, ReReadingFromTheFilesAsksFirst) {
    auto media = richRecord();
    select(media);
    auto view = makeView();
    // Set before the action is triggered, because the dialog is answered during the trigger. The
    // action at index 1 is the re-read; index 0 is the revert.
    dialogs.answerConfirmations = false;
    view->actionsMenu()->actions().at(1)->trigger();
    ASSERT_EQ(dialogs.confirmations.size(), 1u);
    EXPECT_TRUE(dialogs.confirmations[0].destructive);
    // Declined: nothing was queued.
    EXPECT_EQ(window->writeQueue().batchWritesInFlight(), 0);
}

// A large batch whose fields are chosen to be partly common and partly mixed, loaded in the
// background, edited in one field and applied.
TEST_F(InspectorViewsTest, ABatchOf1500ShowsMixedFieldsAndAppliesStagedOnes) {
    std::vector<std::shared_ptr<MediaEntity>> batch;
    for (int i = 0; i < 1500; ++i) {
        // Prompts alternate with i % 2 and steps are 30 at each third record and 20 elsewhere, so
        // both are mixed. Model and CFG scale are the same throughout and must show their value.
        auto media = newMedia(project, "batch/" + std::to_string(i) + ".png", i % 2 ? "a red fox" : "a grey wolf");
        media->setModel(std::string("sdxl"));
        media->setSteps(i % 3 ? 20 : 30);
        media->setGuidanceScale(7.5);
        batch.push_back(media);
    }
    view().save();
    tags().addTag("animals", batch);
    tags().addTag("fox", {batch[1], batch[3]});
    selectMany(batch);
    // Not made with makeView, which settles the view and could let the background read finish
    // before the loading state below is checked.
    MediaMetadataView::Services services{mediaService(), tags(), &settings(), nullptr, &dialogs, clock};
    auto view = std::make_unique<MediaMetadataView>(*window, services, &undo);
    view->resize(340, 760);
    // While the background read runs the batch controls are off.
    EXPECT_TRUE(view->model().isLoadingBatchFields());
    EXPECT_FALSE(view->applyButton()->parentWidget()->isEnabled());
    view->show();
    settleView();
    EXPECT_EQ(view->header()->titleLabel()->text(), QStringLiteral("Editing 1500 items"));
    // The fields and the tags load separately, so each is waited for on its own before the
    // contents are compared.
    ASSERT_TRUE(pumpUntil([&] { return !view->model().isLoadingBatchFields(); }));
    ASSERT_TRUE(pumpUntil([&] { return view->tagsView() && !view->tagsView()->model().isLoadingTags(); }));
    settleView();
    EXPECT_FALSE(view->editButton()->isVisible());
    auto* prompt = qobject_cast<TextEditor*>(view->field(MetadataField::prompt));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), QString());
    // A mixed text field is empty with a placeholder, so its emptiness cannot be taken for a
    // prompt that is really blank.
    EXPECT_EQ(prompt->editor()->placeholderText(), QStringLiteral("Mixed"));
    auto* steps = qobject_cast<FormattedTextField*>(view->field(MetadataField::steps));
    ASSERT_NE(steps, nullptr);
    // The mixed marker of a number is negative, and the batch's formatter shows it as empty text
    // instead of a number below zero.
    EXPECT_EQ(steps->lineEdit()->text(), QString());
    EXPECT_EQ(qobject_cast<TextField*>(view->field(MetadataField::model))->text(), QStringLiteral("sdxl"));
    EXPECT_EQ(view->applyButton()->toolTip(), QStringLiteral("Apply the changes to all 1500 items"));
    shoot(*view, QStringLiteral("inspector-batch-1500"));

    // The look's change made the rows again: take the new field.
    auto* modelField = qobject_cast<TextField*>(view->field(MetadataField::model));
    ASSERT_NE(modelField, nullptr);
    modelField->lineEdit()->setFocus();
    // Selects the old value so that typing replaces "sdxl" instead of adding to it.
    modelField->lineEdit()->selectAll();
    QTest::keyClicks(modelField->lineEdit(), "flux");
    settleView();
    EXPECT_TRUE(view->applyButton()->isEnabled());
    QTest::mouseClick(view->applyButton(), Qt::LeftButton);
    settleWrites();
    ASSERT_TRUE(pumpUntil([&] { return !view->model().isLoadingBatchFields(); }));
    // The last record stands for the reach of the write; the first one's prompt shows that a field
    // left mixed is not written over. Index 0 is even, so its prompt is the grey wolf.
    EXPECT_EQ(stored(batch[1499]->id())->model(), "flux");
    EXPECT_EQ(stored(batch[0]->id())->prompt(), "a grey wolf");
    // The whole batch is one undo step, however many records it touched.
    EXPECT_EQ(undo.count(), 1);
}

// One tag lies on both records and two on one each, so three chips appear, two of them partial.
TEST_F(InspectorViewsTest, TagEditorChipsFieldAndSuggestions) {
    auto one = record("a.png", "x");
    auto two = record("b.png", "y");
    tags().addTag("sunset", {one, two});
    tags().addTag("seascape", {one});
    tags().addTag("seagull", {two});
    selectMany({one, two});
    // The tag view is used on its own in edit mode, so the undo count below comes from its edits
    // alone.
    TagsView tagsView(*window, mediaService(), tags(), &undo, true);
    tagsView.resize(300, 220);
    tagsView.show();
    settleView();
    ASSERT_EQ(tagsView.chips().size(), 3u);
    EXPECT_FALSE(tagsView.chips()[0]->isFull());
    EXPECT_FALSE(tagsView.chips()[0]->toolTip().isEmpty());
    // "seascape" and "seagull" begin with these letters, so the store has names to offer.
    QTest::keyClicks(tagsView.tagField(), "se");
    settleView();
    EXPECT_FALSE(tagsView.suggestionButtons().empty());
    shoot(tagsView, QStringLiteral("inspector-tags"));
    QTest::keyClick(tagsView.tagField(), Qt::Key_Escape);
    settleView();
    EXPECT_EQ(tagsView.model().newTag(), "");
    // The comma separates two names, and Return adds both: 3 chips become 5, with one undo step
    // for each name.
    QTest::keyClicks(tagsView.tagField(), "beach, dunes");
    QTest::keyClick(tagsView.tagField(), Qt::Key_Return);
    settleView();
    EXPECT_EQ(tagsView.chips().size(), 5u);
    EXPECT_EQ(undo.count(), 2);
    // The first chip is partial. Removing its tag from the one record that has it leaves no record
    // with the tag, so the chip goes and 4 remain.
    QTest::mouseClick(tagsView.chips()[0]->removeButton(), Qt::LeftButton);
    settleView();
    EXPECT_EQ(tagsView.chips().size(), 4u);
}

// Two groups by hash, one of three files and one of two, checked for rows, totals, the
// confirmation and the layout at the narrowest width.
TEST_F(InspectorViewsTest, DuplicateGroupsPanel) {
    auto& duplicateService = container->resolve<DuplicateService>(services::duplicateService);
    const auto add = [&](const std::string& path, const std::string& hash, std::int16_t rating) {
        auto media = newMedia(project, path);
        media->setFileHash(hash);
        media->setFileSize(3'400'000);
        media->setRating(rating);
        return media;
    };
    add("renders/portrait.png", "h1", 4);
    add("exports/portrait copy.png", "h1", 0);
    add("portrait (2).png", "h1", 0);
    auto keeper = add("city.png", "h2", 0);
    add("old/city.png", "h2", 2);
    view().save();
    tags().addTag("city", {keeper});
    window->showSidePanel(SidePanel::duplicates);
    DuplicatesPanelViewModel panel(duplicateService, container->resolve<LibraryAccess>(services::library).store, clock);
    panel.attach(*window, project);
    // The view refers to the panel model, so the model is declared first and, as a local,
    // destroyed last. The other duplicate tests keep this order.
    DuplicatesPanelView duplicatesView(panel);
    duplicatesView.resize(340, 520);
    duplicatesView.show();
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 1; }));
    settleView();
    ASSERT_TRUE(duplicatesView.list()->isVisible());
    // A header for each of the 2 groups plus 3 + 2 files make 7 rows. One file of each group is
    // kept, so the button counts 2 + 1 = 3.
    EXPECT_EQ(duplicatesView.list()->model()->rowCount(), 7);
    EXPECT_EQ(duplicatesView.removeAllButton()->text(), QStringLiteral("Remove 3 Duplicates\u2026"));
    shoot(duplicatesView, QStringLiteral("inspector-duplicates"));

    // The header's remove button of the first group asks for a confirmation with its keeper.
    QListView* list = duplicatesView.list();
    const QRect header = list->visualRect(list->model()->index(0, 0));
    // The header's button is painted by the list's delegate and is no widget, so the click goes to
    // a point 20 pixels in from the row's right edge.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(header.right() - 20, header.center().y()));
    ASSERT_TRUE(window->activeConfirmation().has_value());
    const auto* plan = window->activeConfirmation()->as<AppConfirmation::TrashDuplicates>();
    ASSERT_NE(plan, nullptr);
    EXPECT_TRUE(plan->keptID.has_value());
    // One kept and two to be trashed make three, so the first header belongs to the larger group.
    EXPECT_EQ(plan->trashIDs.size(), 2u);

    // At the inspector's narrowest the whole title stays and the button takes its short label.
    duplicatesView.resize(280, 520);
    settleView();
    auto* delegate = qobject_cast<DuplicateRowDelegate*>(list->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    QStyleOptionViewItem option;
    // Builds by hand the option a delegate is given for painting, with the list's font and the
    // first row's rectangle, so its label and button geometry can be asked for without painting.
    option.initFrom(list->viewport());
    option.rect = list->visualRect(list->model()->index(0, 0));
    EXPECT_LE(option.rect.right(), list->viewport()->rect().right()) << "a row runs past the list";
    const QString label = delegate->headerRemoveLabel(option, 3);
    QFont bold = option.font;
    bold.setBold(true);
    const QRect button = delegate->removeRect(option.rect, label, [&] {
        QFont f = option.font;
        f.setPointSizeF(f.pointSizeF() * 0.9);
        return f;
    }());
    // The title starts 8 + 40 + 8 = 56 pixels into the row, past the thumbnail square. Its width
    // in bold must end at least 8 pixels before the button, so the whole title stays readable.
    EXPECT_LE(option.rect.left() + 8 + 40 + 8 + QFontMetrics(bold).horizontalAdvance(QStringLiteral("3 identical files")),
              button.left() - 8)
        << "the title is cut";
    shoot(duplicatesView, QStringLiteral("inspector-duplicates-narrow"));
}

// While files still wait for their content hash the panel gives no verdict: it says how far the
// check is instead of "No duplicates found", and above groups that the groups may still grow.
TEST_F(InspectorViewsTest, DuplicatesSayTheyAreStillCheckingWhileHashesArePending) {
    // 1200 files without a hash and one with make 1201, enough for the thousands separator to show
    // in the text.
    auto& duplicateService = container->resolve<DuplicateService>(services::duplicateService);
    std::vector<std::shared_ptr<MediaEntity>> unhashed;
    for (int i = 0; i < 1200; ++i) unhashed.push_back(newMedia(project, "copies/copy" + std::to_string(i) + ".png"));
    auto first = newMedia(project, "portrait.png");
    first->setFileHash(std::string("h1"));
    view().save();
    window->showSidePanel(SidePanel::duplicates);
    DuplicatesPanelViewModel panel(duplicateService, container->resolve<LibraryAccess>(services::library).store, clock);
    panel.attach(*window, project);
    DuplicatesPanelView duplicatesView(panel);
    duplicatesView.resize(340, 520);
    duplicatesView.show();
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 1; }));
    settleView();
    // With a single hash no group can exist, yet the panel must not claim there are none while
    // other files are unchecked.
    EXPECT_EQ(duplicatesView.currentState(), duplicatesView.checkingState()) << "no verdict yet";
    EXPECT_EQ(duplicatesView.checkingText()->text(), QStringLiteral("Checking 1 of 1,201 files\u2026"));
    shoot(duplicatesView, QStringLiteral("inspector-duplicates-checking"));

    // The first copies are hashed: their group shows, with the note that more may come.
    for (int i = 0; i < 2; ++i) unhashed[static_cast<std::size_t>(i)]->setFileHash(std::string("h1"));
    view().save();
    drain();
    // The clock is moved on because the panel does not take up a store change at once; then the
    // test waits for a second applied refresh. The later steps repeat this pattern: save, drain,
    // advance, wait for a higher count.
    advance(3100);
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 2; }));
    settleView();
    // currentState is the page on show. The list sits two levels below its page, hence the two
    // parents.
    ASSERT_EQ(duplicatesView.currentState(), duplicatesView.list()->parentWidget()->parentWidget());
    ASSERT_TRUE(duplicatesView.growingNote()->isVisible());
    // The two new hashes equal the first one: 3 files are checked, and they form one group with 2
    // to remove.
    EXPECT_EQ(duplicatesView.growingNote()->text(),
              QStringLiteral("Checking 3 of 1,201 files\u2026 More duplicates may be found."));
    EXPECT_EQ(duplicatesView.removeAllButton()->text(), QStringLiteral("Remove 2 Duplicates\u2026"));
    shoot(duplicatesView, QStringLiteral("inspector-duplicates-growing"));

    // Every hash made: the groups are final, and with none the verdict is given.
    for (std::size_t i = 2; i < unhashed.size(); ++i) unhashed[i]->setFileHash("u" + std::to_string(i));
    view().save();
    drain();
    advance(3100);
    // Both conditions are needed: the count shows that a new refresh was applied, and the flag
    // that it found no file still waiting for a hash. The first group is untouched here, since the
    // loop starts at 2.
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 3 && !panel.isCheckingHashes(); }));
    settleView();
    EXPECT_FALSE(duplicatesView.growingNote()->isVisible());
    // Gives each file a hash of its own, the two former copies included, so the last group
    // dissolves and the panel may say that nothing was found.
    for (std::size_t i = 0; i < unhashed.size(); ++i) unhashed[i]->setFileHash("alone" + std::to_string(i));
    first->setFileHash(std::string("h-alone"));
    view().save();
    drain();
    advance(3100);
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 4 && panel.groups().empty(); }));
    settleView();
    EXPECT_NE(duplicatesView.currentState(), duplicatesView.checkingState());
    EXPECT_FALSE(panel.isCheckingHashes());
}

// Each group's header shows the thumbnail of its first file, made by the thumbnail service from
// the file itself (never the neutral symbol once the picture is there).
TEST_F(InspectorViewsTest, DuplicateGroupsShowTheirFilesThumbnails) {
    auto& duplicateService = container->resolve<DuplicateService>(services::duplicateService);
    const auto folder = folderOf(project);
    struct Group {
        const char* hash;
        QColor color;
        std::vector<std::string> files;
    };
    // The two colours differ by 190 in both red and blue, far beyond the tolerance of 24 used
    // below, so one group's picture cannot pass for the other's.
    const Group groups[] = {
        {"red", QColor(220, 30, 30), {"red.png", "copies/red.png"}},
        {"blue", QColor(30, 60, 220), {"blue.png", "copies/blue.png", "old/blue.png"}},
    };
    for (const Group& g : groups)
        for (const auto& file : g.files) {
            QImage image(200, 150, QImage::Format_RGB32);
            image.fill(g.color);
            // Real image files are written, in subfolders too, because the thumbnails are made
            // from the files and not from the records.
            std::filesystem::create_directories((folder / file).parent_path());
            ASSERT_TRUE(image.save(QString::fromStdString((folder / file).string())));
            auto media = newMedia(project, file);
            media->setFileHash(std::string(g.hash));
            media->setFileSize(static_cast<std::int64_t>(std::filesystem::file_size(folder / file)));
            media->setFileDate(QDateTime::fromSecsSinceEpoch(1700000000));
        }
    view().save();
    window->showSidePanel(SidePanel::duplicates);
    DuplicatesPanelViewModel panel(duplicateService, container->resolve<LibraryAccess>(services::library).store, clock);
    panel.attach(*window, project);
    DuplicatesPanelView duplicatesView(panel);
    // Given the thumbnail source and the project folder before it is shown, so the first painting
    // can already ask for pictures.
    duplicatesView.setThumbnails(std::make_shared<ServiceThumbnailTileSource>(
                                     container->resolve<ThumbnailService>(services::thumbnailService)),
                                 folder);
    duplicatesView.resize(340, 520);
    duplicatesView.show();
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 1; }));
    settleView();
    ASSERT_EQ(panel.groups().size(), 2u);
    ASSERT_NE(duplicatesView.tiles(), nullptr);
    QListView* list = duplicatesView.list();
    const auto* rows = static_cast<const DuplicateRowsModel*>(list->model());
    // The picture in the middle of a header's thumbnail square, as painted.
    const auto thumbnailColor = [&](int row) {
        const QRect header = list->visualRect(list->model()->index(row, 0));
        const QImage shot = list->viewport()->grab().toImage();
        // The square starts 8 pixels into the row and is 40 wide, so 20 more reach its middle,
        // away from edges and rounded corners.
        return shot.pixelColor(header.left() + 8 + 20, header.center().y());
    };
    // Each channel is compared on its own with some slack, since scaling and encoding may shift a
    // flat colour slightly.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
               std::abs(a.blue() - b.blue()) < 24;
    };
    int headerRow = 0;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        // Rows of files have a member index from 0 up; a negative one marks a group's header, the
        // only kind of row looked at here.
        if (rows->row(row).member >= 0) continue;
        const auto& record = rows->thumbnailRecord(rows->row(row).group);
        ASSERT_TRUE(record);
        const QString hash = QString::fromStdString(record->fileHash.value_or(""));
        const QColor expected = hash == "red" ? groups[0].color : groups[1].color;
        // The picture arrives some time after the row is shown, so the list is grabbed and
        // measured again until the colour fits or the wait runs out.
        EXPECT_TRUE(pumpUntil([&] {
            QCoreApplication::processEvents();
            return near(thumbnailColor(row), expected);
        })) << hash.toStdString() << ": " << thumbnailColor(row).name().toStdString();
        ++headerRow;
    }
    // Without this count the test would also pass if the loop had met no header at all.
    EXPECT_EQ(headerRow, 2);
    shoot(duplicatesView, QStringLiteral("inspector-duplicates-thumbnails"));
}

// Nothing is selected and the project has no files: the panel keeps its title, its actions are
// off, and no section is made.
TEST_F(InspectorViewsTest, EmptyStates) {
    auto view = makeView();
    EXPECT_EQ(view->header()->titleLabel()->text(), QStringLiteral("Metadata"));
    EXPECT_FALSE(view->actionsButton()->isEnabled());
    EXPECT_EQ(view->section(QStringLiteral("Prompt")), nullptr);
    auto& duplicateService = container->resolve<DuplicateService>(services::duplicateService);
    window->showSidePanel(SidePanel::duplicates);
    DuplicatesPanelViewModel panel(duplicateService, container->resolve<LibraryAccess>(services::library).store, clock);
    panel.attach(*window, project);
    DuplicatesPanelView duplicatesView(panel);
    duplicatesView.resize(340, 300);
    duplicatesView.show();
    // Waits for a refresh to be applied, so that the empty group list below is a result and not
    // merely the state before the first search.
    ASSERT_TRUE(pumpUntil([&] { return panel.appliedRefreshCount() >= 1; }));
    settleView();
    EXPECT_TRUE(panel.groups().empty());
    shoot(duplicatesView, QStringLiteral("inspector-duplicates-empty"));
}

}  // namespace
}  // namespace vardel::test
