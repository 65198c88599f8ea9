// The prompt editor and field with QTest: typing, an input method's composition, outside changes
// as undo steps, the caret across a snippet insertion, Alt replacing the selection, and growth.

#include "Vardel/components/popover.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/genfields/views/prompt_field.h"
#include "Vardel/genfields/views/prompt_text_editor.h"
#include "Vardel/components/text_inputs.h"

#include <QInputMethodEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Checks a prompt editor on its own and a prompt field in a shown window, comparing after each
// action the text on screen with the text the owner received. For the bare editor a QSignalSpy
// stands in for the owner, and setBoundText plays the owner's updates. For the field, ShownField
// copies each textEdited into bound and never pushes it back. The snippet tests depend on order:
// the caret is placed, the snippet button is clicked, which saves the range, and only then is the
// snippet inserted. The last two tests cover the snippet category and the growing height.
TemplateParameter promptParameter(std::string id = "positive", std::optional<PromptRole> role = std::nullopt) {
    TemplateParameter p;
    p.id = std::move(id);
    p.label = "Prompt";
    p.nodeID = "6";
    p.fieldName = "text";
    p.type = ParameterType::of(ParameterType::Kind::text);
    p.role = role;
    return p;
}

// A field in a shown window, so that focus and key events work as they do on screen.
struct ShownField {
    QWidget window;
    // A child of window, which deletes it, so the tests must not.
    PromptFieldView* field;
    QString bound;  // what the owner stores

    explicit ShownField(const QString& text) {
        field = new PromptFieldView(promptParameter("prompt"), text, std::nullopt, &window);
        bound = text;
        QObject::connect(field, &PromptFieldView::textEdited, &window, [this](const QString& t) { bound = t; });
        window.resize(360, 200);
        field->resize(340, 180);
        window.show();
        // An EXPECT and not an ASSERT, because gtest's fatal checks return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        field->editor()->setFocus();
        // Activation and focus arrive as events; without this pass the editor might not have focus
        // yet when a test clicks the snippet button, and no caret would be saved.
        QApplication::processEvents();
    }
    PromptTextEditor* editor() const { return field->editor(); }
    // Start becomes the anchor and end the caret; equal values give a bare caret with no
    // selection. Both count UTF-16 units, as QTextCursor does.
    void placeCaret(int start, int end) {
        QTextCursor c(editor()->document());
        c.setPosition(start);
        c.setPosition(end, QTextCursor::KeepAnchor);
        editor()->setTextCursor(c);
    }
};

TEST(PromptTextEditor, EveryKeystrokeReachesTheOwnerAndALateUpdateCannotUndoTyping) {
    PromptTextEditor editor;
    QSignalSpy edited(&editor, &PromptTextEditor::edited);
    editor.show();
    editor.setFocus();
    QTest::keyClicks(&editor, "abc");
    // One report per key, each with the whole text so far: "a", "ab", "abc".
    ASSERT_EQ(edited.count(), 3);
    EXPECT_EQ(edited.at(0).at(0).toString(), "a");
    EXPECT_EQ(edited.at(2).at(0).toString(), "abc");
    // The owner's update with the two-letter text arrives after the third letter.
    editor.setBoundText("ab");
    // "ab" is a text the editor itself reported earlier, so it counts as a late echo and not as an
    // outside change.
    EXPECT_EQ(editor.toPlainText(), "abc");
    QApplication::processEvents();
    // The fourth report repeats "abc", so an owner left at "ab" catches up. It is counted only
    // after the event loop has run, as it need not be sent before setBoundText returns.
    ASSERT_EQ(edited.count(), 4);
    EXPECT_EQ(edited.last().at(0).toString(), "abc");
    EXPECT_EQ(editor.boundText(), "abc");
}

