/*
 * Tracks the records of one object context over a single SQLite connection. Rows read from the
 * database become records in registered_, keyed by id, so a row read again updates the live record
 * instead of making a second one. Edits gather in pending_, joinChanges_ and rewrites_ until
 * save() writes them in one transaction. Record state is reset only after the commit, so a failed
 * save leaves the pending work in place for another try or a rollback. The resulting ChangeSet is
 * then published, and a context that did not make the save takes it in through mergeChanges().
 */
#include "Vardel/store/engine/object_context.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context_internal.h"
#include "Vardel/store/engine/parallel_reads.h"
#include "Vardel/store/engine/prepared_changes.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace vardel {

using namespace object_context_internal;

namespace object_context_internal {

// Turns an unknown name into a StoreError, so callers can use the reference without a check.
// mergeChanges() calls entityNamed() itself instead, because it skips names it does not know.
const EntityDescription& requireEntity(std::string_view name) {
    const EntityDescription* e = entityNamed(name);
    if (e == nullptr) throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown entity {}.", name));
    return *e;
}

// The message is chosen by code(), while extendedCode() goes first into the StoreError, so the
// finer reason survives next to the plain code and the system error.
StoreError storeErrorFrom(const SqliteError& e) {
    if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED)
        return StoreError(StoreError::Domain::sqlite, e.extendedCode(),
                          fmt::format("The library database is locked by another process ({}).", e.what()), e.code(),
                          e.systemError());
    if (e.code() == SQLITE_FULL)
        return StoreError(StoreError::Domain::sqlite, e.extendedCode(),
                          fmt::format("The disk is full; the library could not be written ({}).", e.what()), e.code(),
                          e.systemError());
    return StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code(), e.systemError());
}

// Column names cannot be bound as parameters, so each key must be an attribute of the entity
// before it enters the SQL. No sorts give an empty string, which leaves the row order to SQLite.
std::string orderBy(const EntityDescription& entity, const std::vector<SortDescriptor>& sorts) {
    std::string sql;
    for (const auto& s : sorts) {
        if (entity.attributeIndex(s.key) < 0)
            throw StoreError(StoreError::Domain::store, 134060,
                             fmt::format("Unknown sort key {} for {}.", s.key, entity.name));
        // The text is empty only before the first term, so two sorts on a and b give " ORDER BY
        // e.a ASC, e.b DESC", with the names as ident() writes them.
        sql += sql.empty() ? " ORDER BY " : ", ";
        sql += "e." + ident(s.key);
        if (s.localizedStandard) sql += " COLLATE VARDEL_STANDARD";
        sql += s.ascending ? " ASC" : " DESC";
    }
    return sql;
}

// Gives the predicate both with the WHERE keyword (where) and bare (condition). Without a
// predicate both stay empty and the query covers the whole table. A predicate the entity cannot
// express surfaces as a StoreError, like the other request errors here.
RenderedQuery renderWhere(const EntityDescription& entity, const FetchRequest& request) {
    RenderedQuery q;
    if (request.predicate) {
        try {
            SqlFragment f = request.predicate->toSql(entity);
            q.where = " WHERE " + f.sql;
            q.condition = f.sql;
            q.parameters = std::move(f.parameters);
        } catch (const std::invalid_argument& e) {
            throw StoreError(StoreError::Domain::store, 134060, e.what());
        }
    }
    return q;
}

// Appends its two values behind those already in parameters, so the clause must come after every
// other placeholder in the SQL. A limit of zero or less means no limit.
std::string limitClause(const FetchRequest& request, std::vector<Value>& parameters) {
    if (request.fetchLimit <= 0 && request.fetchOffset <= 0) return {};
    // SQLite has no OFFSET without LIMIT and reads a negative limit as none: limit 0 with offset
    // 20 binds -1 and 20, limit 10 with offset 0 binds 10 and 0.
    parameters.emplace_back(request.fetchLimit > 0 ? request.fetchLimit : std::int64_t{-1});
    parameters.emplace_back(request.fetchOffset);
    return " LIMIT ? OFFSET ?";
}

// The statement must be standing on a row. Value i is column i, so the result is in entity order
// when the statement selected the list of selectColumns().
std::vector<Value> readRow(const SqliteStatement& s, std::size_t n) {
    std::vector<Value> row;
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) row.push_back(s.column(static_cast<int>(i)));
    return row;
}

}  // namespace object_context_internal

