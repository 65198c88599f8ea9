#include "Vardel/thumbnails/thumbnail_image_cache.h"

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"
#include "Vardel/support/usable_processors.h"
#include "Vardel/thumbnails/thumbnail_heif_decoder.h"

#include <QCoreApplication>
#include <QImage>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <iterator>

namespace vardel {

QString thumbnailCacheKey(const QUuid& id, std::string_view contentKey) {
    QString key = QStringLiteral("t2_");
    key += id.toString(QUuid::WithoutBraces).toUpper();
    key += QLatin1Char('_');
    key += QString::fromUtf8(contentKey.data(), static_cast<qsizetype>(contentKey.size()));
    return key;
}

QString smallThumbnailCacheKey(const QString& key) { return key + QStringLiteral("_small"); }

ThumbnailImageCache::ThumbnailImageCache(std::int64_t costLimit, int countLimit, QObject* parent)
    : QObject(parent), costLimit_(costLimit), countLimit_(countLimit),
      decodeThreads_(std::clamp(usableProcessorCount() / 2, 2, 4)),
      burstThreads_(std::clamp(usableProcessorCount(), 2, 8)) {
    decoders_.setMaxThreadCount(decodeThreads_);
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

std::optional<QImage> ThumbnailImageCache::decodeFile(const std::filesystem::path& file, int coverSide) {
    // Thumbnail files are HEIC, decoded straight through libheif; other pictures (and a HEIC file
    // libheif refuses, for a clear failure) go through the imaging decoder.
    if (auto heif = decodeHeifThumbnail(file, coverSide)) {
        // The picture keeps the decoded words; nothing is copied.
        auto* pixels = new QByteArray(std::move(heif->pixels));
        return QImage(
            reinterpret_cast<const uchar*>(pixels->constData()), heif->width, heif->height, heif->width * 4,
            QImage::Format_ARGB32_Premultiplied, [](void* bytes) { delete static_cast<QByteArray*>(bytes); }, pixels);
    }
    const std::optional<DecodedImage> decoded = decodeImage(file, 0, true);
    if (!decoded || decoded->width <= 0 || decoded->height <= 0 ||
        decoded->pixels.size() < decoded->cost())
        return std::nullopt;
    const QImage rgba(reinterpret_cast<const uchar*>(decoded->pixels.constData()), decoded->width, decoded->height,
                      decoded->width * 4, QImage::Format_RGBA8888);
    return rgba.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void ThumbnailImageCache::load(const QString& key, const std::filesystem::path& file, QObject* owner,
                               std::function<void(bool)> done, Priority priority, int coverSide) {
    if (find(key)) {
        done(true);
        return;
    }
    Pending& p = pending_[key];
    p.waiters.push_back(Waiter{QPointer<QObject>(owner), owner != nullptr, std::move(done)});
    if (p.started) return;
    const bool queued = p.serial != 0;
    // A load asked ahead again, or asked again in the order-asked way, keeps its place; one asked
    // ahead before and now to be shown moves up.
    if (queued && (priority == Priority::ahead || (!newestFirst_ && p.priority == priority))) return;
    if (queued) queue_.erase(placeOf(p));
    p.file = file;
    p.coverSide = coverSide;
    p.priority = priority;
    p.serial = nextSerial_++;
    queue_.emplace(placeOf(p), key);
    // The decodes start after this turn of the event loop, so that of the keys a paint asks for
    // the newest goes first, the first one included.
    if (startScheduled_) return;
    startScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            startScheduled_ = false;
            startDecodes();
        },
        Qt::QueuedConnection);
}

void ThumbnailImageCache::raise(const QString& key) {
    auto it = pending_.find(key);
    if (it == pending_.end() || it->started || it->priority != Priority::ahead) return;
    queue_.erase(placeOf(*it));
    it->priority = Priority::shown;
    it->serial = nextSerial_++;
    queue_.emplace(placeOf(*it), key);
}

bool ThumbnailImageCache::isQueued(const QString& key) const {
    const auto it = pending_.constFind(key);
    return it != pending_.cend() && !it->started;
}

void ThumbnailImageCache::withdraw(const QString& key, QObject* owner) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    auto& waiters = it->waiters;
    std::erase_if(waiters, [owner](const Waiter& w) { return w.hasOwner && (!w.owner || w.owner == owner); });
    if (!waiters.empty() || it->started) return;
    queue_.erase(placeOf(*it));
    pending_.erase(it);
    ++counters_.loadsDropped;
}

void ThumbnailImageCache::setDecodeThreads(int threads) {
    decodeThreads_ = std::max(threads, 1);
    decoders_.setMaxThreadCount(decodeLimit());
    startDecodes();
}

bool ThumbnailImageCache::shownWaits() const {
    // The highest rank waiting is the last place's; a default Pending is to be shown.
    return !queue_.empty() && std::prev(queue_.end())->first.first == placeOf(Pending{}).first;
}

void ThumbnailImageCache::burst() {
    if (!shownWaits()) return;
    bursting_ = true;
    decoders_.setMaxThreadCount(decodeLimit());
    startDecodes();
}

void ThumbnailImageCache::startDecodes() {
    for (;;) {
        // A burst lasts while loads to be shown wait.
        if (bursting_ && !shownWaits()) {
            bursting_ = false;
            decoders_.setMaxThreadCount(decodeLimit());
        }
        if (running_ >= decodeLimit() || queue_.empty()) break;
        // The newest of the highest rank, or its oldest in the order-asked way.
        const auto last = std::prev(queue_.end());
        const auto next = newestFirst_ ? last : queue_.lower_bound(Place{last->first.first, 0});
        const QString key = next->second;
        queue_.erase(next);
        auto it = pending_.find(key);
        if (it == pending_.end()) continue;
        // Askers whose owners went meanwhile do not keep a load alive.
        std::erase_if(it->waiters, [](const Waiter& w) { return w.hasOwner && !w.owner; });
        if (it->waiters.empty()) {
            pending_.erase(it);
            ++counters_.loadsDropped;
            continue;
        }
        it->started = true;
        it->serial = 0;
        ++running_;
        ++counters_.decodesStarted;
        // Captured by init-captures, which are not const: the pool moves the task once more on its
        // thread before it takes over, and a const capture would be copied there.
        thenQueued(runHandedOver(&decoders_,
                                 [file = it->file, coverSide = it->coverSide, taskKey = key, hook = beforeDecode_] {
                                     if (hook) hook(taskKey);
                                     return decodeFile(file, coverSide);
                                 }),
                   this,
                   [this, key](std::optional<QImage> image) { finishLoad(key, std::move(image)); });
    }
}

void ThumbnailImageCache::finishLoad(const QString& key, std::optional<QImage> image) {
    --running_;
    std::vector<Waiter> waiters = pending_.take(key).waiters;
    if (image) insert(key, QPixmap::fromImage(std::move(*image)));
    // A picture larger than the whole cache is not kept: it cannot be shown from here either.
    const bool ok = contains(key);
    for (Waiter& w : waiters) {
        if (w.hasOwner && !w.owner) continue;
        w.done(ok);
    }
    startDecodes();
}

}  // namespace vardel

#include "moc_thumbnail_image_cache.cpp"