TEST(PromptTextEditor, PendingKeepsTheLast64Texts) {
    PromptTextEditor editor;
    editor.show();
    editor.setFocus();
    for (int i = 0; i < 70; ++i) QTest::keyClick(&editor, Qt::Key_X);
    // The 70 keys report texts of 1 to 70 letters. With room for 64 the six shortest drop out,
    // which leaves lengths 7 to 70, oldest first.
    ASSERT_EQ(editor.pending().size(), PromptTextEditor::kPendingLimit);
    EXPECT_EQ(editor.pending().last(), QString(70, 'x'));
    EXPECT_EQ(editor.pending().first(), QString(7, 'x'));
    // The owner catching up empties it.
    editor.setBoundText(QString(70, 'x'));
    EXPECT_TRUE(editor.pending().isEmpty());
}

TEST(PromptTextEditor, AnOutsideChangeIsOneUndoStepWithTheCaretKept) {
    PromptTextEditor editor("a cat");
    QSignalSpy edited(&editor, &PromptTextEditor::edited);
    QTextCursor c(editor.document());
    c.setPosition(2);
    editor.setTextCursor(c);
    // This text was never reported by the editor, so unlike a late echo it does replace the
    // content.
    editor.setBoundText("a dog on a sofa");
    EXPECT_EQ(editor.toPlainText(), "a dog on a sofa");
    // Position 2 still exists in the longer text, so the caret stays after "a ".
    EXPECT_EQ(editor.textCursor().position(), 2);
    EXPECT_EQ(edited.count(), 0);  // the owner's own text is not reported back
    editor.undo();
    EXPECT_EQ(editor.toPlainText(), "a cat");
    // The undo is the user's own edit, so this one is reported, and the owner goes back to "a cat"
    // as well.
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.last().at(0).toString(), "a cat");
    // A shorter text clamps the caret to its end.
    QTextCursor end(editor.document());
    end.setPosition(5);
    editor.setTextCursor(end);
    editor.setBoundText("ox");
    // The caret stood at 5 and "ox" has two characters, so it lands at 2.
    EXPECT_EQ(editor.textCursor().position(), 2);
    EXPECT_FALSE(editor.document()->isUndoAvailable() && editor.toPlainText() != "ox");
}

TEST(PromptTextEditor, AnInputMethodCompositionIsNeverReplaced) {
    PromptTextEditor editor("sky");
    editor.show();
    editor.setFocus();
    QSignalSpy edited(&editor, &PromptTextEditor::edited);
    editor.moveCursor(QTextCursor::End);
    QInputMethodEvent compose(QStringLiteral("\u304b"), {});  // "ka" being composed
    QApplication::sendEvent(&editor, &compose);
    ASSERT_TRUE(editor.isComposing());
    // Replacing the document now would throw away the half-composed character, so the owner's text
    // has to be refused.
    editor.setBoundText("restored from a file");
    EXPECT_EQ(editor.toPlainText(), "sky");  // the preedit is not in the document yet
    EXPECT_TRUE(editor.isComposing());
    // Qt keeps the preedit in the layout of the caret's block, apart from the document's text, so
    // it has to be read from there.
    EXPECT_EQ(editor.textCursor().block().layout()->preeditAreaText(), QStringLiteral("\u304b"));
    QApplication::processEvents();
    // The owner takes the editor's text back.
    ASSERT_GE(edited.count(), 1);
    EXPECT_EQ(edited.last().at(0).toString(), "sky");
    // Committing the composition reports the new text.
    QInputMethodEvent commit;
    // A commit string with an empty preedit both ends the composition and inserts the character.
    commit.setCommitString(QStringLiteral("\u304b"));
    QApplication::sendEvent(&editor, &commit);
    EXPECT_FALSE(editor.isComposing());
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("sky\u304b"));
    EXPECT_EQ(edited.last().at(0).toString(), QStringLiteral("sky\u304b"));
}

