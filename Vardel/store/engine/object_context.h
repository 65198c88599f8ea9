#pragma once

// An object context: a scratch pad of library records over one connection. Fetches register
// records; changes stay in memory until save(), which writes them in one transaction (only the
// columns that changed) and publishes the change set after the commit. A context is used on one
// thread only.

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/engine/store_error.h"

#include <QHash>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class HeldRecordIds;
class LibraryStore;
class ParallelReads;
class SqliteConnection;
class SqliteStatement;

class ObjectContext {
public:
    ObjectContext(std::shared_ptr<LibraryStore> store, std::unique_ptr<SqliteConnection> connection);
    ~ObjectContext();
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;

    LibraryStore& store() const { return *store_; }
    SqliteConnection& connection() const { return *connection_; }

    // A new record with a new random id, or with the given one.
    std::shared_ptr<ManagedObject> insertObject(std::string_view entityName, const std::optional<QUuid>& id = std::nullopt);
    template <typename T>
    std::shared_ptr<T> insert(const std::optional<QUuid>& id = std::nullopt) {
        return std::static_pointer_cast<T>(insertObject(T::entityName, id));
    }
    // Marks the record for deletion at the next save; an unsaved inserted record just goes away.
    void deleteObject(const std::shared_ptr<ManagedObject>& object);

    // Fetches from the store (unsaved inserts are not included; registered records keep their
    // unsaved values). Throw StoreError.
    std::vector<std::shared_ptr<ManagedObject>> fetch(const FetchRequest& request);
    template <typename T>
    std::vector<std::shared_ptr<T>> fetch(FetchRequest request) {
        request.entityName = std::string(T::entityName);
        auto objects = fetch(request);
        std::vector<std::shared_ptr<T>> out;
        out.reserve(objects.size());
        for (auto& o : objects) out.push_back(std::static_pointer_cast<T>(std::move(o)));
        return out;
    }
    std::int64_t count(const FetchRequest& request);
    // The values of the given keys for each matching row, without registering records.
    std::vector<std::vector<Value>> fetchValues(const FetchRequest& request, const std::vector<std::string>& keys);
    // The text of key for each matching row, in the store's order, read in place: take gets a
    // view that lasts until it returns, and no value is made for the row. Rows whose value is
    // null are left out. For reads of every matching row that keep little of each (counts).
    void forEachText(const FetchRequest& request, const std::string& key,
                     const std::function<void(std::string_view)>& take);
    // Number of matching rows per distinct value of key, in the value order of the store.
    std::vector<std::pair<Value, std::int64_t>> countsGroupedBy(const FetchRequest& request, const std::string& key);
    // The same for several keys in one pass over the matching rows (the filter panel's facets).
    std::vector<std::vector<std::pair<Value, std::int64_t>>> countsGroupedBy(const FetchRequest& request,
                                                                             const std::vector<std::string>& keys);
    // For each record related through a to-many relationship (the tags of the filter panel), the
    // number of matching records related to it, in the order of the related ids; related records
    // without a matching one are left out.
    std::vector<std::pair<QUuid, std::int64_t>> relatedCounts(const FetchRequest& request,
                                                              const std::string& relationship);

    // Lets sorted value fetches, grouped counts and related counts over a table of at least
    // minimumRows rows run in parts on up to `connections` read connections at once, this one
    // included; 1 or less reads on this connection alone. The answers are the ones of a single
    // connection: the parts read one committed state, or the read runs again on this connection.
    // Only for a store file; ignored for an in-memory store.
    void setParallelReads(int connections, std::int64_t minimumRows = defaultParallelMinimumRows);
    static constexpr std::int64_t defaultParallelMinimumRows = 20000;
    // How many reads of this context were answered in parts.
    std::uint64_t readsInParts() const { return readsInParts_; }

    // The first record of the entity matching the predicate, or none on no match or on a fetch
    // error (logged on the "CoreData" logger as "Failed to fetch <entity>: <description>").
    std::shared_ptr<ManagedObject> fetchFirst(std::string_view entityName, const Predicate& predicate);
    template <typename T>
    std::shared_ptr<T> fetchFirst(const Predicate& predicate) {
        return std::static_pointer_cast<T>(fetchFirst(T::entityName, predicate));
    }

    // The registered record with that id, fetched when not registered; null when there is none.
    std::shared_ptr<ManagedObject> objectWithId(std::string_view entityName, const QUuid& id);

    // Rewrites the leading text of one attribute over a key range in one statement at the next
    // save: every record of the entity that matches scope (all records when absent) and whose
    // value of key begins with from, byte for byte, gets to in place of that beginning. It runs in
    // the save's transaction after the record changes and is undone with them when the save
    // fails; registered records of this context take the new values. The rewritten records are
    // listed in the saved change set as updated, with key as their changed key.
    void rewritePrefix(std::string_view entityName, const std::string& key, const std::string& from,
                       const std::string& to, std::optional<Predicate> scope = std::nullopt);

    // Entries of the registry of records: live records and ones released since the last prune.
    std::size_t registeredCount() const { return static_cast<std::size_t>(registered_.size()); }