namespace {

// The select list of an entity in attribute order, which is what lets column i of a row fill
// values_[i] and column 0 serve as the id. The names are qualified with "e.", so the query must
// give the table that alias. The lists are built on the first call and live as long as the
// program, so the reference stays valid.
const std::string& selectColumns(const EntityDescription& entity) {
    static const std::vector<std::pair<const EntityDescription*, std::string>> columns = [] {
        std::vector<std::pair<const EntityDescription*, std::string>> out;
        for (const auto* e : allEntities()) {
            std::string list;
            for (const auto& a : e->attributes) {
                if (!list.empty()) list += ", ";
                list += "e." + ident(a.name);
            }
            out.emplace_back(e, std::move(list));
        }
        return out;
    }();
    // Entities are matched by address, so the argument must be one of the descriptions
    // allEntities() returns; an equal copy would end in the exception below.
    for (const auto& [e, list] : columns)
        if (e == &entity) return list;
    throw std::invalid_argument("unknown entity");
}

// The insert of one record of an entity, every attribute bound in order. Built once: the text is
// also the key of the connection's prepared statement, and a save of many new records would
// otherwise format it again for each of them.
const std::string& insertStatement(const EntityDescription& entity) {
    static const std::vector<std::pair<const EntityDescription*, std::string>> statements = [] {
        std::vector<std::pair<const EntityDescription*, std::string>> out;
        for (const auto* e : allEntities()) {
            std::string columns, marks;
            for (const auto& a : e->attributes) {
                columns += (columns.empty() ? "" : ", ") + ident(a.name);
                marks += marks.empty() ? "?" : ", ?";
            }
            // Columns and marks grow together, so parameter i + 1 belongs to attribute i, and a
            // record's values_ can be bound as they stand. Three attributes a, b, c give "(a, b,
            // c) VALUES (?, ?, ?)".
            out.emplace_back(e, fmt::format("INSERT INTO {} ({}) VALUES ({})", e->table, columns, marks));
        }
        return out;
    }();
    for (const auto& [e, sql] : statements)
        if (e == &entity) return sql;
    throw std::invalid_argument("unknown entity");
}

// The smallest text above every text that begins with prefix (byte order); none when there is
// none (a prefix of only 0xFF bytes, or the empty prefix).
std::optional<std::string> prefixUpperBound(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    // Nothing is left that could be raised. The caller then drops the upper limit, and the lower
    // one is enough: whatever sorts at or above a run of 0xFF bytes begins with that run.
    if (prefix.empty()) return std::nullopt;
    // "ab" gives "ac", and "a" followed by 0xFF was cut to "a" above and gives "b". The result
    // need not be valid UTF-8 (a last byte 0xBF becomes 0xC0), as it serves only as a limit in a
    // comparison.
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// False for null and for other types, so a true result also tells the caller that
// std::get<std::string> will succeed. A text shorter than the prefix compares unequal; an empty
// prefix matches any text.
bool beginsWith(const Value& value, const std::string& prefix) {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr && text->compare(0, prefix.size(), prefix) == 0;
}

// The id of the project the record has in its current values, when its entity has one.
std::optional<QUuid> projectOf(const ManagedObject& object, const std::vector<Value>& values) {
    const int p = object.entity().attributeIndex("project");
    if (p < 0) return std::nullopt;
    return uuidFromValue(values[static_cast<std::size_t>(p)]);
}


// Registered records refreshed one statement at a time below this count, in id-list fetches above.
constexpr std::size_t refreshOneByOneLimit = 8;
// The number of ids one id-list statement of readRowsWithIds() asks for at most.
constexpr std::size_t refreshChunk = 5000;

}  // namespace

ObjectContext::ObjectContext(std::shared_ptr<LibraryStore> store, std::unique_ptr<SqliteConnection> connection)
    : store_(std::move(store)), connection_(std::move(connection)) {}

// Attaches a set of ids that mirrors the live entries of registered_. Records already registered
// are copied in first, without the released ones; from then on the methods that change the
// registry keep the set in step. A null argument ends the tracking.
void ObjectContext::trackHeldRecords(std::shared_ptr<HeldRecordIds> held) {
    held_ = std::move(held);
    if (!held_) return;
    for (auto it = registered_.begin(); it != registered_.end(); ++it)
        if (!it.value().expired()) held_->insert(it.key());
}

// The registry holds weak pointers, so being registered does not keep a record alive. An entry
// already present under the id is replaced.
void ObjectContext::enroll(const QUuid& id, std::weak_ptr<ManagedObject> object) {
    registered_.insert(id, std::move(object));
    if (held_) held_->insert(id);
}

// The registry and the held set must lose the id together, or rows would go on being read for a
// record this context no longer knows.
void ObjectContext::unenroll(const QUuid& id) {
    registered_.remove(id);
    if (held_) held_->remove(id);
}

// Takes a released record out of the held set only. Its expired entry stays in registered_ until
// materialize() reuses it or pruneReleased() erases it.
void ObjectContext::noteReleased(const QUuid& id) {
    if (held_) held_->remove(id);
}

// Callers may hold records longer than the context lives, and context_ is a plain pointer, so it
// is cleared in every record still alive. Nothing is saved here: unsaved changes are not written.
ObjectContext::~ObjectContext() {
    for (auto it = registered_.begin(); it != registered_.end(); ++it)
        if (auto o = it.value().lock()) o->context_ = nullptr;
}

// Null both for an id that was never registered and for a record already released. A record marked
// deleted but not yet saved is still returned, so callers that care must look at deleted_.
std::shared_ptr<ManagedObject> ObjectContext::registeredObject(const QUuid& id) const {
    const auto it = registered_.constFind(id);
    return it == registered_.constEnd() ? nullptr : it.value().lock();
}

// The object must already carry its new id when this is called. Queued join rows are moved to the
// new id as well, because the save binds the ids stored in them and would otherwise link the old
// one.
void ObjectContext::noteIdChange(ManagedObject& object, const QUuid& oldId) {
    unenroll(oldId);
    enroll(object.id(), object.weak_from_this());
    for (auto& c : joinChanges_) {
        if (c.owner == oldId) c.owner = object.id();
        if (c.target == oldId) c.target = object.id();
    }
}

// The record exists only in memory until the next save. pending_ holds a strong reference to it,
// so it is written even if the caller drops the returned pointer.
std::shared_ptr<ManagedObject> ObjectContext::insertObject(std::string_view entityName, const std::optional<QUuid>& id) {
    const EntityDescription& entity = requireEntity(entityName);
    auto object = entity.make(nullptr);
    // An inserted record has no stored values yet: it keeps no copy of them (committed_ stays
    // empty until it is saved).
    object->values_[0] = uuidBlob(id ? *id : QUuid::createUuid());
    // The id was put straight into values_, so its changed bit is set here by hand.
    object->changed_.set(0);
    object->context_ = this;
    object->inserted_ = true;
    // Runs after the id, the context and inserted_ are set, so the defaults of an entity class can
    // rely on all three. If setting a default already queued the record, the noteChanged() below
    // does nothing.
    object->awakeFromInsert();
    noteChanged(*object);
    enroll(object->id(), object);
    return object;
}

// A stored record is only marked here, and its row goes at the next save. An inserted one has no
// row and is dropped at once with everything queued for it. Null, a record of another context and
// a second delete are ignored.
void ObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
    if (!object || object->context_ != this || object->deleted_) return;
    // Take it out of the relationships that are loaded here.
    for (const auto& r : object->entity().relationships) {
        // Without a join table the link is a column in the target's own row, so there are no join
        // rows to remove.
        if (r.joinTable.empty()) continue;
        // related() returns a list of its own, so removeRelated() can shrink the loaded set while
        // this loop runs.
        for (auto& related : object->related(r.name)) object->removeRelated(r.name, related);
    }
    if (object->inserted_) {
        const QUuid id = object->id();
        // The record will never have a row, so a join row left in the queue would name an id that
        // does not exist in its table.
        joinChanges_.erase(std::remove_if(joinChanges_.begin(), joinChanges_.end(),
                                          [&](const JoinChange& c) { return c.owner == id || c.target == id; }),
                           joinChanges_.end());
        pending_.erase(std::remove(pending_.begin(), pending_.end(), object), pending_.end());
        object->pending_ = false;
        object->context_ = nullptr;
        object->deleted_ = true;
        unenroll(id);
        return;
    }
    // context_ stays set and the record stays registered until the save, which is what lets
    // rollback() bring it back by clearing deleted_.
    object->deleted_ = true;
    noteChanged(*object);
}

