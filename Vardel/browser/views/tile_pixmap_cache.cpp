#include "Vardel/browser/views/tile_pixmap_cache.h"

#include <algorithm>

namespace vardel {

namespace {
int percentOf(qreal dpr) { return static_cast<int>(std::lround(dpr * 100)); }
}  // namespace

TilePixmapCache::Entry* TilePixmapCache::find(const Key& key, qreal dpr) {
    auto it = entries_.find(StoredKey{key, percentOf(dpr)});
    if (it == entries_.end()) return nullptr;
    it->lastUse = ++clock_;
    return &*it;
}

TilePixmapCache::Entry& TilePixmapCache::insert(const Key& key, qreal dpr, QPixmap pixmap, QSizeF size) {
    ++painted_;
    if (entries_.size() >= std::max(limit_, 1)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->lastUse < oldest->lastUse) oldest = it;
        entries_.erase(oldest);
    }
    return *entries_.insert(StoredKey{key, percentOf(dpr)}, Entry{std::move(pixmap), size, ++clock_});
}

}  // namespace vardel
