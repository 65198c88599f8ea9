#pragma once

// The prompt library popover of a prompt field: the snippets of the field's category with a
// search, a click that inserts a snippet at the caret (Alt-click replaces the selection, or the
// whole prompt), a row menu with Edit and Delete (undoable on the window's stack), "+" for a new
// snippet and "Save Current Prompt". The rows are one list view over the snippets.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QStandardItemModel;
class QUndoStack;

namespace vardel {

class PromptLibraryPopoverViewModel;
class PromptSnippetEntity;
struct PromptEditorRequest;

class PromptLibraryPopoverView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        // The prompt as it is now.
        std::function<QString()> text;
        // Puts the body into the prompt; replacing: the Alt-click form.
        std::function<void(const QString& body, bool replacing)> insert;
        std::function<void()> dismiss;
        std::function<void(const PromptEditorRequest&)> edit;
    };

    PromptLibraryPopoverView(PromptLibraryPopoverViewModel& model, std::optional<std::string> category, Actions actions,
                             QUndoStack* undoStack, QWidget* parent = nullptr);

    void refresh();
    // A row's click; replacing when Alt was held.
    void insertRow(int row, bool replacing);
    void deleteRow(int row);

    QLineEdit* searchField() const { return search_; }
    QListView* list() const { return list_; }
    QWidget* emptyState() const { return empty_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QPushButton* saveCurrentButton() const { return saveCurrent_; }

private:
    PromptLibraryPopoverViewModel& model_;
    Actions actions_;
    QUndoStack* undoStack_;
    QLineEdit* search_ = nullptr;
    QLabel* hint_ = nullptr;
    QListView* list_ = nullptr;
    QStandardItemModel* rows_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDescription_ = nullptr;
    QPushButton* saveCurrent_ = nullptr;
};

// The sheet that names a new snippet, edits one, or saves the current prompt as one.
class PromptSnippetEditView : public QWidget {
    Q_OBJECT
public:
    PromptSnippetEditView(bool editing, QString title, QString body,
                          std::function<void(const QString& title, const QString& body)> onSave,
                          std::function<void()> onCancel, QWidget* parent = nullptr);

    QLabel* heading() const { return heading_; }
    QLineEdit* titleField() const { return title_; }
    QPlainTextEdit* bodyField() const { return body_; }
    QPushButton* saveButton() const { return save_; }
    void setBody(const QString& body);
    void save();

private:
    void update();
    QLabel* heading_;
    QLineEdit* title_;
    QPlainTextEdit* body_;
    QPushButton* save_;
    std::function<void(const QString&, const QString&)> onSave_;
};

}  // namespace vardel
