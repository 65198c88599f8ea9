#pragma once

// The form row of a prompt: the label with a "Snippets" button, and a plain-text editor that
// grows line by line with the prompt (at least 60 points high). Opening the snippet library
// remembers the caret, so that a chosen snippet lands at the cursor, after the selection, or in
// place of the selection when Alt is held, as one undoable edit of the same editor.
//
// The snippet library itself is the host's: the field asks for it with snippetLibraryRequested()
// and takes the chosen snippet through insertSnippet(). A host that has no library of its own can
// hand the field a list of snippets instead, which it then offers in a small popover.

#include "Vardel/generation/workflow_template.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QToolButton;

namespace vardel {

class FieldLabel;
class InputSurfaceFrame;
class Popover;
class PromptCaretTracker;
class PromptTextEditor;

struct PromptSnippet {
    QString title;
    QString body;
};

// "negative", "positive" or none: from the role, else from the id (any case): "negative"
// before "prompt".
std::optional<std::string> snippetCategory(const TemplateParameter& parameter);

class PromptFieldView : public QWidget {
    Q_OBJECT
public:
    PromptFieldView(TemplateParameter parameter, const QString& text, std::optional<QString> validationError,
                    QWidget* parent = nullptr);
    ~PromptFieldView() override;

    const TemplateParameter& parameter() const { return parameter_; }
    // The bound text: set by the owner; reported by textEdited() when the user changes it.
    void setText(const QString& text);
    QString text() const;
    void setValidationError(std::optional<QString> error);

    // Puts a snippet into the prompt at the caret captured when the library opened (at the end
    // when none was captured); replacing takes the selection's place (the whole prompt without a
    // selection). Closes the built-in popover.
    void insertSnippet(const QString& body, bool replacing);

    // The snippets the built-in popover offers for a category; without a provider the button only
    // asks the host (snippetLibraryRequested).
    using SnippetProvider = std::function<std::vector<PromptSnippet>(const std::optional<std::string>& category)>;
    void setSnippetProvider(SnippetProvider provider);
    // Called once each time the library is opened (the host counts the feature's use).
    void setLibraryOpenedRecorder(std::function<void()> recorder);

    PromptTextEditor* editor() const { return editor_; }
    PromptCaretTracker& caretTracker() const { return *caret_; }
    QToolButton* snippetButton() const { return snippets_; }
    FieldLabel* label() const { return label_; }
    Popover* snippetPopover() const { return popover_; }
    bool isLibraryVisible() const { return libraryVisible_; }
    // The editing area's height for its text (at least kMinimumHeight).
    int editingAreaHeight() const;

    static constexpr int kMinimumHeight = 60;

Q_SIGNALS:
    void textEdited(const QString& text);
    // The snippet button asked for the library (the caret is captured already); anchor is the button.
    void snippetLibraryRequested(QWidget* anchor, const std::optional<std::string>& category);
    void snippetLibraryClosed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void toggleLibrary();
    void showBuiltInLibrary();
    void updateHeight();

    TemplateParameter parameter_;
    FieldLabel* label_;
    QToolButton* snippets_;
    PromptTextEditor* editor_;
    InputSurfaceFrame* surface_;
    std::unique_ptr<PromptCaretTracker> caret_;
    SnippetProvider provider_;
    std::function<void()> recorder_;
    Popover* popover_ = nullptr;
    bool libraryVisible_ = false;
};

}  // namespace vardel