// The pending_ flag of the record keeps it from being queued twice. The strong reference keeps a
// changed record alive until it is saved or rolled back, even if nobody else holds it. Records
// must be owned by a shared_ptr, or shared_from_this() throws.
void ObjectContext::noteChanged(ManagedObject& object) {
    if (object.pending_) return;
    object.pending_ = true;
    pending_.push_back(object.shared_from_this());
}

// Makes the next UPDATE of the record depend on the stored values still being the ones this
// context last read. The conditions last until that save or a rollback. They write nothing by
// themselves: without a changed attribute no UPDATE runs. An inserted or deleted record is left
// alone, since no UPDATE is made for it.
void ObjectContext::saveOnlyIfUnchanged(ManagedObject& object, const std::vector<std::string>& keys) {
    if (object.context_ != this || object.inserted_ || object.deleted_) return;
    for (const auto& key : keys) {
        const int index = object.entity().attributeIndex(key);
        if (index < 0) throw std::invalid_argument("unknown attribute " + key);
        // A key named twice gives one condition.
        if (std::find(object.saveConditions_.begin(), object.saveConditions_.end(), index) == object.saveConditions_.end())
            object.saveConditions_.push_back(index);
    }
    noteChanged(object);
}

// Changes are queued in call order and replayed in that order, so adding a pair and then removing
// it ends without the row.
void ObjectContext::noteRelationshipChange(const RelationshipDescription& relationship, const QUuid& owner,
                                           const QUuid& target, bool add) {
    joinChanges_.push_back({relationship.joinTable, relationship.ownColumn, relationship.targetColumn, owner, target, add});
}

// Reads the related ids either from the target table, whose column points back at the record, or
// from the join table. Ordering by rowid gives the order in which the rows were added. A failed
// read is logged and returns the ids read so far, so the caller cannot tell it from a short list.
std::vector<QUuid> ObjectContext::loadRelatedIds(ManagedObject& object, const RelationshipDescription& relationship) {
    std::vector<QUuid> ids;
    // No stored row can refer to a record that was not saved yet.
    if (object.inserted_) return ids;
    std::string sql;
    if (relationship.joinTable.empty()) {
        const EntityDescription& target = requireEntity(relationship.target);
        sql = fmt::format("SELECT id FROM {} WHERE {} = ? ORDER BY rowid", target.table, ident(relationship.targetColumn));
    } else {
        sql = fmt::format("SELECT {} FROM {} WHERE {} = ? ORDER BY rowid", ident(relationship.targetColumn),
                          relationship.joinTable, ident(relationship.ownColumn));
    }
    try {
        auto& s = connection_->cached(sql);
        // The committed id is the one the stored rows refer to, even when the record has been
        // given a new id that is not saved yet.
        s.bind(1, object.committedValue(0));
        while (s.step())
            if (auto id = uuidFromValue(s.column(0))) ids.push_back(*id);
        s.reset();
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", relationship.target, priv(std::string(e.what())));
    }
    return ids;
}

// Keeps one live record per id. When the id is registered and its record alive, the row is merged
// into that record and unsaved edits survive; otherwise a new record is built from the row.
std::shared_ptr<ManagedObject> ObjectContext::materialize(const EntityDescription& entity, std::vector<Value>&& row) {
    const auto id = uuidFromValue(row[0]);
    // One lookup serves both cases: the registered record, or the entry of a released one that
    // the new record takes over.
    auto slot = id ? registered_.find(*id) : registered_.end();
    if (slot != registered_.end()) {
        if (auto existing = slot.value().lock()) {
            // A refetch mostly reads what the record already holds: equal values are left in place.
            for (std::size_t i = 0; i < row.size(); ++i) {
                // An attribute is left alone when the stored value is known already and the shown
                // one is either a local edit or equal to it. With 5 stored and 7 set here, a row
                // with 5 changes nothing; a row with 6 becomes the new committed value while the
                // record goes on showing 7.
                if (existing->committedValue(i) == row[i] && (existing->changed_[i] || existing->values_[i] == row[i]))
                    continue;
                existing->takeStoredValue(i, std::move(row[i]));
            }
            return existing;
        }
    }
    // The row may be used up here, so the id was taken from it first. slot is used again below, so
    // building a record must not alter registered_, which could invalidate the iterator.
    auto object = entity.make(&row);
    object->context_ = this;
    if (slot != registered_.end()) {
        slot.value() = object;
        // The id left the held set when the earlier record was released, so it has to be entered
        // again.
        if (held_) held_->insert(*id);
    } else if (id) {
        // A row whose id cannot be read still gives a record, but one that the registry cannot
        // find again.
        enroll(*id, object);
    }
    return object;
}

