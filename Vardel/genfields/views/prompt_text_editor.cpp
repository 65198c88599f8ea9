/*
 * Keeps a prompt editor and its owner's value in step, and writes snippets at a remembered caret.
 * User edits pass through reportChange(), which logs each text in pending_ before emitting it;
 * setBoundText() consults that log to tell a late echo from a new value. applying_ silences
 * reports during the owner's own writes, whereas the tracker's replaceText() leaves it off so that
 * a snippet is reported like typing.
 */
#include "Vardel/genfields/views/prompt_text_editor.h"

#include "Vardel/genfields/snippet_insertion.h"

#include <QInputMethodEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace vardel {

PromptTextEditor::PromptTextEditor(const QString& text, QWidget* parent) : QPlainTextEdit(parent), bound_(text) {
    setUndoRedoEnabled(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The field grows with its text (its owner sets the height), so it never scrolls itself.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // What the user types stays as typed.
    setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // With no document margin, the text height plus the viewport insets below is what the owner
    // has to allow for when it sizes the editor.
    document()->setDocumentMargin(0);
    setViewportMargins(kHorizontalInset, kVerticalInset, kHorizontalInset, kVerticalInset);
    setPlainText(text);
    // The first text is no step to undo.
    document()->clearUndoRedoStacks();
    // Connected after the first text is set, so construction reports nothing.
    connect(this, &QPlainTextEdit::textChanged, this, &PromptTextEditor::reportChange);
}

// The oldest entry goes first: a 65th text pushes out the first, which is then no longer
// recognised as an echo.
void PromptTextEditor::remember(const QString& text) {
    pending_.append(text);
    while (pending_.size() > kPendingLimit) pending_.removeFirst();
}

void PromptTextEditor::reportChange() {
    if (applying_) return;
    const QString text = toPlainText();
    remember(text);
    // bound_ is updated before the signal, because the owner may call setBoundText() from inside
    // its handler. An unchanged text, as after a pure format change, is not sent.
    if (bound_ != text) {
        bound_ = text;
        emit edited(text);
    }
}

void PromptTextEditor::inputMethodEvent(QInputMethodEvent* event) {
    QPlainTextEdit::inputMethodEvent(event);
    // Set after the base class has handled the event, so a commit is still reported under the
    // previous composing state.
    composing_ = !event->preeditString().isEmpty();
}

void PromptTextEditor::setBoundText(const QString& text) {
    bound_ = text;
    const QString shown = toPlainText();
    // Both sides agree, so earlier reports no longer need to be recognised.
    if (shown == text) {
        pending_.clear();
        return;
    }
    // Say the user typed "ca" then "cat" and the owner now sends "ca". It is in pending_, so the
    // editor keeps "cat" and the queued pass emits "cat" again. Several late texts share one
    // queued pass, and if the owner has caught up by then nothing is sent.
    if (pending_.contains(text) || composing_) {
        // Leave the editor alone; the owner follows the editor once this pass is over.
        if (reconcileQueued_) return;
        reconcileQueued_ = true;
        QTimer::singleShot(0, this, [guard = QPointer<PromptTextEditor>(this)] {
            if (!guard) return;
            guard->reconcileQueued_ = false;
            const QString current = guard->toPlainText();
            if (guard->bound_ != current) {
                guard->bound_ = current;
                emit guard->edited(current);
            }
        });
        return;
    }
    pending_.clear();
    QTextCursor old = textCursor();
    const int anchor = old.anchor(), position = old.position();
    const int start = std::min(anchor, position), length = std::abs(position - anchor);
    // The change signal fires while the edit block ends, so the flag must stay set until after
    // that.
    applying_ = true;
    QTextCursor cursor(document());
    // Replacing through a cursor keeps the undo history, which setPlainText() would discard; the
    // block joins removal and insertion into one step.
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
    applying_ = false;
    const int textLength = static_cast<int>(text.size());
    // A selection from 8 to 12 in a new text of length 10 keeps start 8 and shrinks to length 2,
    // ending at 10.
    const int newStart = std::min(start, textLength);
    const int newLength = std::min(length, textLength - newStart);
    QTextCursor restored(document());
    restored.setPosition(newStart);
    restored.setPosition(newStart + newLength, QTextCursor::KeepAnchor);
    setTextCursor(restored);
}

// Clearing first means an opening without focus leaves no old caret behind; replaceText() then
// returns false and the caller stores the text itself.
void PromptCaretTracker::captureCaret() {
    textView_.clear();
    savedRange_.reset();
    if (!field_ || !field_->hasFocus()) return;
    textView_ = field_;
    const QTextCursor cursor = field_->textCursor();
    savedRange_ = std::make_pair(cursor.selectionStart(), cursor.selectionEnd());
}

std::optional<QString> PromptCaretTracker::liveText(const QString& differingFrom) const {
    if (!field_) return std::nullopt;
    const QString text = field_->toPlainText();
    if (text == differingFrom) return std::nullopt;
    return text;
}

// Converts against the text as it is now. In "a😀b" the UTF-16 offset 3 is character 2, since the
// emoji takes two units.
std::optional<std::pair<int, int>> PromptCaretTracker::savedCharacterRange() const {
    if (!savedRange_ || !textView_) return std::nullopt;
    const QString text = textView_->toPlainText();
    return std::make_pair(characterIndex(text, savedRange_->first), characterIndex(text, savedRange_->second));
}

bool PromptCaretTracker::replaceText(const QString& expected, const QString& newText, int caretOffset) {
    PromptTextEditor* editor = textView_.data();
    if (!editor) return false;
    // newText was built from expected, so writing it over a different text would lose whatever
    // changed in between.
    if (editor->toPlainText() != expected) return false;
    const int caret = utf16Offset(newText, std::clamp(caretOffset, 0, characterCount(newText)));
    // Through the editor's own editing path: one undo step, reported like typing.
    QTextCursor cursor(editor->document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(newText);
    // edited() goes out here, before the caret is placed below.
    cursor.endEditBlock();
    QTextCursor placed(editor->document());
    // characterCount() includes the closing paragraph separator, so one less is the last valid
    // position.
    placed.setPosition(std::min(caret, static_cast<int>(editor->document()->characterCount() - 1)));
    editor->setTextCursor(placed);
    editor->ensureCursorVisible();
    // The caret after the snippet becomes the saved range, so another insertion without a new
    // capture follows this one.
    savedRange_ = std::make_pair(placed.position(), placed.position());
    editor->setFocus(Qt::OtherFocusReason);
    return true;
}

}  // namespace vardel

#include "moc_prompt_text_editor.cpp"