    // What the last successful save of this context committed (empty before the first).
    const ChangeSet& lastSavedChanges() const { return lastSaved_; }

    bool hasChanges() const;
    // Whether an inserted, changed or deleted record of that entity waits to be saved.
    bool hasChanges(std::string_view entityName) const;
    // The records of that entity that wait to be saved (inserted, changed or deleted).
    std::vector<std::shared_ptr<ManagedObject>> unsavedObjects(std::string_view entityName) const;
    // Writes every change in one transaction. On failure the transaction is rolled back, nothing
    // is published, the context keeps its changes, and StoreError is thrown.
    void save();
    // Whether a save reaches the disk before it returns (the store's log is synced at the commit)
    // instead of at the store's next checkpoint. A save that returned then outlives a disk that
    // fails or a power cut right after it: the user's own edits are saved so. Off by default
    // (bulk writes that a scan can make again); the store's view context has it on. Throws
    // StoreError when the connection refuses it.
    void setSavesSynced(bool synced);
    bool savesSynced() const { return savesSynced_; }
    // Discards every unsaved change: inserted records leave the context, changed records return
    // to their saved values, deleted ones are kept.
    void rollback();

    // Makes the record's next save conditional: its changes are written only where the store
    // still holds, for each of keys, the value this context last read or saved of the record.
    // Where another context changed any of them since, the record's changes (attributes and
    // relationships) are dropped, it takes the stored values, and its id is listed in
    // lastSkippedUpdates(). For records that are neither inserted nor deleted; the condition ends
    // with the next save or rollback.
    void saveOnlyIfUnchanged(ManagedObject& object, const std::vector<std::string>& keys);
    // The records whose conditional changes the last successful save dropped.
    const std::vector<QUuid>& lastSkippedUpdates() const { return lastSkipped_; }

    // Takes in the saves of other contexts: refreshes registered records they changed (columns
    // changed here are kept) and drops the ones they deleted.
    void mergeChanges(const ChangeSet& changes);

    // Internal, for ManagedObject.
    void noteChanged(ManagedObject& object);
    std::vector<QUuid> loadRelatedIds(ManagedObject& object, const RelationshipDescription& relationship);
    void noteRelationshipChange(const RelationshipDescription& relationship, const QUuid& owner, const QUuid& target,
                                bool add);
    std::shared_ptr<ManagedObject> registeredObject(const QUuid& id) const;
    void noteIdChange(ManagedObject& object, const QUuid& oldId);
    void noteReleased(const QUuid& id);

    // Reads every attribute, in entity order, of the stored records with these ids over
    // connection, a few thousand ids per statement; take gets each row's id and the statement
    // standing on the row. Throws SqliteError.
    static void readRowsWithIds(SqliteConnection& connection, const EntityDescription& entity,
                                const std::vector<QUuid>& ids,
                                const std::function<void(const QUuid&, const SqliteStatement&)>& take);

    // Keeps held up to date with the ids of the live registered records and counts this
    // context's saves there (the store does this for its view context).
    void trackHeldRecords(std::shared_ptr<HeldRecordIds> held);

private:
    struct JoinChange {
        std::string_view joinTable;
        std::string_view ownColumn;
        std::string_view targetColumn;
        QUuid owner;
        QUuid target;
        bool add;
    };

    struct PrefixRewrite {
        const EntityDescription* entity;
        int attribute;
        std::string from;
        std::string to;
        std::optional<Predicate> scope;
    };

    std::shared_ptr<ManagedObject> materialize(const EntityDescription& entity, std::vector<Value>&& row);
    // How many parts a read of the entity's table runs in (1: on this connection alone).
    int readParts(const EntityDescription& entity) const;
    void writeChanges(ChangeSet& changes);
    void writePrefixRewrites(ChangeSet& changes, std::vector<std::pair<QUuid, std::size_t>>& rewritten);
    void refreshRegistered(const EntityDescription& entity, const std::vector<std::shared_ptr<ManagedObject>>& objects);
    void validate(const ManagedObject& object) const;
    void pruneReleased();
    void enroll(const QUuid& id, std::weak_ptr<ManagedObject> object);
    void unenroll(const QUuid& id);

    std::shared_ptr<LibraryStore> store_;
    std::unique_ptr<SqliteConnection> connection_;
    QHash<QUuid, std::weak_ptr<ManagedObject>> registered_;
    std::shared_ptr<HeldRecordIds> held_;
    std::vector<std::shared_ptr<ManagedObject>> pending_;  // inserted, changed or deleted
    std::vector<JoinChange> joinChanges_;
    std::vector<PrefixRewrite> rewrites_;
    ChangeSet lastSaved_;
    // Conditional records whose update found the stored row changed, during a save.
    std::vector<std::shared_ptr<ManagedObject>> skipped_;
    std::vector<QUuid> lastSkipped_;
    // Registry size above which a save drops the entries of released records.
    qsizetype pruneAbove_ = 1024;
    std::unique_ptr<ParallelReads> parallel_;
    std::int64_t parallelMinimumRows_ = defaultParallelMinimumRows;
    std::uint64_t readsInParts_ = 0;
    bool savesSynced_ = false;
};

}  // namespace vardel