// The database matches and sorts stored values only. Records inserted here and not yet saved are
// missing from the result, and an unsaved edit does not affect whether or where a record appears,
// though the record returned shows it.
std::vector<std::shared_ptr<ManagedObject>> ObjectContext::fetch(const FetchRequest& request) {
    const EntityDescription& entity = requireEntity(request.entityName);
    RenderedQuery q = renderWhere(entity, request);
    std::string sql = fmt::format("SELECT {} FROM {} e{}{}", selectColumns(entity), entity.table, q.where,
                                  orderBy(entity, request.sortDescriptors));
    // Must come after renderWhere() has filled the parameters: the clause is last in the SQL, so
    // its values have to be last too.
    sql += limitClause(request, q.parameters);
    std::vector<std::shared_ptr<ManagedObject>> out;
    try {
        auto& s = connection_->cached(sql);
        s.bindAll(q.parameters);
        const int n = static_cast<int>(entity.attributes.size());
        while (s.step()) {
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) row.push_back(s.column(i));
            auto object = materialize(entity, std::move(row));
            // Records marked deleted are dropped after the limit was applied, so fewer than
            // fetchLimit may come back: of 10 rows read with 2 marked deleted, 8 are returned.
            if (!object->deleted_) out.push_back(std::move(object));
        }
        s.reset();
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
    return out;
}

// Counts stored rows, so records inserted here are not included and those marked deleted here
// still are, unlike in fetch().
std::int64_t ObjectContext::count(const FetchRequest& request) {
    const EntityDescription& entity = requireEntity(request.entityName);
    RenderedQuery q = renderWhere(entity, request);
    // A limit (or offset) bounds the count, so that an existence check (limit 1) stops at the
    // first matching row instead of counting every one.
    const std::string limit = limitClause(request, q.parameters);
    // A limit on the COUNT itself would bound its single result row, not the rows counted, hence
    // the inner SELECT. With 40 matching rows, limit 1 gives 1, and offset 30 without a limit
    // gives 10.
    const std::string sql = limit.empty()
                                ? fmt::format("SELECT COUNT(*) FROM {} e{}", entity.table, q.where)
                                : fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} e{}{})", entity.table, q.where, limit);
    try {
        auto& s = connection_->cached(sql);
        s.bindAll(q.parameters);
        const std::int64_t n = s.step() ? s.columnInt(0) : 0;
        // One step was taken and the statement may still be standing on its row. The reset ends
        // the read, which would otherwise stay open on the connection.
        s.reset();
        return n;
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}


// There is no sort, so which of several matches comes back is not defined. Errors in the request
// or the database are logged and give null, the same as no match.
std::shared_ptr<ManagedObject> ObjectContext::fetchFirst(std::string_view entityName, const Predicate& predicate) {
    try {
        FetchRequest request;
        request.entityName = std::string(entityName);
        request.predicate = predicate;
        request.fetchLimit = 1;
        auto found = fetch(request);
        return found.empty() ? nullptr : found.front();
    } catch (const StoreError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", entityName, priv(e.localizedDescription()));
        return nullptr;
    }
}

// A registered record is returned without a query and without looking at entityName; one marked
// deleted here gives null although its row still exists. A database error is logged and gives null
// too, but an unknown entity name throws.
std::shared_ptr<ManagedObject> ObjectContext::objectWithId(std::string_view entityName, const QUuid& id) {
    if (auto o = registeredObject(id)) return o->deleted_ ? nullptr : o;
    const EntityDescription& entity = requireEntity(entityName);
    try {
        auto& s = connection_->cached(fmt::format("SELECT {} FROM {} e WHERE e.id = ?", selectColumns(entity), entity.table));
        s.bind(1, uuidBlob(id));
        std::shared_ptr<ManagedObject> object;
        if (s.step()) {
            std::vector<Value> row;
            for (int i = 0; i < static_cast<int>(entity.attributes.size()); ++i) row.push_back(s.column(i));
            // The row has been copied out by now. Resetting first leaves the cached statement free
            // before the record is built.
            s.reset();
            object = materialize(entity, std::move(row));
        } else {
            s.reset();
        }
        return object;
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", entityName, priv(std::string(e.what())));
        return nullptr;
    }
}

// A queued record need not have changes, for example when only saveOnlyIfUnchanged() queued it, so
// each is asked. A queued prefix rewrite counts even if it will match no row.
bool ObjectContext::hasChanges() const {
    return !rewrites_.empty() ||
           std::any_of(pending_.begin(), pending_.end(), [](const auto& o) { return o->hasChanges(); });
}

bool ObjectContext::hasChanges(std::string_view entityName) const {
    return std::any_of(rewrites_.begin(), rewrites_.end(), [&](const auto& r) { return r.entity->name == entityName; }) ||
           std::any_of(pending_.begin(), pending_.end(),
                       [&](const auto& o) { return o->entity().name == entityName && o->hasChanges(); });
}

// The records come in the order in which they were first changed.
std::vector<std::shared_ptr<ManagedObject>> ObjectContext::unsavedObjects(std::string_view entityName) const {
    std::vector<std::shared_ptr<ManagedObject>> objects;
    for (const auto& o : pending_)
        if (o->entity().name == entityName && o->hasChanges()) objects.push_back(o);
    return objects;
}

// Only queues the rewrite; the UPDATE runs at the next save, and until then loaded records show
// the old text. An empty from matches every text, so to is put in front of each one in scope,
// while null values are left as they are.
void ObjectContext::rewritePrefix(std::string_view entityName, const std::string& key, const std::string& from,
                                  const std::string& to, std::optional<Predicate> scope) {
    const EntityDescription& entity = requireEntity(entityName);
    const int attribute = entity.attributeIndex(key);
    if (attribute < 0 || entity.attributes[static_cast<std::size_t>(attribute)].type != AttributeType::text)
        throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown text key {} for {}.", key, entity.name));
    if (from == to) return;
    rewrites_.push_back({&entity, attribute, from, to, std::move(scope)});
}

