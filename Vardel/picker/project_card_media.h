#pragma once

// The covers (the three newest media records) and item counts of the start window's projects, read
// in one pass on a context of their own off the GUI thread.

#include "Vardel/thumbnails/thumbnail_tile_loader.h"

#include <QFuture>
#include <QHash>
#include <QUuid>

#include <memory>
#include <vector>

namespace vardel {

class LibraryStore;

namespace ProjectCardData {

struct Media {
    // What the tiles read of the covers: the newest media records by file date, at most 3; plain
    // values, so that they cross threads.
    std::vector<TileRecord> covers;
    qint64 itemCount = 0;
};

// One entry per project id; a project without media has no covers and a count of 0. A failed read
// counts 0 (covers) or gives no covers (count kept). No store: an empty result.
QHash<QUuid, Media> readMedia(const std::vector<QUuid>& projects, const std::shared_ptr<LibraryStore>& store);
// readMedia on the thread pool.
QFuture<QHash<QUuid, Media>> media(std::vector<QUuid> projects, std::shared_ptr<LibraryStore> store);

}  // namespace ProjectCardData

}  // namespace vardel
