/*
 * Does work on a change set ahead of the view context that will merge it. prepare indexes large
 * update lists by record id and, if asked, builds the media summary; readHeldRows then loads the
 * current rows of those updated records that the context holds. HeldRecordIds guards its id set
 * with a mutex, so threads can share it. Consumers must check rowsRead before relying on rows.
 */
#include "Vardel/library/prepared_changes.h"

#include "Vardel/library/change_set.h"
#include "Vardel/library/entity_description.h"
#include "Vardel/library/managed_object.h"
#include "Vardel/library/predicate.h"
#include "Vardel/library/sqlite_database.h"

#include <fmt/format.h>

#include <algorithm>

namespace vardel {

namespace {

// Rows read per id-list statement.
constexpr std::size_t rowChunk = 5000;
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
        // An entity with 4095 updates gets no index and one with 4096 does, so a missing entry is
        // normal.
        if (entityChanges.updated.size() < indexFrom) continue;
        auto& index = prepared->updatedIndex[entity];
        index.reserve(static_cast<qsizetype>(entityChanges.updated.size()));
        // The index stores positions in the updated list, so it is valid only for this change set
        // with its order unchanged.
        for (std::size_t i = 0; i < entityChanges.updated.size(); ++i) index.insert(entityChanges.updated[i].first, i);
    }
    if (withMediaSummary) prepared->media = PreparedMediaSummary::prepare(changes);
    return prepared;
}

void PreparedChanges::readHeldRows(const ChangeSet& changes, const HeldRecordIds& held, SqliteConnection& connection) {
    // Kept as a plain pointer without ownership. The save count is taken before any row is read,
    // so that saves made during the reading can be told from earlier ones.
    heldBy = &held;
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
            std::string columns;
            // Columns follow attribute order, so value i of a row belongs to attribute i. The id
            // is read from column 0 below, which requires it to be the entity's first attribute.
            for (const auto& a : entity->attributes) columns += fmt::format("{}e.\"{}\"", columns.empty() ? "" : ", ", a.name);
            const std::size_t n = entity->attributes.size();
            // With 12000 held ids this runs three statements, for 5000, 5000 and 2000 ids.
            for (std::size_t start = 0; start < ids.size(); start += rowChunk) {
                std::vector<QUuid> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + rowChunk)));
                SqlFragment f = Predicate::idIn(std::move(chunk)).toSql(*entity);
                auto& s = connection.cached(fmt::format("SELECT {} FROM {} e WHERE {}", columns, entity->table, f.sql));
                s.bindAll(f.parameters);
                while (s.step()) {
                    const auto id = uuidFromValue(s.column(0));
                    if (!id) continue;
                    std::vector<Value> row;
                    row.reserve(n);
                    for (std::size_t i = 0; i < n; ++i) row.push_back(s.column(static_cast<int>(i)));
                    rows.insert(*id, std::move(row));
                }
                s.reset();
            }
        }
    } catch (const std::exception&) {
        // The view context reads them itself.
        rows.clear();
        return;
    }
    // Reached only when each entity was read without an exception; a partial result is cleared and
    // leaves the flag false.
    rowsRead = true;
}

}  // namespace vardel