// Runs one UPDATE per rewrite in queue order, so a later one works on the results of an earlier
// one. rewritten receives each changed id with the index of its rewrite, from which save() repeats
// the change in the registered records.
void ObjectContext::writePrefixRewrites(ChangeSet& changes, std::vector<std::pair<QUuid, std::size_t>>& rewritten) {
    for (std::size_t i = 0; i < rewrites_.size(); ++i) {
        const PrefixRewrite& r = rewrites_[i];
        const auto& attribute = r.entity->attributes[static_cast<std::size_t>(r.attribute)];
        const std::string column = "e." + ident(attribute.name);
        // substr over the value's bytes: the prefix length is a byte count, whatever the text holds.
        std::string sql = fmt::format("UPDATE {0} AS e SET {1} = ? || CAST(substr(CAST({2} AS BLOB), ?) AS TEXT) WHERE {2} >= ?",
                                      r.entity->table, ident(attribute.name), column);
        // The parameters follow the marks: new prefix, start byte, old prefix. substr counts from
        // 1, so a prefix of 3 bytes starts the rest at byte 4: with from "a/b" and to "x", "a/b/c"
        // keeps "/c" and becomes "x/c".
        std::vector<Value> parameters{r.to, static_cast<std::int64_t>(r.from.size() + 1), r.from};
        if (const auto upper = prefixUpperBound(r.from)) {
            // With the lower limit this forms a range holding just the texts that begin with the
            // prefix. Unlike a LIKE pattern it needs no escaping of % or _.
            sql += fmt::format(" AND {} < ?", column);
            parameters.emplace_back(*upper);
        }
        if (r.scope) {
            try {
                SqlFragment f = r.scope->toSql(*r.entity);
                // The parentheses keep an OR inside the scope from reaching past the prefix range.
                sql += " AND (" + f.sql + ")";
                parameters.insert(parameters.end(), f.parameters.begin(), f.parameters.end());
            } catch (const std::invalid_argument& e) {
                throw StoreError(StoreError::Domain::store, 134060, e.what());
            }
        }
        // The rows name their project too, so that listeners need not read it back.
        const bool withProject = r.entity->attributeIndex("project") >= 0;
        sql += withProject ? " RETURNING id, \"project\"" : " RETURNING id";
        auto& s = connection_->cached(sql);
        s.bindAll(parameters);
        EntityChanges* own = nullptr;
        while (s.step())
            if (auto id = uuidFromValue(s.column(0))) {
                // The entry for the entity is made at the first returned row, so a rewrite that
                // matches nothing adds nothing to the change set.
                if (own == nullptr) own = &changes.entities[std::string(r.entity->name)];
                own->updated.emplace_back(*id, std::vector<std::string>{std::string(attribute.name)});
                if (withProject)
                    if (auto owner = uuidFromValue(s.column(1))) own->owners.emplace_back(*id, *owner);
                rewritten.emplace_back(*id, i);
            }
        s.reset();
    }
}

// Checks every required attribute of a new record, but only the changed ones of a stored record,
// whose other values were not touched here. The first missing value throws, before the record's
// own statement runs.
void ObjectContext::validate(const ManagedObject& object) const {
    const auto& attributes = object.entity().attributes;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].optional) continue;
        if (!object.inserted_ && !object.changed_[i]) continue;
        if (isNull(object.values_[i]))
            throw StoreError(StoreError::Domain::store, StoreError::validationMissingValueCode,
                             fmt::format("{} is a required value of {}.", attributes[i].name, object.entity().name));
    }
}

