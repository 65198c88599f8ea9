/*
 * Carries out a window's collection commands through CollectionService and answers collection
 * lookups from a small cache. A command writes first, and once the write has taken effect it
 * records an undo step, except for a rename, which records none. The undo steps call back into
 * addMembers(), removeMembers(), deleteForUndo() and restoreForUndo(), which write in the same way
 * but push nothing, so undo and redo don't add to the stack. Cached answers are dropped after a
 * write and again when the store reports a save that touches collections. Without a window or an
 * undo stack, the parts that need them are skipped.
 */
#include "Vardel/window/collections_model.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QMimeData>
#include <QUndoCommand>
#include <QUndoStack>

namespace vardel {

namespace {

const QString addName = QStringLiteral("Add to Collection");
const QString removeName = QStringLiteral("Remove from Collection");
const QString newName = QStringLiteral("New Collection");
const QString deleteName = QStringLiteral("Delete Collection");

QString quoted(const QString& name) { return QStringLiteral("\u201c") + name + QStringLiteral("\u201d"); }

// One undo step of the collections model. The change is made before the step is pushed, so the
// stack's first redo() does nothing; afterwards undo and redo alternate without limit.
class CollectionStep : public QUndoCommand {
public:
    CollectionStep(CollectionsModel& model, const QString& name) : model_(&model) { setText(name); }

    void undo() override {
        if (model_) stepBack(*model_);
    }
    void redo() override {
        if (pushed_) {
            pushed_ = false;
            return;
        }
        if (model_) stepForward(*model_);
    }

protected:
    virtual void stepBack(CollectionsModel& model) = 0;
    virtual void stepForward(CollectionsModel& model) = 0;

private:
    // Becomes null when the model is destroyed, so a step that outlives it on the stack does
    // nothing instead of reaching a dead object.
    QPointer<CollectionsModel> model_;
    bool pushed_ = true;
};

// "Add to Collection" and "Remove from Collection": the ids each direction changed are the ids the
// other direction works on.
class MembershipStep : public CollectionStep {
public:
    // The ids must be those that really changed, not those asked for: undoing an add would
    // otherwise also take out items that were members before it.
    MembershipStep(CollectionsModel& model, bool added, QUuid collectionID, std::vector<QUuid> ids)
        : CollectionStep(model, added ? addName : removeName), added_(added), collectionID_(collectionID),
          ids_(std::move(ids)) {}

protected:
    void stepBack(CollectionsModel& model) override { apply(model, !added_); }
    void stepForward(CollectionsModel& model) override { apply(model, added_); }

private:
    // Suppose the step added A and B. If undo then reports only B as removed, because A had left
    // the collection meanwhile, ids_ becomes B and a following redo adds B alone.
    void apply(CollectionsModel& model, bool add) {
        const auto changed = add ? model.addMembers(collectionID_, ids_) : model.removeMembers(collectionID_, ids_);
        // With nothing changed, for example because the collection doesn't exist now, ids_ is
        // kept. Storing the empty result would leave the step with no work in later passes.
        if (changed.empty()) return;
        model.showLibrarySection();
        ids_ = changed;
    }

    bool added_;
    // An id and not an entity pointer: the collection may be deleted and restored between two
    // passes, so it is looked up anew in each one.
    QUuid collectionID_;
    std::vector<QUuid> ids_;
};

// "New Collection" (undo deletes, redo restores) and "Delete Collection" (undo restores, redo deletes).
class ExistenceStep : public CollectionStep {
public:
    ExistenceStep(CollectionsModel& model, bool created, CollectionService::Snapshot snapshot)
        : CollectionStep(model, created ? newName : deleteName), created_(created), snapshot_(std::move(snapshot)) {}

protected:
    void stepBack(CollectionsModel& model) override { apply(model, !created_); }
    void stepForward(CollectionsModel& model) override { apply(model, created_); }

private:
    // Both kinds of step share this code. Undoing a creation and redoing a deletion arrive with
    // create false, the other two directions with create true.
    void apply(CollectionsModel& model, bool create) {
        if (create) {
            if (model.restoreForUndo(snapshot_)) model.showLibrarySection();
            return;
        }
        // The collection as it is now, so that what was added to it since comes back with it.
        if (auto current = model.lookups().collection(snapshot_.id))
            if (auto snapshot = CollectionService::Snapshot::of(*current)) snapshot_ = *snapshot;
        // Must follow the snapshot above, as the contents can't be read once the collection is
        // gone. A collection created with 2 items that has since grown to 5 is thus restored with
        // 5. If no collection was found, the earlier snapshot stays.
        model.deleteForUndo(snapshot_.id);
    }

