/*
 * Does lookup work for a committed change set ahead of the thread that applies it. prepare() needs
 * the change set alone, while readHeldRows() queries the database for those updated records that
 * are also in HeldRecordIds, whose mutex lets one thread maintain the set as another filters
 * against it. The fields rowsRead, heldBy and heldSaves then tell whether the rows are complete
 * and which state of the view context they belong to.
 */
#include "Vardel/store/engine/prepared_changes.h"

#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/sqlite_database.h"

namespace vardel {

namespace {

// Below this many updated records of an entity the view context looks each one up itself.
constexpr std::size_t indexFrom = 4096;

}  // namespace

void HeldRecordIds::insert(const QUuid& id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
}

void HeldRecordIds::remove(const QUuid& id) {
    std::lock_guard lock(mutex_);
    ids_.remove(id);
}

std::size_t HeldRecordIds::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(ids_.size());
}

std::shared_ptr<PreparedChanges> PreparedChanges::prepare(const ChangeSet& changes, bool withMediaSummary) {
    auto prepared = std::make_shared<PreparedChanges>();
    for (const auto& [entity, entityChanges] : changes.entities) {
        if (entityChanges.updated.size() < indexFrom) continue;
        auto& index = prepared->updatedIndex[entity];
        index.reserve(static_cast<qsizetype>(entityChanges.updated.size()));
        // If a record is listed twice, its later position replaces the earlier one in the hash.
        for (std::size_t i = 0; i < entityChanges.updated.size(); ++i) index.insert(entityChanges.updated[i].first, i);
    }
    if (withMediaSummary) prepared->media = PreparedMediaSummary::prepare(changes);
    return prepared;
}

void PreparedChanges::readHeldRows(const ChangeSet& changes, const HeldRecordIds& held, SqliteConnection& connection) {
    heldBy = &held;
    // Taken before any row is read: a save that commits during the reads then makes held.saves()
    // differ from heldSaves, which reveals that the rows may be older than the view context.
    heldSaves = held.saves();
    rowsRead = false;
    rows.clear();
    try {
        for (const auto& [entityName, entityChanges] : changes.entities) {
            if (entityChanges.updated.empty()) continue;
            const EntityDescription* entity = entityNamed(entityName);
            if (entity == nullptr) continue;
            const auto ids = held.heldAmong(entityChanges.updated, [](const auto& u) -> const QUuid& { return u.first; });
            if (ids.empty()) continue;
            const std::size_t n = entity->attributes.size();
            ObjectContext::readRowsWithIds(connection, *entity, ids, [&](const QUuid& id, const SqliteStatement& s) {
                std::vector<Value> row;
                row.reserve(n);
                for (std::size_t i = 0; i < n; ++i) row.push_back(s.column(static_cast<int>(i)));
                rows.insert(id, std::move(row));
            });
        }
    } catch (const std::exception&) {
        // The view context reads them itself.
        rows.clear();
        // Rows already read for earlier entities were dropped as well, so a failure leaves an
        // empty map and not a partial one.
        return;
    }
    rowsRead = true;
}

}  // namespace vardel