// Writes inserts, updates, join rows and deletes in that order, so join rows find both of their
// records in place. It fills changes and skipped_ but leaves the records as they are, because the
// transaction may still fail.
void ObjectContext::writeChanges(ChangeSet& changes) {
    // Inserts, parents first. The statement of an entity is looked up once for all its records,
    // and each record's values are bound in place: they stay as they are until the step is done.
    for (const auto* entity : allEntities()) {
        SqliteStatement* insert = nullptr;
        EntityChanges* own = nullptr;
        const int projectIndex = entity->attributeIndex("project");
        for (const auto& object : pending_) {
            if (&object->entity() != entity || !object->inserted_ || object->deleted_) continue;
            validate(*object);
            if (insert) {
                // Every parameter is bound again below: the statement is only rewound.
                sqlite3_reset(insert->handle());
            } else {
                insert = &connection_->cached(insertStatement(*entity));
                own = &changes.entities[std::string(entity->name)];
            }
            insert->bindAllInPlace(object->values_);
            insert->run();
            const QUuid id = object->id();
            own->inserted.push_back(id);
            if (projectIndex >= 0)
                if (auto owner = uuidFromValue(object->values_[static_cast<std::size_t>(projectIndex)]))
                    own->owners.emplace_back(id, *owner);
        }
        // No binding outlives the loop.
        if (insert) insert->reset();
    }
    // Updates: only the columns that changed.
    for (const auto& object : pending_) {
        if (object->inserted_ || object->deleted_) continue;
        // A record can be queued without a change, for example by saveOnlyIfUnchanged(); it is
        // neither written nor reported.
        const auto keys = object->changedKeys();
        if (keys.empty()) continue;
        validate(*object);
        std::string assignments;
        std::vector<Value> parameters;
        for (std::size_t i = 0; i < object->values_.size(); ++i) {
            if (!object->changed_[i]) continue;
            assignments += (assignments.empty() ? "" : ", ") + ident(object->entity().attributes[i].name) + " = ?";
            parameters.push_back(object->values_[i]);
        }
        // A record with only relationship changes has nothing to set: it gets no UPDATE but is
        // still reported below, so that others reload the relationship.
        if (!assignments.empty()) {
            // The row is found by its committed id. When the id itself changed, this gives SET id
            // = new WHERE id = old.
            parameters.push_back(object->committedValue(0));
            std::string condition = "id = ?";
            for (const int i : object->saveConditions_) {
                // IS also matches null with null. With "=" a condition on a null value would never
                // hold and the update would always be dropped.
                condition += " AND " + ident(object->entity().attributes[static_cast<std::size_t>(i)].name) + " IS ?";
                parameters.push_back(object->committedValue(static_cast<std::size_t>(i)));
            }
            auto& s = connection_->cached(
                fmt::format("UPDATE {} SET {} WHERE {}", object->entity().table, assignments, condition));
            s.bindAll(parameters);
            s.run();
            // No row changed, so a condition no longer holds or the row is gone. The record is not
            // reported, its join rows are left out below, and save() puts it back to the stored
            // values.
            if (!object->saveConditions_.empty() && connection_->changes() == 0) {
                skipped_.push_back(object);
                continue;
            }
        }
        auto& own = changes.entities[std::string(object->entity().name)];
        own.updated.emplace_back(object->id(), keys);
        if (auto owner = projectOf(*object, object->values_)) own.owners.emplace_back(object->id(), *owner);
    }
    // Relationship rows, but none of a record whose conditional update was dropped.
    QSet<QUuid> skippedIds;
    for (const auto& object : skipped_) skippedIds.insert(object->id());
    for (const auto& c : joinChanges_) {
        if (skippedIds.contains(c.owner)) continue;
        // Both statements take the owner first and the target second, so one bind serves them. OR
        // IGNORE passes over a pair the table's uniqueness rule refuses, and deleting a pair that
        // is not there does nothing.
        auto& s = connection_->cached(
            c.add ? fmt::format("INSERT OR IGNORE INTO {} ({}, {}) VALUES (?, ?)", c.joinTable, ident(c.ownColumn),
                                ident(c.targetColumn))
                  : fmt::format("DELETE FROM {} WHERE {} = ? AND {} = ?", c.joinTable, ident(c.ownColumn),
                                ident(c.targetColumn)));
        s.bind(1, uuidBlob(c.owner)).bind(2, uuidBlob(c.target));
        s.run();
    }
    // Deletes; records that go with a deleted parent are reported as deleted too.
    for (const auto& object : pending_) {
        if (!object->deleted_ || object->inserted_) continue;
        for (const auto* child : allEntities()) {
            for (const auto& a : child->attributes) {
                if (a.type != AttributeType::toOne || a.target != object->entity().name) continue;
                // The children have to be found before the DELETE below; afterwards their rows
                // could be gone and nobody would learn their ids.
                auto& s = connection_->cached(fmt::format("SELECT id FROM {} WHERE {} = ?", child->table, ident(a.name)));
                s.bind(1, object->committedValue(0));
                auto& childChanges = changes.entities[std::string(child->name)];
                while (s.step())
                    if (auto id = uuidFromValue(s.column(0))) {
                        childChanges.deleted.push_back(*id);
                        // The child refers to the deleted record as its project, so that record is
                        // the owner to report.
                        if (a.name == "project") childChanges.deletedOwners.emplace_back(*id, object->id());
                    }
                s.reset();
            }
        }
        auto& s = connection_->cached(fmt::format("DELETE FROM {} WHERE id = ?", object->entity().table));
        s.bind(1, object->committedValue(0));
        s.run();
        auto& own = changes.entities[std::string(object->entity().name)];
        own.deleted.push_back(object->id());
        // Takes the project from the committed values, the one the stored row belonged to, not one
        // set here without being saved.
        if (const int p = object->entity().attributeIndex("project"); p >= 0)
            if (auto owner = uuidFromValue(object->committedValue(static_cast<std::size_t>(p))))
                own.deletedOwners.emplace_back(object->id(), *owner);
    }
}