    bool created_;
    CollectionService::Snapshot snapshot_;
};

}  // namespace

namespace collection_texts {

// A count of 1 gives "Added 1 item to" and the name, while 0 and 2 both give "items". The name
// goes in with the last arg() call, so a "%1" inside it stays plain text.
QString added(int count, const QString& name) {
    return QStringLiteral("Added %1 %2 to %3")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("item") : QStringLiteral("items"), quoted(name));
}

QString alreadyIn(int foundCount, const QString& name) {
    return (foundCount == 1 ? QStringLiteral("Already in ") : QStringLiteral("All already in ")) + quoted(name);
}

// Counts the items given, where alreadyIn() counts those found: this text is for the case in which
// none was found.
QString notInProject(int givenCount, const QString& name) {
    return (givenCount == 1 ? QStringLiteral("That item isn\u2019t in this project, so not added to ")
                            : QStringLiteral("Those items aren\u2019t in this project, so not added to ")) +
           quoted(name);
}

QString couldNotAdd(const QString& name) { return QStringLiteral("Couldn\u2019t add to ") + quoted(name); }

}  // namespace collection_texts

// Rename prompts differ by collection id, whatever name they carry. Create prompts all share one
// identity, even with different media ids.
QString CollectionPrompt::identity() const {
    if (const auto* r = std::get_if<Rename>(&value))
        return QStringLiteral("rename-") + r->id.toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("create");
}

// Lookups.

CollectionLookups::CollectionLookups(CollectionService& service, QObject* parent) : QObject(parent), service_(service) {
    // The cache is emptied before the signal goes out, so a slot that asks again at once gets a
    // new answer. Saves that don't concern collections leave both the cache and the listeners
    // alone.
    connect(&service.context().store().notifier(), &StoreNotifier::didSave, this, [this](const ChangeSet& changes) {
        if (!affectsCollections(changes)) return;
        invalidate();
        Q_EMIT invalidated();
    });
}

// Any inserted, updated or deleted collection counts. Media count when deleted, or when an update
// touched their "collections" key; an update of other keys or a plain insert of media doesn't.
bool CollectionLookups::affectsCollections(const ChangeSet& changes) {
    if (const auto c = changes.entities.find(std::string(CollectionEntity::entityName)); c != changes.entities.end())
        if (!c->second.inserted.empty() || !c->second.updated.empty() || !c->second.deleted.empty()) return true;
    const auto media = changes.entities.find(std::string(MediaEntity::entityName));
    if (media == changes.entities.end()) return false;
    if (!media->second.deleted.empty()) return true;
    for (const auto& [id, keys] : media->second.updated)
        for (const auto& key : keys)
            if (key == "collections") return true;
    return false;
}

// Emits nothing. Callers that need listeners told must signal it themselves, as the didSave
// handler does.
void CollectionLookups::invalidate() {
    list_.reset();
    single_.reset();
    holding_.reset();
}

std::vector<std::shared_ptr<CollectionEntity>> CollectionLookups::collections(const QUuid& projectID) {
    if (list_ && list_->first == projectID) return list_->second;
    list_.emplace(projectID, service_.collections(projectID));
    // holding_ is keyed by media ids without a project, so an answer worked out for the previously
    // listed project must not survive the switch.
    holding_.reset();
    return list_->second;
}

// Remembers one collection at a time, and a null answer too: an id that wasn't found stays not
// found until invalidate() or a question for another id.
std::shared_ptr<CollectionEntity> CollectionLookups::collection(const QUuid& id) {
    if (single_ && single_->first == id) {
        const auto& entity = single_->second;
        // The cached entity may have been deleted since it was fetched, so it is checked on each
        // hit and never handed out dead.
        return entity && isLive(entity.get()) ? entity : nullptr;
    }
    single_.emplace(id, service_.collection(id));
    return single_->second;
}

QSet<QUuid> CollectionLookups::collectionIDs(const QSet<QUuid>& mediaIDs, const QUuid& projectID) {
    if (mediaIDs.isEmpty()) return {};
    // Must come before the holding_ check. Besides ending early for a project without collections,
    // this call drops holding_ when the project differs from the last one, which is what makes
    // comparing media ids alone sufficient below.
    if (collections(projectID).empty()) return {};
    if (holding_ && holding_->first == mediaIDs) return holding_->second;
    holding_.emplace(mediaIDs, service_.collectionsContainingAll(mediaIDs, projectID));
    return holding_->second;
}

// The model.

CollectionsModel::CollectionsModel(CollectionService& service, QObject* parent)
    : QObject(parent), service_(service), lookups_(service) {
    connect(&lookups_, &CollectionLookups::invalidated, this, &CollectionsModel::changed);
    // The store announces saves on a later turn of the event loop; this model's own writes drop
    // the answers at once, so that the next question already sees them.
    connect(&service_, &CollectionService::deleted, &lookups_, &CollectionLookups::invalidate);
}

CollectionsModel::~CollectionsModel() = default;

