#pragma once

// Work on a committed change set that the saving thread does before the store's notification
// reaches the GUI thread, so that the view context and the media change feed only apply results
// there: an index of the updated records, the current rows of the updated records the view
// context holds, and the media summary of the records whose project the change set names.

#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/engine/store_value.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class SqliteConnection;
struct ChangeSet;

// The ids of the live records the view context holds, readable from any thread, and a count of
// the view context's own committed saves.
class HeldRecordIds {
public:
    void insert(const QUuid& id);
    void remove(const QUuid& id);
    std::size_t size() const;
    // The ids of the list that are held, in list order.
    template <typename Range, typename IdOf>
    std::vector<QUuid> heldAmong(const Range& range, IdOf idOf) const {
        std::vector<QUuid> out;
        std::lock_guard lock(mutex_);
        if (ids_.isEmpty()) return out;
        for (const auto& item : range) {
            const QUuid& id = idOf(item);
            if (ids_.contains(id)) out.push_back(id);
        }
        return out;
    }

    // Counted after each commit of the view context.
    void noteSaved() { saves_.fetch_add(1, std::memory_order_acq_rel); }
    std::uint64_t saves() const { return saves_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    QSet<QUuid> ids_;
    std::atomic<std::uint64_t> saves_{0};
};

struct PreparedChanges {
    // Per entity name: each updated record's id and its position in EntityChanges::updated.
    std::map<std::string, QHash<QUuid, std::size_t>, std::less<>> updatedIndex;

    // The view context these rows were read for, and how many of its saves had committed before
    // they were read: a save of it since then may be newer than the rows.
    const HeldRecordIds* heldBy = nullptr;
    std::uint64_t heldSaves = 0;
    bool rowsRead = false;
    // Every attribute, in entity order, of the updated records the view context held, read after
    // the commit.
    QHash<QUuid, std::vector<Value>> rows;

    // The media summary as far as the change set tells it; absent when not asked for. An empty
    // one holds a change set that touched no media.
    std::optional<std::optional<PreparedMediaSummary>> media;

    // Builds the index, and the media summary when asked for (no store access).
    static std::shared_ptr<PreparedChanges> prepare(const ChangeSet& changes, bool withMediaSummary);
    // Reads the rows of the updated records that held lists, over connection (on its thread).
    // Leaves rowsRead false when a read fails.
    void readHeldRows(const ChangeSet& changes, const HeldRecordIds& held, SqliteConnection& connection);
};

}  // namespace vardel
