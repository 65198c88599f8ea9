#pragma once

// The plain-text editor of a prompt and the tracker of its caret.
//
// PromptTextEditor shows the prompt its owner binds to it and keeps the two in step both ways.
// Every keystroke goes to the owner at once (edited()); a text the owner sets from outside
// replaces the content as one undo step with the caret kept (clamped to the new end). A bound
// text the editor itself reported earlier is never written back (an owner that lags behind the
// typing cannot undo newer keystrokes), and neither is any text while an input method is composing:
// on the next pass of the event loop the owner is told the editor's text instead.
//
// PromptCaretTracker remembers where the caret was when the snippet library opened (only while the
// editor had the keyboard focus) and later writes the prompt with the snippet into the editor as
// one ordinary undoable edit, with the caret after the snippet.

#include <QPlainTextEdit>
#include <QPointer>
#include <QStringList>

#include <optional>

namespace vardel {

class PromptTextEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit PromptTextEditor(const QString& text = {}, QWidget* parent = nullptr);

    // The owner's value; applied as described above.
    void setBoundText(const QString& text);
    const QString& boundText() const { return bound_; }
    // Whether an input method is composing (preedit text shown, not yet in the document).
    bool isComposing() const { return composing_; }
    // The texts this editor reported since the owner and the editor last agreed (at most 64).
    const QStringList& pending() const { return pending_; }

    static constexpr int kPendingLimit = 64;
    static constexpr int kVerticalInset = 6;
    static constexpr int kHorizontalInset = 2;

Q_SIGNALS:
    // The user changed the text (typing, paste, undo, a snippet): the owner stores it.
    void edited(const QString& text);

protected:
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    void reportChange();
    void remember(const QString& text);

    QString bound_;
    QStringList pending_;
    bool composing_ = false;
    bool applying_ = false;
    bool reconcileQueued_ = false;
};

class PromptCaretTracker {
public:
    explicit PromptCaretTracker(PromptTextEditor* editor) : field_(editor) {}

    // Forgets the last capture; then, when the editor has the keyboard focus, remembers it with
    // its selection (UTF-16 offsets).
    void captureCaret();
    // The editor's text when it differs from the given one; none otherwise.
    std::optional<QString> liveText(const QString& differingFrom) const;
    // Writes newText into the captured editor when it still shows expected, with the caret at
    // caretOffset characters (clamped); false when it did nothing (the caller stores the text).
    bool replaceText(const QString& expected, const QString& newText, int caretOffset);

    PromptTextEditor* textView() const { return textView_.data(); }
    // The selection (start, end) in UTF-16 units of the last capture or after the last write.
    std::optional<std::pair<int, int>> savedRange() const { return savedRange_; }
    // The same in characters (grapheme clusters) of the editor's text.
    std::optional<std::pair<int, int>> savedCharacterRange() const;

private:
    QPointer<PromptTextEditor> field_;
    QPointer<PromptTextEditor> textView_;
    std::optional<std::pair<int, int>> savedRange_;
};

}  // namespace vardel
