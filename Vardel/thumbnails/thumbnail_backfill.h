#pragma once

// What a thumbnail back-fill pass works on: the pending request of a project's pass, and the
// selection of the records that need a thumbnail, read as plain rows without loading records or
// decoding images.

#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/support/media_kind.h"

#include <QUuid>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class ObjectContext;

// The back-fill side of the thumbnail service, as project removal and refreshes see it.
class ThumbnailBackfilling {
public:
    virtual ~ThumbnailBackfilling() = default;
    // Removes the project's pass and cancels it; does not wait.
    virtual void cancelBackfill(const QUuid& project) = 0;
};

struct ThumbnailPendingBackfill {
    bool sweep = false;  // check every record of the project
    std::set<QUuid> ids; // records to check
    bool isEmpty() const { return !sweep && ids.empty(); }
};

struct ThumbnailBackfillItem {
    QUuid id;
    std::filesystem::path path;
    MediaKind kind = MediaKind::image;
    std::string contentKey;
};

// The items of one batch. Requested ids are picked unless their thumbnail (or marker) is current
// for their key; a sweep picks every record of the project whose id has no files on disk at all.
// Rows without id or relative path, or whose path leaves the folder, are skipped. None when the
// project record cannot be fetched.
std::optional<std::vector<ThumbnailBackfillItem>> collectBackfillItems(ObjectContext& context, const QUuid& project,
                                                                       const std::filesystem::path& folder,
                                                                       const ThumbnailPendingBackfill& batch,
                                                                       const std::set<QUuid>& onDisk,
                                                                       ThumbnailStore& store);

// Of the ids that have files on disk, those that no library record has any more.
std::vector<QUuid> orphanedThumbnailIDs(ObjectContext& context, const std::set<QUuid>& onDisk);

}  // namespace vardel
