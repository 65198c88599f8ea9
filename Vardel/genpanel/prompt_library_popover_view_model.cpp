/*
 * Keeps the popover's snippet list in step with the prompt library by querying the service again
 * after a change of search or a deletion, rather than editing the list in place. A deletion is
 * carried out first and only then pushed as an undo command, which holds a snapshot of the
 * snippet's values instead of the deleted object. Undo and redo work through the service and then
 * reload the model if it still exists.
 */
#include "Vardel/genpanel/prompt_library_popover_view_model.h"

#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/support/text_folding.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QUndoCommand>
#include <QUndoStack>

#include <limits>

namespace vardel {

namespace {

constexpr std::string_view saveLabel = "Core Data";

// The deletion of one snippet. The first redo is the deletion already made; later ones delete the
// snippet again, found by id, and take a fresh snapshot of it so the next undo brings back what was
// there then.
class DeleteSnippetCommand : public QUndoCommand {
public:
    DeleteSnippetCommand(PromptLibraryService& service, PromptLibraryService::SnippetSnapshot snapshot,
                         PromptLibraryPopoverViewModel* model)
        : QUndoCommand(QString::fromUtf8(PromptLibraryPopoverViewModel::deleteActionName)),
          service_(service), snapshot_(std::move(snapshot)), model_(model) {}

    void undo() override {
        Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
        service_.restore(snapshot_);
        if (model_) model_->reload();
    }

    void redo() override {
        Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
        // QUndoStack::push calls redo at once, when deleteSnippet has already deleted and saved.
        // Without this flag the push would run the deletion a second time.
        if (first_) {
            first_ = false;
            return;
        }
        ObjectContext& context = service_.context();
        auto snippet = context.fetchFirst<PromptSnippetEntity>(
            Predicate::compare("id", CompareOp::equal, uuidBlob(snapshot_.id)));
        // If the snippet is already gone, the step changes nothing and keeps its older snapshot,
        // which a later undo then restores.
        if (!snippet) return;
        // Must come before deleteObject, while the entity still holds its values.
        snapshot_ = PromptLibraryService::SnippetSnapshot::of(*snippet);
        context.deleteObject(snippet);
        saveIfChanged(context, saveLabel);
        if (model_) model_->reload();
    }

private:
    PromptLibraryService& service_;
    PromptLibraryService::SnippetSnapshot snapshot_;
    // The undo stack can outlive the popover's model. The pointer is then null, and undo and redo
    // still change the library but skip the reload.
    QPointer<PromptLibraryPopoverViewModel> model_;
    bool first_ = true;
};

bool isSpaceOrTab(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

}  // namespace

std::string PromptEditorRequest::id() const {
    switch (kind) {
    case Kind::edit:
        // An edit request without a snippet gives the bare "edit-".
        return "edit-" + (snippet ? snippet->id().toString(QUuid::WithoutBraces).toUpper().toStdString() : std::string());
    case Kind::new_:
        return "new";
    case Kind::saveCurrent:
        return "saveCurrent";
    }
    return "new";
}

PromptLibraryPopoverViewModel::PromptLibraryPopoverViewModel(PromptLibraryService& service, QObject* parent)
    : QObject(parent), service_(&service) {}

void PromptLibraryPopoverViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    emit searchTextChanged();
    reload();
}

void PromptLibraryPopoverViewModel::appear(std::optional<std::string> category) {
    category_ = std::move(category);
    // The text is cleared directly rather than through setSearchText, which would reload here and
    // then again below. The signal is sent only if there was text to clear.
    if (!searchText_.isEmpty()) {
        searchText_.clear();
        emit searchTextChanged();
    }
    reload();
}

void PromptLibraryPopoverViewModel::reload() {
    if (!searchText_.isEmpty())
        snippets_ = service_->search(searchText_.toStdString(), category_);
    else
        snippets_ = service_->snippets(category_);
    emit snippetsChanged();
}

void PromptLibraryPopoverViewModel::recordUse(const std::shared_ptr<PromptSnippetEntity>& snippet) {
    if (!snippet) return;
    const std::int32_t count = snippet->usageCount();
    // At the maximum the count stays put, since adding one would overflow a signed integer; the
    // update date still moves.
    if (count < std::numeric_limits<std::int32_t>::max()) snippet->setUsageCount(count + 1);
    snippet->setUpdatedAt(QDateTime::currentDateTimeUtc());
    // No reload follows, so the list on show stays as it is until the next one.
    saveIfChanged(service_->context(), saveLabel);
}

void PromptLibraryPopoverViewModel::deleteSnippet(const std::shared_ptr<PromptSnippetEntity>& snippet,
                                                  QUndoStack* undoStack) {
    if (!snippet) return;
    // Taken before the deletion, as the undo step needs the values the entity has now.
    PromptLibraryService::SnippetSnapshot snapshot = PromptLibraryService::SnippetSnapshot::of(*snippet);
    service_->context().deleteObject(snippet);
    saveIfChanged(service_->context(), saveLabel);
    reload();
    // The stack takes ownership of the command. Without a stack no snapshot is kept and the
    // deletion cannot be undone.
    if (undoStack) undoStack->push(new DeleteSnippetCommand(*service_, std::move(snapshot), this));
}

bool snippetCanBeSaved(const QString& title, const QString& body) {
    return !cleanedSnippetTitle(title).isEmpty() && !cleanedSnippetBody(body).isEmpty();
}

QString cleanedSnippetTitle(const QString& title) {
    // Only the ends are trimmed: two spaces, "a b" and a tab give start 2 and end 5, hence "a b".
    // For a blank title start reaches end, the second loop does not run, and the result is empty.
    qsizetype start = 0, end = title.size();
    while (start < end && isSpaceOrTab(title[start])) ++start;
    while (end > start && isSpaceOrTab(title[end - 1])) --end;
    return title.mid(start, end - start);
}

QString cleanedSnippetBody(const QString& body) {
    return QString::fromStdString(trimmedWhitespace(body.toStdString()));
}

}  // namespace vardel

#include "moc_prompt_library_popover_view_model.cpp"