void ObjectContext::setSavesSynced(bool synced) {
    if (synced == savesSynced_) return;
    try {
        // In WAL mode FULL syncs the log at every commit, NORMAL only before a checkpoint.
        connection_->execute(synced ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
    savesSynced_ = synced;
}

// Has two halves. Up to the commit only the database and local lists change, and an exception
// leaves the pending work queued. After the commit the records are brought to their saved state,
// the queues are emptied, and the change set is published.
void ObjectContext::save() {
    if (!hasChanges()) return;
    ChangeSet changes;
    changes.source = this;
    std::vector<std::pair<QUuid, std::size_t>> rewritten;
    // May still hold records from a save that ended in a StoreError, which the handler below does
    // not catch.
    skipped_.clear();
    try {
        SqliteTransaction transaction(*connection_);
        // Foreign keys are then checked at the commit, so a row may refer to one written later in
        // the same save. SQLite drops the setting at the end of each transaction, so it is given
        // again inside every one.
        connection_->execute("PRAGMA defer_foreign_keys = ON");
        writeChanges(changes);
        // Rewrites run after the record changes, so they also reach rows inserted or updated by
        // this save.
        writePrefixRewrites(changes, rewritten);
        transaction.commit();
    } catch (const SqliteError& e) {
        skipped_.clear();
        throw storeErrorFrom(e);
    }
    // Committed: the saved values become the clean state; dropped records go back to theirs and
    // are read again below.
    std::vector<QUuid> deletedIds;
    lastSkipped_.clear();
    // Every record in pending_ has this flag set, so clearing it marks the dropped ones for the
    // loop below, which recognises them by it.
    for (const auto& object : skipped_) object->pending_ = false;
    for (const auto& object : pending_) {
        object->saveConditions_.clear();
        if (!object->pending_) {
            object->restoreCommitted();
            object->changed_.clear();
            object->changedRelationships_.clear();
            object->loadedSets_.clear();
            lastSkipped_.push_back(object->id());
            continue;
        }
        object->pending_ = false;
        if (object->deleted_) {
            deletedIds.push_back(object->id());
            unenroll(object->id());
            object->context_ = nullptr;
            continue;
        }
        object->inserted_ = false;
        // A record that only this list still holds goes away with it: its saved values are
        // never read, so they are not copied.
        if (object.use_count() == 1) continue;
        // With no separate copy, committedValue() reads values_, which now hold exactly what was
        // saved.
        object->committed_.clear();
        object->changed_.clear();
        object->changedRelationships_.clear();
    }
    pending_.clear();
    joinChanges_.clear();
    // Their changed bits are cleared by now, so the values read show at once, among them those
    // another context stored in the meantime.
    for (const auto& object : skipped_) refreshRegistered(object->entity(), {object});
    skipped_.clear();
    // Registered records that went with a deleted parent.
    for (const auto& [entity, entityChanges] : changes.entities)
        for (const QUuid& id : entityChanges.deleted)
            if (auto o = registeredObject(id)) {
                // The records deleted directly were unregistered above and are not found here;
                // what remains are the children that went with them.
                o->deleted_ = true;
                o->context_ = nullptr;
                unenroll(id);
            }
    // Registered records take the rewritten values, in the order the rewrites ran.
    for (const auto& [id, i] : rewritten) {
        // Repeats each rewrite in memory instead of reading the row again. With "a/" to "b/" and
        // then "b/" to "c/", the id of "a/x" is listed twice and the record goes to "b/x" and then
        // "c/x", as the database did.
        auto o = registeredObject(id);
        const PrefixRewrite& r = rewrites_[i];
        const auto index = static_cast<std::size_t>(r.attribute);
        // Passes over records not held here and values that no longer begin with the old prefix.
        // beginsWith() also makes sure the value is text, which the std::get below relies on.
        if (!o || &o->entity() != r.entity || !beginsWith(o->committedValue(index), r.from)) continue;
        o->takeStoredValue(index, r.to + std::get<std::string>(o->committedValue(index)).substr(r.from.size()));
    }
    // Cleared only now, because the indexes in rewritten refer to this list.
    rewrites_.clear();
    pruneReleased();
    // mergeChanges() compares the count behind saves() to tell whether prepared rows were read
    // before this save and may be out of date.
    if (held_) held_->noteSaved();
    // A copy is kept, because the change set itself is moved into publish(). Publishing comes
    // last, when the context is clean again.
    lastSaved_ = changes;
    store_->publish(std::move(changes), connection_.get());
}

// A released record's entry would otherwise keep its whole allocation (made with make_shared)
// alive as long as the context. Pruning once the registry has doubled keeps the cost per save
// flat.
void ObjectContext::pruneReleased() {
    if (registered_.size() <= pruneAbove_) return;
    for (auto it = registered_.begin(); it != registered_.end();)
        it = it.value().expired() ? registered_.erase(it) : std::next(it);
    // With 3000 live records left, the next pruning waits until the registry is above 6000; with
    // 200 left, the floor of 1024 applies.
    pruneAbove_ = std::max<qsizetype>(1024, 2 * registered_.size());
}

// Works in memory alone, since nothing queued has been written. Inserted records are detached and
// count as deleted, stored ones go back to their committed values, and those marked deleted are
// live again.
void ObjectContext::rollback() {
    for (const auto& object : pending_) {
        object->pending_ = false;
        object->saveConditions_.clear();
        if (object->inserted_) {
            unenroll(object->id());
            object->context_ = nullptr;
            object->deleted_ = true;
            continue;
        }
        object->restoreCommitted();
        object->changed_.clear();
        object->changedRelationships_.clear();
        // Loaded relationships may contain unsaved additions and removals, so they are forgotten
        // and read again when next needed.
        object->loadedSets_.clear();
        object->deleted_ = false;
    }
    pending_.clear();
    joinChanges_.clear();
    rewrites_.clear();
}

// Reads the given records' rows again into the objects. Unsaved edits stay visible, because
// takeStoredValue() shows a new value only for an unchanged attribute. A record whose row is gone
// stays as it is, and a database error is logged, not thrown.
void ObjectContext::refreshRegistered(const EntityDescription& entity,
                                      const std::vector<std::shared_ptr<ManagedObject>>& objects) {
    const auto take = [](ManagedObject& object, const SqliteStatement& s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) object.takeStoredValue(i, s.column(static_cast<int>(i)));
    };
    const std::size_t n = entity.attributes.size();
    try {
        if (objects.size() <= refreshOneByOneLimit) {
            auto& s = connection_->cached(
                fmt::format("SELECT {} FROM {} e WHERE e.id = ?", selectColumns(entity), entity.table));
            for (const auto& object : objects) {
                s.bind(1, object->committedValue(0));
                if (s.step()) take(*object, s, n);
                // SQLite refuses to bind a statement that is still standing on a row, so it is
                // reset before the next record.
                s.reset();
            }
            return;
        }
        // Many records: one id-list fetch per chunk instead of one statement per record.
        QHash<QUuid, ManagedObject*> byId;
        // byId can hold plain pointers, because objects keeps the records alive for the whole
        // call.
        std::vector<QUuid> ids;
        ids.reserve(objects.size());
        for (const auto& object : objects) {
            byId.insert(object->id(), object.get());
            ids.push_back(object->id());
        }
        readRowsWithIds(*connection_, entity, ids, [&](const QUuid& id, const SqliteStatement& s) {
            if (ManagedObject* object = byId.value(id)) take(*object, s, n);
        });
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", entity.name, priv(std::string(e.what())));
    }
}

// Uses the connection passed in and no state of the context. take is called with the statement on
// a row and must copy what it needs before returning. Rows come in no promised order, and an id
// without a row gets no call.
void ObjectContext::readRowsWithIds(SqliteConnection& connection, const EntityDescription& entity,
                                    const std::vector<QUuid>& ids,
                                    const std::function<void(const QUuid&, const SqliteStatement&)>& take) {
    const std::string select = fmt::format("SELECT {} FROM {} e WHERE ", selectColumns(entity), entity.table);
    // 12000 ids are read in three statements of 5000, 5000 and 2000; the std::min below cuts the
    // last chunk. No ids means no statement.
    for (std::size_t start = 0; start < ids.size(); start += refreshChunk) {
        const auto from = ids.begin() + static_cast<std::ptrdiff_t>(start);
        SqlFragment f = Predicate::idIn(std::vector<QUuid>(from, from + static_cast<std::ptrdiff_t>(
                                                                           std::min(refreshChunk, ids.size() - start))))
                            .toSql(entity);
        auto& s = connection.cached(select + f.sql);
        s.bindAll(f.parameters);
        while (s.step())
            if (const auto id = uuidFromValue(s.column(0))) take(*id, s);
        s.reset();
    }
}

// Brings the registered records up to date with a save made by another context; its own saves were
// applied in save() already. Changed records get their new stored values, deleted ones are
// detached, and records not held here cost no read of their rows.
void ObjectContext::mergeChanges(const ChangeSet& changes) {
    if (changes.source == this) return;
    // May be null. Updated ids are then looked up one by one and the stale records' rows are read
    // on this context's connection.
    const PreparedChanges* prepared = changes.prepared.get();
    // Rows read for this context after the commit, unless a save of its own came after them.
    const bool preparedRows = prepared != nullptr && held_ && prepared->heldBy == held_.get() && prepared->rowsRead &&
                              prepared->heldSaves == held_->saves();
    for (const auto& [entityName, entityChanges] : changes.entities) {
        const EntityDescription* entity = entityNamed(entityName);
        if (entity == nullptr) continue;
        std::vector<std::shared_ptr<ManagedObject>> stale;
        // Forgets a loaded relationship that changed elsewhere, so it is read again when next
        // needed, unless it has unsaved changes here, which would be lost. The record is then
        // queued for new attribute values.
        const auto noteStale = [&](std::shared_ptr<ManagedObject> object, const std::vector<std::string>& keys) {
            for (const auto& key : keys)
                if (entity->relationship(key) && object->changedRelationships_.count(key) == 0)
                    object->loadedSets_.erase(std::remove_if(object->loadedSets_.begin(), object->loadedSets_.end(),
                                                             [&](const auto& s) { return s.first == key; }),
                                              object->loadedSets_.end());
            stale.push_back(std::move(object));
        };
        // Maps a record id to its position in entityChanges.updated.
        const QHash<QUuid, std::size_t>* index = nullptr;
        if (prepared != nullptr)
            if (const auto found = prepared->updatedIndex.find(entityName); found != prepared->updatedIndex.end())
                index = &found->second;
        // Walks the shorter side: with 50 records registered and 20000 updated, 50 lookups replace
        // 20000.
        if (index != nullptr && static_cast<std::size_t>(registered_.size()) < entityChanges.updated.size()) {
            // Fewer records held than changed: look the held ones up in the saving thread's index.
            for (auto it = registered_.cbegin(); it != registered_.cend(); ++it) {
                const auto position = index->constFind(it.key());
                // The position is used only if it lies within the list and the entry there has the
                // same id.
                if (position == index->constEnd() || *position >= entityChanges.updated.size() ||
                    entityChanges.updated[*position].first != it.key())
                    continue;
                auto object = it.value().lock();
                if (!object || &object->entity() != entity) continue;
                noteStale(std::move(object), entityChanges.updated[*position].second);
            }
        } else {
            for (const auto& [id, keys] : entityChanges.updated) {
                auto object = registeredObject(id);
                if (!object || &object->entity() != entity) continue;
                noteStale(std::move(object), keys);
            }
        }
        if (preparedRows) {
            // Take the rows read on the saving thread; read only those registered since.
            std::vector<std::shared_ptr<ManagedObject>> unread;
            for (auto& object : stale) {
                // A record without a prepared row, or with one whose length does not fit its
                // attributes, is read from the database below.
                const auto row = prepared->rows.constFind(object->id());
                if (row == prepared->rows.constEnd() || row->size() != object->values_.size()) {
                    unread.push_back(std::move(object));
                    continue;
                }
                for (std::size_t i = 0; i < row->size(); ++i) object->takeStoredValue(i, (*row)[i]);
            }
            stale = std::move(unread);
        }
        if (!stale.empty()) refreshRegistered(*entity, stale);
        for (const QUuid& id : entityChanges.deleted) {
            auto object = registeredObject(id);
            if (!object) continue;
            unenroll(id);
            // The row is gone, so unsaved edits to the record are dropped with it; left in
            // pending_, the next save would try to update a row that no longer exists.
            if (object->pending_) {
                pending_.erase(std::remove(pending_.begin(), pending_.end(), object), pending_.end());
                object->pending_ = false;
            }
            object->deleted_ = true;
            object->context_ = nullptr;
        }
        // Relationship sets that list deleted records.
        if (!entityChanges.deleted.empty()) {
            // Filled at the first record that has a relationship loaded, so a context without any
            // does not build the set. Records of all entities are checked, since any of them may
            // list the deleted ids.
            QSet<QUuid> gone;
            for (auto it = registered_.begin(); it != registered_.end(); ++it) {
                auto o = it.value().lock();
                if (!o || o->loadedSets_.empty()) continue;
                if (gone.isEmpty()) gone = QSet<QUuid>(entityChanges.deleted.begin(), entityChanges.deleted.end());
                for (auto& [name, ids] : o->loadedSets_)
                    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const QUuid& x) { return gone.contains(x); }),
                              ids.end());
            }
        }
    }
}

}  // namespace vardel
