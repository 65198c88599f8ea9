#include "Vardel/components/thumbnail_image_cache.h"

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/support/queued_continuation.h"

#include <QCoreApplication>
#include <QImage>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace vardel {

QString thumbnailCacheKey(const QUuid& id, std::string_view contentKey) {
    QString key = QStringLiteral("t2_");
    key += id.toString(QUuid::WithoutBraces).toUpper();
    key += QLatin1Char('_');
    key += QString::fromUtf8(contentKey.data(), static_cast<qsizetype>(contentKey.size()));
    return key;
}

ThumbnailImageCache::ThumbnailImageCache(std::int64_t costLimit, int countLimit, QObject* parent)
    : QObject(parent), costLimit_(costLimit), countLimit_(countLimit) {
    decoders_.setMaxThreadCount(2);
}

ThumbnailImageCache::~ThumbnailImageCache() { decoders_.waitForDone(); }

ThumbnailImageCache& ThumbnailImageCache::shared() {
    static ThumbnailImageCache* cache = new ThumbnailImageCache(defaultCostLimit, defaultCountLimit, qApp);
    return *cache;
}

void ThumbnailImageCache::setLimits(std::int64_t costLimit, int countLimit) {
    costLimit_ = costLimit;
    countLimit_ = countLimit;
    evict();
}

const QPixmap* ThumbnailImageCache::find(const QString& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->position);
    return &it->picture;
}

void ThumbnailImageCache::insert(const QString& key, const QPixmap& picture) {
    const std::int64_t cost = static_cast<std::int64_t>(picture.width()) * picture.height() * 4;
    remove(key);
    if (cost > costLimit_ || countLimit_ <= 0) return;
    order_.push_front(key);
    entries_.insert(key, Entry{picture, cost, order_.begin()});
    totalCost_ += cost;
    evict();
}

bool ThumbnailImageCache::copy(const QString& fromKey, const QString& toKey) {
    const QPixmap* picture = find(fromKey);
    if (!picture) return false;
    const QPixmap same = *picture;
    insert(toKey, same);
    return contains(toKey);
}

void ThumbnailImageCache::remove(const QString& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    totalCost_ -= it->cost;
    order_.erase(it->position);
    entries_.erase(it);
}

void ThumbnailImageCache::removeAll() {
    entries_.clear();
    order_.clear();
    totalCost_ = 0;
}

void ThumbnailImageCache::evict() {
    while (!order_.empty() && (totalCost_ > costLimit_ || static_cast<int>(entries_.size()) > countLimit_))
        remove(order_.back());
}

std::optional<QImage> ThumbnailImageCache::decodeFile(const std::filesystem::path& file) {
    const std::optional<DecodedImage> decoded = decodeImage(file, 0, true);
    if (!decoded || decoded->width <= 0 || decoded->height <= 0 ||
        decoded->pixels.size() < decoded->cost())
        return std::nullopt;
    const QImage rgba(reinterpret_cast<const uchar*>(decoded->pixels.constData()), decoded->width, decoded->height,
                      decoded->width * 4, QImage::Format_RGBA8888);
    return rgba.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void ThumbnailImageCache::load(const QString& key, const std::filesystem::path& file, QObject* owner,
                               std::function<void(bool)> done) {
    if (find(key)) {
        done(true);
        return;
    }
    const bool first = !pending_.contains(key);
    pending_[key].push_back(Waiter{QPointer<QObject>(owner), owner != nullptr, std::move(done)});
    if (!first) return;
    thenQueued(QtConcurrent::run(&decoders_, [file] { return decodeFile(file); }), this, [this, key](std::optional<QImage> image) { finishLoad(key, std::move(image)); });
}

void ThumbnailImageCache::finishLoad(const QString& key, std::optional<QImage> image) {
    std::vector<Waiter> waiters = pending_.take(key);
    if (image) insert(key, QPixmap::fromImage(std::move(*image)));
    // A picture larger than the whole cache is not kept: it cannot be shown from here either.
    const bool ok = contains(key);
    for (Waiter& w : waiters) {
        if (w.hasOwner && !w.owner) continue;
        w.done(ok);
    }
}

}  // namespace vardel
