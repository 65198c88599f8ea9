#pragma once

// The state behind a prompt field's snippet popover: the snippets of the field's category, the
// search text, counting a snippet's use, and deleting a snippet with undo and redo on the window's
// undo stack. Lives on the GUI thread as long as its prompt field; works on the prompt library's
// main context.

#include "Vardel/library/prompt_library_service.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QUndoStack;

namespace vardel {

class PromptSnippetEntity;

// Which editor the host opens.
struct PromptEditorRequest {
    enum class Kind { edit, new_, saveCurrent };
    Kind kind = Kind::new_;
    std::shared_ptr<PromptSnippetEntity> snippet;  // edit

    static PromptEditorRequest edit(std::shared_ptr<PromptSnippetEntity> snippet) {
        return {Kind::edit, std::move(snippet)};
    }
    static PromptEditorRequest newSnippet() { return {Kind::new_, nullptr}; }
    static PromptEditorRequest saveCurrent() { return {Kind::saveCurrent, nullptr}; }
    // "edit-" and the snippet's id, "new" or "saveCurrent": two requests for one snippet are one.
    std::string id() const;
};

class PromptLibraryPopoverViewModel : public QObject {
    Q_OBJECT
public:
    static constexpr const char* deleteActionName = "Delete Snippet";

    // service is not owned and must outlive the model and the undo steps it registers.
    explicit PromptLibraryPopoverViewModel(PromptLibraryService& service, QObject* parent = nullptr);

    PromptLibraryService& service() const { return *service_; }
    const std::vector<std::shared_ptr<PromptSnippetEntity>>& snippets() const { return snippets_; }
    const QString& searchText() const { return searchText_; }
    // Every change reloads at once; a text of spaces is a search too.
    void setSearchText(const QString& text);
    const std::optional<std::string>& category() const { return category_; }
    void setCategory(std::optional<std::string> category) { category_ = std::move(category); }

    // What the popover does when it opens: the host's category, an empty search, a fresh list.
    void appear(std::optional<std::string> category);
    void reload();

    // One more use (saturating at the counter's maximum) and now as the update date, saved.
    void recordUse(const std::shared_ptr<PromptSnippetEntity>& snippet);

    // Deletes the snippet and saves; with an undo stack the deletion becomes the step "Delete
    // Snippet", whose undo puts the snippet back with its id, dates and usage count.
    void deleteSnippet(const std::shared_ptr<PromptSnippetEntity>& snippet, QUndoStack* undoStack);

signals:
    void snippetsChanged();
    void searchTextChanged();

private:
    PromptLibraryService* service_;
    std::vector<std::shared_ptr<PromptSnippetEntity>> snippets_;
    QString searchText_;
    std::optional<std::string> category_;
};

// The snippet editor's rules: "Save" needs a title that is not blank after trimming spaces and tabs
// and a body that is not blank after trimming white space and line breaks; what is saved is so trimmed.
bool snippetCanBeSaved(const QString& title, const QString& body);
QString cleanedSnippetTitle(const QString& title);
QString cleanedSnippetBody(const QString& body);

}  // namespace vardel