// The unique connection keeps a second attach() from making collectionDeleted() run twice. The
// lookups were connected to the same signal in the constructor, so their cache is already empty
// when collectionDeleted() runs.
void CollectionsModel::attach(ProjectWindowState* window) {
    window_ = window;
    connect(&service_, &CollectionService::deleted, this, &CollectionsModel::collectionDeleted, Qt::UniqueConnection);
}

void CollectionsModel::setPrompt(const std::optional<CollectionPrompt>& prompt) {
    prompt_ = prompt;
    Q_EMIT changed();
}

void CollectionsModel::beginCreatePrompt() { setPrompt(CollectionPrompt{CollectionPrompt::Create{orderedSelectionIDs()}}); }

// Targets come in display order, followed by those not on display in no particular order. With
// targets A, B, C and display order C, X, A the result is C, A, B.
std::vector<QUuid> CollectionsModel::orderedSelectionIDs() const {
    if (!window_) return {};
    QSet<QUuid> targets = window_->actionTargetIDs();
    std::vector<QUuid> ordered;
    ordered.reserve(static_cast<std::size_t>(targets.size()));
    for (const QUuid& id : window_->selection().displayOrder())
        if (targets.remove(id)) ordered.push_back(id);
    for (const QUuid& id : targets) ordered.push_back(id);
    return ordered;
}

std::vector<std::shared_ptr<CollectionEntity>> CollectionsModel::collectionsOfActiveProject() {
    if (!window_) return {};
    return lookups_.collections(window_->activeProjectID());
}

// Null in three cases: no window, a scope that isn't a collection, or a collection the lookup
// doesn't find.
std::shared_ptr<CollectionEntity> CollectionsModel::activeCollection() {
    if (!window_) return nullptr;
    const auto& scope = window_->libraryScope();
    if (!scope || !scope->isCollection()) return nullptr;
    return lookups_.collection(scope->collectionID);
}

bool CollectionsModel::canRemoveSelectionFromCollection() {
    return window_ && activeCollection() && !window_->actionTargetIDs().isEmpty();
}

void CollectionsModel::toast(const QString& message) {
    if (window_) window_->setStatusToast(StatusToast(message, false, std::nullopt, false, std::nullopt));
}

// No value for mediaIDs means the window's action targets, whereas an empty list means nothing to
// add. Returns true also when every item found was a member already, so the result doesn't tell
// whether anything changed.
bool CollectionsModel::addSelection(const std::optional<std::vector<QUuid>>& mediaIDs, const QUuid& collectionID) {
    const std::vector<QUuid> ids = mediaIDs ? *mediaIDs : orderedSelectionIDs();
    if (ids.empty()) return false;
    const auto collection = service_.collection(collectionID);
    if (!collection) return false;
    const auto result = service_.addMedia(ids, collection);
    if (!result.added.empty()) lookups_.invalidate();
    const QString name = QString::fromStdString(collection->name());
    // The order of the cases matters. A failed save comes first, then any real addition: of 3
    // items given, with 2 found and 1 of them new, the toast reads "Added 1 item". With 2 found
    // and none new it is "All already in", and with none found the items aren't in the project.
    if (result.saveFailed)
        toast(collection_texts::couldNotAdd(name));
    else if (!result.added.empty())
        toast(collection_texts::added(static_cast<int>(result.added.size()), name));
    else if (result.matchedCount > 0)
        toast(collection_texts::alreadyIn(result.matchedCount, name));
    else
        toast(collection_texts::notInProject(static_cast<int>(ids.size()), name));
    // Only the newly added ids are recorded, so undo leaves earlier members in place. When nothing
    // was added, no step appears on the stack.
    if (!result.added.empty() && undoStack_)
        undoStack_->push(new MembershipStep(*this, true, collectionID, result.added));
    return !result.saveFailed && result.matchedCount > 0;
}

// Accepts just a drop for which MediaDragProvider has an active drag with ids. Any other drop
// returns false without a toast.
bool CollectionsModel::handleMediaDrop(const QUuid& collectionID, const QMimeData& drop) {
    const auto urls = MediaDragProvider::readFileURLs(drop);
    const auto drag = MediaDragProvider::takeActiveDrag(drop, urls);
    if (!drag || drag->ids.empty()) return false;
    return addSelection(drag->ids, collectionID);
}

void CollectionsModel::removeMedia(const std::vector<QUuid>& mediaIDs, const QUuid& collectionID) {
    if (mediaIDs.empty()) return;
    const auto collection = service_.collection(collectionID);
    if (!collection) return;
    const auto removed = service_.removeMedia(mediaIDs, collection);
    if (removed.empty()) return;
    lookups_.invalidate();
    // Only a window showing this very collection loses the items from view, so only there are they
    // taken out of the selection. In another scope the selection stays as it was.
    if (window_ && window_->libraryScope() == LibraryScope::collection(collectionID)) {
        const QSet<QUuid> gone(removed.begin(), removed.end());
        auto& selection = window_->selection();
        if (selection.selectedMedia() && gone.contains(selection.selectedMedia()->id())) selection.setSelectedMedia(nullptr);
        selection.setSelectedMediaIDs(selection.selectedMediaIDs() - gone);
    }
    if (undoStack_) undoStack_->push(new MembershipStep(*this, false, collectionID, removed));
}