TEST(PromptField, ASnippetGoesInAtTheCaretAndTheCaretFollowsIt) {
    ShownField f("a cat on a sofa");
    f.placeCaret(5, 5);  // after "a cat"
    f.field->snippetButton()->click();
    // The click has to save the range, because focus can leave the editor once the library is
    // open.
    ASSERT_TRUE(f.field->caretTracker().savedRange());
    f.field->insertSnippet("wearing a hat", false);
    // Inside the text the snippet goes in exactly as given; no space or comma is added around it.
    EXPECT_EQ(f.editor()->toPlainText(), "a catwearing a hat on a sofa");
    EXPECT_EQ(f.bound, "a catwearing a hat on a sofa");
    // The caret was at 5 and the snippet has 13 characters, so it ends at 18.
    EXPECT_EQ(f.editor()->textCursor().position(), 18);
    EXPECT_TRUE(f.editor()->hasFocus());
    // One undo step takes the snippet out again.
    f.editor()->undo();
    EXPECT_EQ(f.editor()->toPlainText(), "a cat on a sofa");
    EXPECT_EQ(f.bound, "a cat on a sofa");
}

TEST(PromptField, AltReplacesTheSelectionAndAPlainClickFollowsIt) {
    ShownField f("a big red cat");
    f.placeCaret(2, 9);  // "big red"
    f.field->snippetButton()->click();
    // True stands for Alt held: the saved range 2 to 9 is replaced, not just used as a position.
    f.field->insertSnippet("small", true);
    EXPECT_EQ(f.editor()->toPlainText(), "a small cat");
    // The range began at 2 and "small" has five characters, so the caret ends at 7.
    EXPECT_EQ(f.editor()->textCursor().position(), 7);

    f.placeCaret(2, 7);  // "small"
    f.field->snippetButton()->click();
    // Without Alt the selection survives and the snippet goes in at its end, position 7.
    f.field->insertSnippet(", fluffy", false);
    EXPECT_EQ(f.editor()->toPlainText(), "a small, fluffy cat");
}

TEST(PromptField, CaretCountsCharactersAcrossEmoji) {
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    ShownField f(family + " cat");
    // QString::size() and QTextCursor both count UTF-16 units, so this puts the caret right after
    // the emoji, although it shows as a single character.
    f.placeCaret(static_cast<int>(family.size()), static_cast<int>(family.size()));
    f.field->snippetButton()->click();
    f.field->insertSnippet("X", false);
    EXPECT_EQ(f.editor()->toPlainText(), family + "X cat");
    // Only "X" was added, so the caret moves by one unit. A count of visible characters would give
    // a smaller number and land inside the emoji.
    EXPECT_EQ(f.editor()->textCursor().position(), family.size() + 1);
}

TEST(PromptField, WithoutFocusTheSnippetIsAppendedThroughTheBinding) {
    ShownField f("a cat");
    f.field->snippetButton()->setFocus();  // the editor is not focused when the library opens
    f.field->snippetButton()->click();
    EXPECT_FALSE(f.field->caretTracker().savedRange());
    // With no saved range the tracker refuses the write and leaves the text alone; insertSnippet
    // then takes the appending path, which puts ", " before the snippet.
    EXPECT_FALSE(f.field->caretTracker().replaceText("a cat", "x", 0));
    f.field->insertSnippet("in the rain", false);
    EXPECT_EQ(f.editor()->toPlainText(), "a cat, in the rain");
    EXPECT_EQ(f.bound, "a cat, in the rain");
}

TEST(PromptField, AnEditAfterTheCaptureMakesTheWriteFallBack) {
    ShownField f("a cat");
    f.placeCaret(5, 5);
    f.field->snippetButton()->click();
    // The first argument is the text the caller believes is in the editor. It differs from "a
    // cat", so the saved range may no longer fit and nothing is written.
    EXPECT_FALSE(f.field->caretTracker().replaceText("something else", "x", 0));
    EXPECT_EQ(f.editor()->toPlainText(), "a cat");
    // A caret past the end of the new text lands at its end.
    EXPECT_TRUE(f.field->caretTracker().replaceText("a cat", "a dog", 99));
    EXPECT_EQ(f.editor()->textCursor().position(), 5);
}

