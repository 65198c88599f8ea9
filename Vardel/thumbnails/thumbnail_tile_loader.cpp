/*
 * Keeps one state per tile in states_ and brings its thumbnail from lookup to paint. load() shows
 * a verified thumbnail at once or queues a currency check for a small thread pool;
 * finishCurrencyCheck() then shows the file or asks the source to make it, and pictureArrived()
 * and finishRequest() settle the tile. Painting goes through content(), which asks the image cache
 * for a decode, and decodeFinished() reports how it went. Every load has a serial and a token, so
 * late results of a cancelled or replaced load are dropped. The states have no lock; the check
 * queue, which pool threads drain, has one.
 */
#include "Vardel/thumbnails/thumbnail_tile_loader.h"

#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/scanning/cancellation_token.h"
#include "Vardel/thumbnails/thumbnail_heif_decoder.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/thumbnail_content_key.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/thread_handover.h"
#include "Vardel/support/pool_handover.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <deque>
#include <mutex>

namespace vardel {

namespace {

// Tiles that left the band keep their state (a reappearing tile shows at once); beyond this many
// records the states of tiles outside the band are dropped.
constexpr std::size_t kStateLimit = 4096;

}  // namespace

// The fields do not refresh the key themselves: code that sets the hash, date or size calls this
// afterwards, or the tile goes on being compared under the old key.
void TileRecord::makeKey() { contentKey = thumbnailContentKey(fileHash, fileDate, fileSize); }

TileRecord TileRecord::from(const MediaEntity& media) {
    TileRecord r;
    r.id = media.id();
    r.relativePath = media.relativePath();
    r.fileHash = media.fileHash();
    r.fileDate = media.fileDate();
    r.fileSize = media.fileSize();
    r.kind = media.mediaKind();
    // A record taken out of its context counts as gone even when it is not marked deleted.
    r.live = !media.isDeleted() && media.managedObjectContext() != nullptr;
    r.contentKey = media.thumbnailContentKey();
    return r;
}

LoadedThumbnail LoadedThumbnail::rekeying(const LoadedThumbnail& old, const std::string& newKey, const QUuid& id,
                                          ThumbnailImageCache& cache) {
    const QString from = thumbnailCacheKey(id, old.contentKey), to = thumbnailCacheKey(id, newKey);
    cache.copy(from, to);
    // The small copy has a key of its own, derived from the full one. Without this second copy, a
    // tile drawn small would have to decode its picture again after the change of key.
    cache.copy(smallThumbnailCacheKey(from), smallThumbnailCacheKey(to));
    // The path is kept because thumbnails are looked up by id alone; the content key is what
    // changes.
    return LoadedThumbnail{old.url, newKey};
}

// MARK: the service's source

bool ServiceThumbnailTileSource::isVerified(const QUuid& id, const std::string& contentKey) {
    return service_.store().verifiedThumbnailKeys().holds(id, contentKey);
}

std::filesystem::path ServiceThumbnailTileSource::thumbnailURL(const QUuid& id) {
    return service_.store().thumbnailURL(id);
}

std::optional<QColor> ServiceThumbnailTileSource::cachedDominantColor(const QUuid& id, const std::string& contentKey) {
    const auto hsb = service_.store().cachedDominantColor(id, contentKey);
    if (!hsb) return std::nullopt;
    // fromHsvF() takes components from 0 to 1 and gives an invalid colour outside that range, so a
    // stored 1.02 becomes 1.0 here.
    const auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    return QColor::fromHsvF(unit(hsb->h), unit(hsb->s), unit(hsb->b), 1.0f);
}

bool ServiceThumbnailTileSource::thumbnailIsCurrent(const QUuid& id, const std::string& contentKey) {
    return service_.store().thumbnailIsCurrent(id, contentKey);
}

QFuture<std::optional<std::filesystem::path>> ServiceThumbnailTileSource::thumbnail(
    const QUuid& id, const std::filesystem::path& file, MediaKind kind, const std::string& contentKey,
    std::shared_ptr<CancellationToken> asker) {
    return service_.thumbnailAsync(id, file, kind, contentKey, true, std::move(asker));
}

namespace {

// The picture the service made, in the form the image cache holds; none for a form it does not take.
std::optional<QImage> shownPicture(const vips::VImage& picture) {
    // A one-band grey picture or one with 16-bit samples, for instance, gives none; the tile then
    // waits for the saved file.
    if (picture.format() != VIPS_FORMAT_UCHAR || (picture.bands() != 3 && picture.bands() != 4)) return std::nullopt;
    const auto* pixels = static_cast<const uchar*>(picture.data());
    if (!pixels || picture.width() <= 0 || picture.height() <= 0) return std::nullopt;
    // The row length is passed because QImage otherwise expects rows padded to 4 bytes, while
    // these are packed. A picture 101 pixels wide with 3 bands has rows of 303 bytes; read as 304,
    // each row would be shifted against the one before.
    const QImage view(pixels, picture.width(), picture.height(), picture.width() * picture.bands(),
                      picture.bands() == 3 ? QImage::Format_RGB888 : QImage::Format_RGBA8888);
    // A copy: the picture's pixels belong to the job.
    return view.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

QFuture<std::optional<std::filesystem::path>> ServiceThumbnailTileSource::thumbnailShowingPicture(
    const QUuid& id, const std::filesystem::path& file, MediaKind kind, const std::string& contentKey,
    std::shared_ptr<CancellationToken> asker, PictureReady picture) {
    // Stays empty when the caller wants no early picture.
    ThumbnailService::PictureReady made;
    if (picture) {
        // The asker is captured as a copy, since the pointer itself is moved into the service call
        // below.
        made = [picture = std::move(picture), asker](const vips::VImage& image) {
            // Tested before the conversion, so no pixels are copied for a tile that no longer
            // wants them.
            if (isCancelled(asker)) return;
            if (auto shown = shownPicture(image)) picture(std::move(*shown));
        };
    }
    return service_.thumbnailAsync(id, file, kind, contentKey, true, std::move(asker), std::move(made));
}

void ServiceThumbnailTileSource::discardThumbnail(const QUuid& id, const std::string& contentKey) {
    service_.discardThumbnail(id, contentKey);
}

bool ServiceThumbnailTileSource::isUnsaved(const QUuid& id, const std::string& contentKey) {
    return service_.isUnsaved(id, contentKey);
}

// MARK: tiles

struct ThumbnailTileLoader::CheckRequest {
    QUuid id;
    // Compared with the serial of the state's task when the result comes back.
    std::uint64_t serial = 0;
    std::string contentKey;
    std::shared_ptr<CancellationToken> token;
    // The folder as it was when the check was queued. Without one, a thumbnail that is not current
    // cannot be asked for.
    std::optional<std::filesystem::path> folder;
    std::string relativePath;
};

// Three outcomes: current is true and the thumbnail can be shown; file is set and the thumbnail
// has to be made from it; or neither, when there was no folder or the path did not resolve inside
// it.
struct ThumbnailTileLoader::CheckResult {
    QUuid id;
    std::uint64_t serial = 0;
    bool current = false;
    std::optional<std::filesystem::path> file;
};

// Shared between the loader and the task that drains it.
struct ThumbnailTileLoader::CheckQueue {
    std::mutex mutex;
    std::deque<CheckRequest> pending;
    // True from the start of a drain until that drain finds pending empty. It is read and written
    // under the mutex.
    bool draining = false;
};

ThumbnailTileLoader::ThumbnailTileLoader(std::shared_ptr<ThumbnailTileSource> source, ThumbnailImageCache* cache,
                               QObject* parent)
    : QObject(parent), source_(std::move(source)), cache_(cache ? cache : &ThumbnailImageCache::shared()),
      checkQueue_(std::make_shared<CheckQueue>()) {
    // The drain of the check queue and the blocking discards of retryAfterDisplayFailure() share
    // this pool; with two threads, one slow discard leaves a thread for the checks.
    checks_.setMaxThreadCount(2);
}

ThumbnailTileLoader::~ThumbnailTileLoader() {
    // Cancelling comes before the wait: the drain then skips the checks still queued instead of
    // reading the disk for each of them.
    for (auto& [id, state] : states_) cancelGeneration(state);
    checks_.waitForDone();
}

// The reference stays good when other states are added, as an unordered_map does not move its
// elements; it ends when forgetOldStates() erases the state.
ThumbnailTileLoader::State& ThumbnailTileLoader::stateFor(const TileRecord& record) {
    auto it = states_.find(record.id);
    if (it != states_.end()) return it->second;
    // Runs before the new state is added: with neither appeared nor a task set yet, the new one
    // would be dropped as well.
    forgetOldStates();
    State& state = states_[record.id];
    state.record = record;
    return state;
}

void ThumbnailTileLoader::forgetOldStates() {
    // The limit is soft: tiles in the band or with a task stay, so 5000 tiles in the band keep
    // 5000 states. A dropped state also forgets which key was retried, so a failing thumbnail gets
    // one more retry when its tile comes back.
    if (states_.size() < kStateLimit) return;
    for (auto it = states_.begin(); it != states_.end();) {
        if (!it->second.appeared && !it->second.task) it = states_.erase(it);
        else ++it;
    }
}

void ThumbnailTileLoader::setProjectFolder(std::optional<std::filesystem::path> folder) {
    if (folder == folder_) return;
    folder_ = std::move(folder);
    for (auto& [id, state] : states_) {
        if (!state.appeared || !state.record.live) continue;
        // Reload unless the current thumbnail is shown already.
        if (state.loaded && state.loaded->contentKey == state.record.contentKey) continue;
        // A check queued earlier carries the old folder; load() cancels it and queues one with the
        // new folder.
        load(id, state);
    }
}

void ThumbnailTileLoader::appear(const TileRecord& record) {
    State& state = stateFor(record);
    // stateFor() fills in the record of a new state only, so a returning tile gets its fresh
    // record here.
    state.record = record;
    state.appeared = true;
    if (!record.live) return;
    // Also runs for a tile that still holds a thumbnail: it stays in place while an unverified key
    // is checked again.
    load(record.id, state);
}

void ThumbnailTileLoader::disappear(const QUuid& id) {
    auto it = states_.find(id);
    if (it == states_.end()) return;
    // With the load cancelled below as well, forgetOldStates() may now drop this state.
    it->second.appeared = false;
    cancelGeneration(it->second);
    withdrawDecode(it->second);
    // The scaled copy is remade when the tile shows again; the decoded picture stays in the cache.
    it->second.scaled = Scaled{};
}

void ThumbnailTileLoader::leaveScreen(const QUuid& id) {
    auto it = states_.find(id);
    // Unlike in disappear(), the load goes on.
    if (it != states_.end()) withdrawDecode(it->second);
}

void ThumbnailTileLoader::withdrawDecode(State& state) {
    if (state.requestedDecode.isEmpty()) return;
    cache_->withdraw(state.requestedDecode, this);
    // Cleared so that the next requestDecode() for this key asks the cache again instead of taking
    // it as still pending.
    state.requestedDecode.clear();
}

void ThumbnailTileLoader::prefetch(const TileRecord& record, bool ahead) {
    if (decodesHeld_ || !record.live) return;
    auto it = states_.find(record.id);
    if (it == states_.end()) return;
    State& state = it->second;
    // Either form of the picture will do, since content() paints from the own-size one as well as
    // from the small one. A thumbnail held for another content key is not worth decoding.
    if (!state.loaded || state.loaded->contentKey != record.contentKey || cache_->contains(state.cacheKey) ||
        cache_->contains(decodeKey(state)))
        return;
    requestDecode(record.id, state, ahead);
}

// A side of 0 means not known and selects the file's own size; a side equal to the limit still
// takes the small copy.
bool ThumbnailTileLoader::decodesSmall() const { return shownSide_ > 0 && shownSide_ <= kEmbeddedThumbnailShortSide; }

QString ThumbnailTileLoader::decodeKey(const State& state) const {
    // An empty key is returned as it is, so no small key is built for a tile that holds nothing.
    // The key is worked out at each call because the shown side can change between asking for a
    // decode and its end.
    if (state.cacheKey.isEmpty() || !decodesSmall()) return state.cacheKey;
    return smallThumbnailCacheKey(state.cacheKey);
}

// Needs state.loaded to be set, as its path is read below; content() and prefetch() test that
// first.
void ThumbnailTileLoader::requestDecode(const QUuid& id, State& state, bool ahead) {
    const QString cacheKey = decodeKey(state);
    // A key that failed is not asked again until retryAfterDisplayFailure() clears it; otherwise
    // each repaint would start the same failing decode.
    if (state.failedDecode == cacheKey) return;
    if (state.requestedDecode == cacheKey) {
        // Asked ahead before and now to be shown: it moves up.
        if (!ahead && state.requestedAhead) {
            state.requestedAhead = false;
            cache_->raise(cacheKey);
        }
        return;
    }
    // A request under another key is left over from an earlier thumbnail or shown side and is no
    // longer wanted.
    withdrawDecode(state);
    // Noted before the cache is called, so that decodeFinished() finds the request however early
    // it is reached.
    state.requestedDecode = cacheKey;
    state.requestedAhead = ahead;
    QPointer<ThumbnailTileLoader> self(this);
    cache_->load(
        cacheKey, state.loaded->url, this,
        [self, id, cacheKey](bool ok) {
            if (self) self->decodeFinished(id, cacheKey, ok);
        },
        ahead ? ThumbnailImageCache::Priority::ahead : ThumbnailImageCache::Priority::shown,
        decodesSmall() ? shownSide_ : 0);
}

void ThumbnailTileLoader::update(const TileRecord& record) {
    auto it = states_.find(record.id);
    if (it == states_.end()) return;
    State& state = it->second;
    // Compared before the record is overwritten below.
    const bool keyChanged = state.record.contentKey != record.contentKey;
    state.record = record;
    if (!record.live) {
        cancelGeneration(state);
        Q_EMIT tileChanged(record.id);
        return;
    }
    if (keyChanged) {
        // The body stops showing the old thumbnail at once; load() decides what comes next.
        Q_EMIT tileChanged(record.id);
        // A tile outside the band waits for appear(), which loads with the record stored above.
        if (state.appeared) load(record.id, state);
    }
}

void ThumbnailTileLoader::cancelGeneration(State& state) {
    state.shownBeforeSaved = false;
    if (!state.task) return;
    // The drain and the source hold this token too and can see the cancel. Dropping the task makes
    // findCurrentTask() turn away results already on their way back.
    state.task->token->cancel();
    state.task.reset();
}

bool ThumbnailTileLoader::hasNoThumbnail(const TileRecord& record) const {
    const auto it = states_.find(record.id);
    if (it == states_.end()) return false;
    const State& state = it->second;
    if (state.loaded && state.loaded->contentKey == record.contentKey) return false;
    // The refusal is stored with its key, so it ends by itself when the record's content changes.
    return state.unavailableKey == record.contentKey;
}

void ThumbnailTileLoader::setLoaded(const QUuid& id, State& state, std::optional<LoadedThumbnail> loaded) {
    if (loaded) state.unavailableKey.reset();
    // An equal thumbnail causes no signal, so confirming what a tile already holds does not
    // repaint it.
    if (state.loaded == loaded) return;
    state.loaded = std::move(loaded);
    // loaded is assigned nowhere else, which keeps cacheKey in step with it: empty when there is
    // no thumbnail.
    state.cacheKey = state.loaded ? thumbnailCacheKey(id, state.loaded->contentKey) : QString();
    Q_EMIT tileChanged(id);
}

void ThumbnailTileLoader::load(const QUuid& id, State& state) {
    const TileRecord& r = state.record;
    const std::string& key = r.contentKey;
    if (source_->isVerified(id, key)) {
        // A check or request still running is dropped, so its late result cannot replace what is
        // shown here.
        cancelGeneration(state);
        if (!state.loaded) {
            // Say the tile shows the key made from date D and size 500, and the record then gains
            // a hash. The key built without the hash still equals the shown one, so the picture is
            // carried over. Had the size become 600, the two would differ and the thumbnail would
            // be taken as a new one.
            setLoaded(id, state, LoadedThumbnail{source_->thumbnailURL(id), key});
        } else if (key.starts_with("h:") && state.loaded->contentKey != key &&
                   thumbnailContentKey(std::nullopt, r.fileDate, r.fileSize) == state.loaded->contentKey) {
            // Hashed since its thumbnail was shown, same contents: keep the picture under the new key.
            setLoaded(id, state, LoadedThumbnail::rekeying(*state.loaded, key, id, *cache_));
        } else {
            setLoaded(id, state, LoadedThumbnail{source_->thumbnailURL(id), key});
        }
        return;
    }
    cancelGeneration(state);
    // The serial tells apart loads of the same id: when load 8 has replaced load 7, a result with
    // serial 7 does not match the task and changes nothing.
    Task task{std::make_shared<CancellationToken>(), nextSerial_++};
    state.task = task;
    queueCheck(CheckRequest{id, task.serial, key, task.token, folder_, r.relativePath});
}

void ThumbnailTileLoader::queueCheck(CheckRequest request) {
    {
        std::lock_guard lock(checkQueue_->mutex);
        checkQueue_->pending.push_back(std::move(request));
        // The running drain has yet to find the queue empty under this mutex, so it will take this
        // request too.
        if (checkQueue_->draining) return;
        checkQueue_->draining = true;
    }
    // One task drains the queue; its results come back in batches. The destructor waits for it
    // before this object goes, so the posts below always reach a live object.
    std::shared_ptr<CheckQueue> queue = checkQueue_;
    std::shared_ptr<ThumbnailTileSource> source = source_;
    handOver(&checks_);
    handingOver([&] { checks_.start(takingOver(&checks_, [this, queue, source] {
        // Of 35 finished checks, 16 and 16 are posted on the way and the last 3 at the end, which
        // makes three events for the loader's thread instead of 35.
        constexpr std::size_t kBatch = 16;
        std::vector<CheckResult> results;
        const auto post = [this, &results] {
            if (results.empty()) return;
            postQueued(
                this, [this, batch = std::exchange(results, {})]() mutable { finishChecks(std::move(batch)); });
        };
        for (;;) {
            CheckRequest next;
            {
                std::lock_guard lock(queue->mutex);
                if (queue->pending.empty()) {
                    // Cleared under the same lock as the test for empty. Between two separate
                    // locks, a request could be added while draining was still true and would then
                    // lie there until the next one came.
                    queue->draining = false;
                    break;
                }
                next = std::move(queue->pending.front());
                queue->pending.pop_front();
            }
            if (next.token->isCancelled()) continue;  // the tile left the band or loads anew
            // The disk is read with the mutex released, so queueCheck() does not wait for it.
            CheckResult result{next.id, next.serial, source->thumbnailIsCurrent(next.id, next.contentKey), {}};
            // The join reads the disk (links are resolved), so it happens here too.
            if (!result.current && next.folder)
                result.file = containedURLForRelativePath(*next.folder, next.relativePath);
            results.push_back(std::move(result));
            if (results.size() >= kBatch) post();
        }
        // A new drain may already be running beside this last post. The order does not matter, as
        // results are matched by serial.
        post();
    })); });
}

void ThumbnailTileLoader::finishChecks(std::vector<CheckResult> results) {
    for (CheckResult& r : results) finishCurrencyCheck(std::move(r));
}

// The gate for each result that comes back to a load; null means that its state was forgotten or
// its task ended, was cancelled or was replaced.
ThumbnailTileLoader::State* ThumbnailTileLoader::findCurrentTask(const QUuid& id, std::uint64_t serial) {
    auto it = states_.find(id);
    if (it == states_.end()) return nullptr;
    State& state = it->second;
    // A cancelled or replaced task changes nothing.
    if (!state.task || state.task->serial != serial || state.task->token->isCancelled()) return nullptr;
    return &state;
}

void ThumbnailTileLoader::finishCurrencyCheck(CheckResult result) {
    const QUuid id = result.id;
    const std::uint64_t serial = result.serial;
    State* state = findCurrentTask(id, serial);
    if (!state) return;
    const std::string key = state->record.contentKey;
    if (result.current) {
        // Ended before setLoaded() signals, so isLoading() is already false for whoever handles
        // tileChanged.
        state->task.reset();
        setLoaded(id, *state, LoadedThumbnail{source_->thumbnailURL(id), key});
        return;
    }
    // Whatever the tile still held is taken down, while the task stays open for the request below.
    setLoaded(id, *state, std::nullopt);
    // The service was never asked, so unavailableKey is left alone; a change of the project folder
    // loads a tile in the band again.
    if (!result.file) {
        state->task.reset();
        return;
    }
    QPointer<ThumbnailTileLoader> self(this);
    // The picture comes back through the application object (it outlives every tile set) and is
    // dropped there when the tiles went meanwhile.
    auto picture = [self, id, serial](QImage image) {
        postQueued(
            QCoreApplication::instance(),
            [self, id, serial, image = std::move(image)]() mutable {
                if (self) self->pictureArrived(id, serial, std::move(image));
            });
    };
    thenQueued(source_->thumbnailShowingPicture(id, *result.file, state->record.kind, key, state->task->token,
                                                std::move(picture)),
               this, [self, id, serial](std::optional<std::filesystem::path> url) {
                   if (self) self->finishRequest(id, serial, std::move(url));
               });
}

void ThumbnailTileLoader::pictureArrived(const QUuid& id, std::uint64_t serial, QImage picture) {
    // A picture that comes after finishRequest() has closed the task is dropped here.
    State* state = findCurrentTask(id, serial);
    if (!state || picture.isNull()) return;
    const std::string key = state->record.contentKey;
    const QString cacheKey = thumbnailCacheKey(id, key);
    // The pixmap is made here and not in the picture callback, which may run on any thread,
    // because QPixmap belongs to the GUI thread. It goes in under the own-size key, the one
    // content() looks up first.
    cache_->insert(cacheKey, QPixmap::fromImage(std::move(picture)));
    if (!cache_->contains(cacheKey)) return;  // larger than the whole cache
    state->shownBeforeSaved = true;
    // Where the file is about to be; the task goes on until it is saved.
    setLoaded(id, *state, LoadedThumbnail{source_->thumbnailURL(id), key});
}

void ThumbnailTileLoader::finishRequest(const QUuid& id, std::uint64_t serial, std::optional<std::filesystem::path> url) {
    State* state = findCurrentTask(id, serial);
    if (!state) return;
    state->task.reset();
    const bool shownBeforeSaved = std::exchange(state->shownBeforeSaved, false);
    if (!url) {
        // Made but not saved: the picture in memory stays on the tile, and the file it points at
        // is written once the disk takes thumbnails again.
        if (shownBeforeSaved && state->loaded && source_->isUnsaved(id, state->record.contentKey)) return;
        if (state->unavailableKey != state->record.contentKey) {
            // hasNoThumbnail() reads this key; setLoaded() clears it once a thumbnail is there
            // after all.
            state->unavailableKey = state->record.contentKey;
            Q_EMIT tileChanged(id);
        }
        // The picture shown while it was made has no file behind it: the tile goes back to what it
        // showed before it was asked for.
        if (shownBeforeSaved && state->loaded) {
            // Removed before setLoaded(), which empties cacheKey.
            cache_->remove(state->cacheKey);
            setLoaded(id, *state, std::nullopt);
        }
        return;
    }
    const std::string& key = state->record.contentKey;
    if (!source_->isVerified(id, key)) {
        // The key was forgotten after the thumbnail was made: the file was removed or replaced, or
        // the thumbnails were looked over again (a back-fill pass forgets what it finds missing on a
        // listing taken earlier). The result is not shown; a tile still showing looks again, once per
        // content key, so that a thumbnail made meanwhile is not left behind its placeholder.
        if (state->appeared && state->record.live && state->recheckedContentKey != key) {
            // Without this mark, a key that stays unverified would be loaded and finished round
            // after round.
            state->recheckedContentKey = key;
            load(id, *state);
        }
        return;
    }
    // If the picture was shown before it was saved and the path is the one expected, this equals
    // what is held and nothing is repainted.
    setLoaded(id, *state, LoadedThumbnail{*url, key});
}

ThumbnailTileLoader::Content ThumbnailTileLoader::content(const TileRecord& record, const QColor& placeholder) {
    Content c;
    c.color = placeholder;
    if (!record.live) {
        c.kind = ContentKind::notLive;
        return c;
    }
    // Painting only looks a state up: a record that never appeared gets a placeholder and leaves
    // nothing behind.
    auto it = states_.find(record.id);
    State* state = it == states_.end() ? nullptr : &it->second;
    if (state && state->loaded && state->loaded->contentKey == record.contentKey) {
        c.kind = ContentKind::picture;
        // The file's own size serves every tile; the small copy those no larger than it.
        c.picture = cache_->find(state->cacheKey);
        const QString key = decodeKey(*state);
        if (!c.picture && key != state->cacheKey) c.picture = cache_->find(key);
        if (c.picture) return c;
        // Repeated paints do not pile up requests, since requestDecode() returns for a key that is
        // already pending or has failed.
        if (!decodesHeld_) requestDecode(record.id, *state);
        if (state->failedDecode != key) {
            // Decoding: the placeholder's colour shows until the picture is there.
            if (const auto color = source_->cachedDominantColor(record.id, record.contentKey)) c.color = *color;
            return c;
        }
        // The file could not be shown, so the tile falls through to the placeholders, audio first.
        c.picture = nullptr;
        c.kind = ContentKind::colorPlaceholder;
    }
    if (record.kind == MediaKind::audio) {
        c.kind = ContentKind::audioPlaceholder;
        return c;
    }
    c.kind = ContentKind::colorPlaceholder;
    if (const auto color = source_->cachedDominantColor(record.id, record.contentKey)) c.color = *color;
    return c;
}

void ThumbnailTileLoader::decodeFinished(const QUuid& id, const QString& cacheKey, bool ok) {
    auto it = states_.find(id);
    if (it == states_.end()) return;
    State& state = it->second;
    // Another decode may be pending by now: if the shown side shrank after the own-size picture
    // was asked for, the end of that decode must not clear the request for the small one.
    if (state.requestedDecode == cacheKey) state.requestedDecode.clear();
    if (ok) {
        // A picture under a key the tile no longer wants causes no repaint.
        if (decodeKey(state) == cacheKey) Q_EMIT tileChanged(id);
        return;
    }
    state.failedDecode = cacheKey;
    Q_EMIT tileChanged(id);
    if (state.loaded && decodeKey(state) == cacheKey) retryAfterDisplayFailure(id, state.loaded->contentKey);
}

void ThumbnailTileLoader::retryAfterDisplayFailure(const QUuid& id, const std::string& failedKey) {
    auto it = states_.find(id);
    if (it == states_.end()) return;
    State& state = it->second;
    if (!state.record.live || state.record.contentKey != failedKey) return;
    // After a second failure failedDecode stays set, and content() keeps to the placeholder.
    if (state.retriedContentKey == failedKey) return;  // each content key is retried once per tile
    state.retriedContentKey = failedKey;
    std::shared_ptr<ThumbnailTileSource> source = source_;
    QPointer<ThumbnailTileLoader> self(this);
    // The discard blocks, so it runs on the pool, and the rest follows on this object's thread.
    thenQueued(runHandedOver(&checks_, [source, id, failedKey] { source->discardThumbnail(id, failedKey); }), this, [self, id, failedKey] {
            if (!self) return;
            // Looked up afresh, as the state may have been forgotten or its record changed while
            // the discard ran.
            auto found = self->states_.find(id);
            if (found == self->states_.end()) return;
            State& s = found->second;
            if (!s.record.live || s.record.contentKey != failedKey) return;
            // The remade thumbnail has the same cache key as the failed one, so requestDecode()
            // would refuse it if this stayed set.
            s.failedDecode.clear();
            s.scaled = Scaled{};
            self->setLoaded(id, s, std::nullopt);
            if (s.appeared) self->load(id, s);
        });
}

std::optional<LoadedThumbnail> ThumbnailTileLoader::loaded(const QUuid& id) const {
    auto it = states_.find(id);
    // An unknown id and a tile that holds nothing both give none.
    return it == states_.end() ? std::nullopt : it->second.loaded;
}

bool ThumbnailTileLoader::isLoading(const QUuid& id) const {
    auto it = states_.find(id);
    // True from the queued check until the request is answered, even while a picture not yet saved
    // is already showing.
    return it != states_.end() && it->second.task.has_value();
}

std::optional<std::string> ThumbnailTileLoader::retriedContentKey(const QUuid& id) const {
    auto it = states_.find(id);
    return it == states_.end() ? std::nullopt : it->second.retriedContentKey;
}

}  // namespace vardel

#include "moc_thumbnail_tile_loader.cpp"