void CollectionsModel::startRename(const QUuid& collectionID) {
    const auto collection = service_.collection(collectionID);
    if (!collection) return;
    setPrompt(CollectionPrompt{CollectionPrompt::Rename{collectionID, collection->name()}});
}

// Each failure returns before setPrompt(std::nullopt), so the prompt stays as it is and the name
// can be tried again.
bool CollectionsModel::commitPrompt(const CollectionPrompt& prompt, const QString& name) {
    if (!window_) return false;
    if (const auto* rename = std::get_if<CollectionPrompt::Rename>(&prompt.value)) {
        const auto collection = service_.collection(rename->id);
        if (!collection || !service_.rename(collection, name.toStdString())) return false;
        lookups_.invalidate();
        setPrompt(std::nullopt);
        window_->announceChange();
        return true;
    }
    // The variant holds Create here, since the Rename case has returned above; std::get would
    // throw on any other alternative.
    const auto& create = std::get<CollectionPrompt::Create>(prompt.value);
    const std::string trimmed = trimmedWhitespace(name.toStdString());
    if (trimmed.empty()) return false;
    const auto collection = service_.create(trimmed, window_->activeProjectID(), create.mediaIDs);
    if (!collection) return false;
    lookups_.invalidate();
    // Taken after the creation, so its mediaIDs list what the collection really holds. If 3 items
    // were asked for and 2 got in, the toast below says 2, and redo restores those 2.
    const auto snapshot = CollectionService::Snapshot::of(*collection);
    setPrompt(std::nullopt);
    if (snapshot && undoStack_) undoStack_->push(new ExistenceStep(*this, true, *snapshot));
    if (!create.mediaIDs.empty())
        toast(collection_texts::added(snapshot ? static_cast<int>(snapshot->mediaIDs.size()) : 0,
                                      QString::fromStdString(trimmed)));
    return true;
}

void CollectionsModel::deleteCollection(const QUuid& collectionID) {
    const auto collection = service_.collection(collectionID);
    if (!collection) return;
    // Must precede the removal, because undo rebuilds the collection from this snapshot. The cache
    // isn't dropped here: the service's deleted signal does that.
    const auto snapshot = CollectionService::Snapshot::of(*collection);
    if (!service_.remove(collection)) return;
    if (snapshot && undoStack_) undoStack_->push(new ExistenceStep(*this, false, *snapshot));
}

// Moves the window to the whole library if it was showing the deleted collection; a window with
// another scope stays where it is.
void CollectionsModel::collectionDeleted(const QUuid& id) {
    if (window_ && window_->libraryScope() == LibraryScope::collection(id)) window_->selectScope(LibraryScope::all());
}

// Used by the undo steps, hence no toast and no push. Returns the ids really removed, which the
// step keeps for the opposite direction; a missing collection gives an empty list.
std::vector<QUuid> CollectionsModel::removeMembers(const QUuid& collectionID, const std::vector<QUuid>& ids) {
    const auto collection = service_.collection(collectionID);
    if (!collection) return {};
    auto removed = service_.removeMedia(ids, collection);
    if (!removed.empty()) lookups_.invalidate();
    return removed;
}

// Counterpart of removeMembers(): ids that were members already aren't returned, so the next undo
// won't remove them.
std::vector<QUuid> CollectionsModel::addMembers(const QUuid& collectionID, const std::vector<QUuid>& ids) {
    const auto collection = service_.collection(collectionID);
    if (!collection) return {};
    const auto result = service_.addMedia(ids, collection);
    if (result.added.empty()) return {};
    lookups_.invalidate();
    return result.added;
}

// False when the collection is already gone or the removal fails. The snapshot for a later restore
// must be taken by the caller beforehand.
bool CollectionsModel::deleteForUndo(const QUuid& collectionID) {
    const auto collection = service_.collection(collectionID);
    return collection && service_.remove(collection);
}

// The cache must be dropped after a restore, as it may hold a null answer for this id from the
// time the collection was gone.
bool CollectionsModel::restoreForUndo(const CollectionService::Snapshot& snapshot) {
    if (!service_.restore(snapshot)) return false;
    lookups_.invalidate();
    return true;
}

void CollectionsModel::showLibrarySection() {
    if (window_) window_->showSection(AppSection::library);
}

}  // namespace vardel

#include "moc_collections_model.cpp"