TEST(PromptField, TheBuiltInLibraryListsTheCategorysSnippets) {
    ShownField f("a cat");
    std::optional<std::string> askedFor;
    int opened = 0;
    f.field->setSnippetProvider([&](const std::optional<std::string>& category) {
        askedFor = category;
        return std::vector<PromptSnippet>{{"Golden hour", "golden hour light"}, {"Film", "35mm film grain"}};
    });
    f.field->setLibraryOpenedRecorder([&] { ++opened; });
    QSignalSpy requested(f.field, &PromptFieldView::snippetLibraryRequested);
    f.placeCaret(5, 5);
    f.field->snippetButton()->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(requested.count(), 1);
    // The field's parameter has the id "prompt" and no role, so the category comes from the id.
    EXPECT_EQ(askedFor, "positive");
    ASSERT_TRUE(f.field->snippetPopover());
    auto buttons = f.field->snippetPopover()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    // Taken before the click below, which closes the popover.
    test::saveScreenshots(*f.field->snippetPopover(), "snippet-popover", test::fitted());
    buttons[0]->click();
    EXPECT_EQ(f.editor()->toPlainText(), "a cat, golden hour light");
    EXPECT_FALSE(f.field->isLibraryVisible());
    // Pressing the button while the library shows only closes it.
    f.field->snippetButton()->click();
    f.field->snippetButton()->click();
    // Only the first of the two clicks opened the library, so the count goes from 1 to 2 and not
    // to 3.
    EXPECT_EQ(opened, 2);
    EXPECT_FALSE(f.field->isLibraryVisible());
}

TEST(PromptField, UndoAfterTypingRevertsAndTheOwnerFollows) {
    ShownField f("a cat");
    f.editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(f.editor(), " asleep");
    EXPECT_EQ(f.bound, "a cat asleep");
    // Letters typed in a row merge into one undo step, so a single Ctrl+Z removes all of "
    // asleep".
    QTest::keyClick(f.editor(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(f.editor()->toPlainText(), "a cat");
    EXPECT_EQ(f.bound, "a cat");
    QTest::keyClick(f.editor(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.bound, "a cat asleep");
}

TEST(PromptField, SnippetCategoryFromRoleThenId) {
    // The id "x" says nothing about a category, so the answer can only come from the role.
    EXPECT_EQ(snippetCategory(promptParameter("x", PromptRole::negativePrompt)), "negative");
    // The id also contains "prompt", so the negative test has to win over it; letter case does not
    // matter.
    EXPECT_EQ(snippetCategory(promptParameter("NegativePrompt")), "negative");
    EXPECT_EQ(snippetCategory(promptParameter("my_prompt")), "positive");
    // Neither a role nor a known word in the id gives no category at all, not a default one.
    EXPECT_EQ(snippetCategory(promptParameter("caption")), std::nullopt);
}

TEST(PromptField, GrowsLineByLineFromSixtyPoints) {
    QWidget window;
    auto* field = new PromptFieldView(promptParameter(), "", QStringLiteral("Enter a prompt."), &window);
    window.resize(300, 400);
    // The width is fixed because lines wrap to it, and the height leaves room for the field to
    // grow.
    field->setGeometry(0, 0, 300, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(field->editingAreaHeight(), PromptFieldView::kMinimumHeight);
    field->setText("one\ntwo\nthree\nfour\nfive\nsix");
    const int six = field->editingAreaHeight();
    EXPECT_GT(six, PromptFieldView::kMinimumHeight);
    field->setText("one\ntwo\nthree\nfour\nfive\nsix\nseven");
    // Compared with the six-line height and not with a number of pixels, since line height depends
    // on the font.
    EXPECT_GT(field->editingAreaHeight(), six);
    // The validation message is on the label.
    EXPECT_TRUE(field->label()->errorIcon());
    window.hide();
    // Taken out of the window so that it can be captured alone. The window no longer owns it,
    // hence the delete at the end.
    field->setParent(nullptr);
    field->setText("a cinematic photo of a red fox in the snow, golden hour, shallow depth of field\nnegative space");
    test::saveScreenshots(*field, "prompt-field", test::fitted(320));
    delete field;
}

}  // namespace
}  // namespace vardel
