/*
 * Turns the window's settled selection into what the viewer draws. A selection passes through
 * scheduleSelection, applySelection and loadSelectedMedia, which either requests a decode or loads
 * the player; the result comes back through applyDecode or the playback callbacks and ends in a
 * cross-fade or an open failure. resolvedURL_ and decodeID_ tie the steps together: late decode
 * results are compared with both and dropped when they no longer match. Nothing follows the window
 * until attach has run once. Cancel flags and PrefetchJob are what the worker threads share with
 * the model, the job's state being guarded by its own lock.
 */
#include "Vardel/viewer/views/full_size_media_view_model.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/app/base/file_sharing.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/imaging/parallel_jpeg_reduction.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QDesktopServices>
#include <QPromise>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <set>

namespace vardel {

namespace fs = std::filesystem;

namespace {

// Both times run separately. If a decode arrives 120 ms after the snapshot, the hold at 200 ms
// finds a displayed picture and does nothing, and the cleanup drops the old picture at 420 ms. If
// it arrives at 350 ms, the old picture went at 200 ms and the new one fades in from nothing.
constexpr int kCrossfadeCleanupMs = 300;
constexpr int kPreviousHoldMs = 200;
constexpr int kViewportDebounceMs = 150;

// Two empty records count as the same, one empty and one set do not. Different objects with equal
// ids are the same record.
bool sameRecord(const std::shared_ptr<MediaEntity>& a, const std::shared_ptr<MediaEntity>& b) {
    if (!a || !b) return !a && !b;
    return a == b || a->id() == b->id();
}

}  // namespace

FullSizeMediaViewModel::FullSizeMediaViewModel(ProjectWindowState& window, ViewerServices services, QObject* parent)
    : QObject(parent),
      window_(window),
      services_(std::move(services)),
      playback_(std::make_unique<VideoPlayback>(services_.settingsReader)),
      screenScale_(mainScreenScale()),
      screenPixelLength_(maxScreenPixelLength()) {
    decoder_ = [](ViewerDecodeRequest request, CancelFlag cancelled) {
        return decodeViewerImage(std::move(request), std::move(cancelled), &viewerDecodePool());
    };
    // Prefetches get a pool of their own, so neighbours do not occupy the threads that the awaited
    // picture's decode runs on.
    prefetcher_ = [](ViewerDecodeRequest request, CancelFlag cancelled) {
        return prefetchViewerImage(std::move(request), std::move(cancelled), &viewerPrefetchPool());
    };
    viewportTimer_.setSingleShot(true);
    viewportTimer_.setInterval(kViewportDebounceMs);
    connect(&viewportTimer_, &QTimer::timeout, this, [this] {
        // The need is worked out again when the timer fires, because zoom or size may have changed
        // back meanwhile. A smaller bucket than the requested one never causes a decode here: with
        // 1024 requested, a need of 2048 decodes again and a need of 512 keeps the picture.
        if (resolvedURL_ && requestedBucket_ < decodeBucket()) requestDecode(*resolvedURL_);
    });
    crossfadeCleanup_.setSingleShot(true);
    crossfadeCleanup_.setInterval(kCrossfadeCleanupMs);
    connect(&crossfadeCleanup_, &QTimer::timeout, this, [this] {
        previousImage_ = QImage();
        Q_EMIT changed();
    });
    previousHold_.setSingleShot(true);
    previousHold_.setInterval(kPreviousHoldMs);
    connect(&previousHold_, &QTimer::timeout, this, [this] {
        // A displayed picture means the cross-fade has begun, and from then on the cleanup timer
        // is the one to drop the old picture.
        if (previousImage_.isNull() || !displayedImage_.isNull()) return;
        previousImage_ = QImage();
        previousImageOpacity_ = 0;
        Q_EMIT changed();
    });
    connect(playback_.get(), &VideoPlayback::playerChanged, this, &FullSizeMediaViewModel::changed);
    connect(playback_.get(), &VideoPlayback::cantOpenChanged, this, &FullSizeMediaViewModel::changed);
}

FullSizeMediaViewModel::~FullSizeMediaViewModel() {
    // Work already running is told to stop through its flag, not waited for. Jobs stay alive
    // through the shared pointers their callbacks hold, and a queued job that sees its flag
    // finishes without decoding.
    cancelDecode();
    for (auto& [key, job] : prefetchTasks_) job->cancelled->store(true);
    playback_->stop();
}

MediaPlayer* FullSizeMediaViewModel::player() const { return playback_->player(); }

// MARK: prefetch jobs

bool FullSizeMediaViewModel::PrefetchJob::isStarted() {
    // Locked because a job can be started on the worker thread that finished the job before it,
    // while the GUI thread asks here.
    std::lock_guard guard(lock);
    return started;
}

bool FullSizeMediaViewModel::PrefetchJob::isFinished() {
    std::lock_guard guard(lock);
    return finished;
}

void FullSizeMediaViewModel::PrefetchJob::whenFinished(std::function<void()> then) {
    {
        std::lock_guard guard(lock);
        if (!finished) {
            waiters.push_back(std::move(then));
            return;
        }
    }
    // Called after the lock is released, so the callback may use this job again without a
    // deadlock.
    then();
}

// Marking the job finished and taking the waiters happen under one lock. A callback registered
// earlier is in the swapped list and one registered later runs at once in whenFinished, so none is
// lost or run twice. They run outside the lock since a waiter may start the next job's decode.
void FullSizeMediaViewModel::PrefetchJob::finish() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard guard(lock);
        finished = true;
        ready.swap(waiters);
    }
    for (auto& then : ready) then();
}

namespace {

// Starts the job's decode unless it was cancelled while it waited; either way it finishes.
void startPrefetchJob(const std::shared_ptr<FullSizeMediaViewModel::PrefetchJob>& job,
                      const FullSizeMediaViewModel::Prefetcher& prefetcher, const ViewerDecodeRequest& request) {
    // A cancelled job must still finish, because the next job in the chain and a decode that
    // claimed it wait for that call.
    if (job->cancelled->load()) {
        job->finish();
        return;
    }
    {
        std::lock_guard guard(job->lock);
        job->started = true;
    }
    // The job goes along in the continuation, which keeps it alive after its entry has left
    // prefetchTasks_.
    prefetcher(request, job->cancelled).then([job] { job->finish(); });
}

}  // namespace

// MARK: binding

void FullSizeMediaViewModel::attach(bool folderChanged) {
    // Remembers whether this is the first call, since attached_ is set just below. A later call
    // with an unchanged record returns early, while the first one schedules the selection in any
    // case.
    const bool hadWindow = attached_;
    if (!attached_) {
        attached_ = true;
        // Taking the current values first keeps the first windowChanged from treating them as
        // changes.
        seenZoom_ = window_.viewerZoom();
        seenMode_ = window_.mediaScalingMode();
        seenFolder_ = services_.projectFolder ? services_.projectFolder() : std::nullopt;
        connect(&window_.selection(), &SelectionModel::settledChange, this, &FullSizeMediaViewModel::scheduleSelection);
        // The window announces a change before it makes it: look once the change is in.
        connect(&window_, &ProjectWindowState::changed, this, &FullSizeMediaViewModel::windowChanged,
                Qt::QueuedConnection);
        if (services_.changeFeed)
            connect(services_.changeFeed, &MediaChangeFeed::summaryPublished, this,
                    &FullSizeMediaViewModel::mediaChanged);
    }
    if (folderChanged) {
        if (selectedMedia_ && isLive(selectedMedia_.get())) {
            snapshotPreviousImage();
            // Both are cleared so that loadSelectedMedia cannot take its early return for an
            // unchanged file. The snapshot comes first because loading empties displayedImage_.
            resolvedURL_.reset();
            loadedFingerprint_.reset();
            loadSelectedMedia();
        }
        return;
    }
    if (hadWindow && sameRecord(selectedMedia_, window_.selection().settledSelectedMedia())) return;
    scheduleSelection();
}

// Compares the window with what was last seen, as its signal does not say what changed. The folder
// goes first: a reload there already uses the current mode and zoom, so the two later checks then
// find the request up to date and do not decode again.
void FullSizeMediaViewModel::windowChanged() {
    const auto folder = services_.projectFolder ? services_.projectFolder() : std::nullopt;
    if (folder != seenFolder_) {
        seenFolder_ = folder;
        attach(true);
    }
    if (window_.mediaScalingMode() != seenMode_) {
        seenMode_ = window_.mediaScalingMode();
        scalingModeDidChange(seenMode_);
    }
    if (window_.viewerZoom() != seenZoom_) {
        seenZoom_ = window_.viewerZoom();
        viewportDidChange();
    }
}

void FullSizeMediaViewModel::mediaChanged(const MediaChangeSummary& summary) {
    if (!selectedMedia_) return;
    const MediaChange change = summary.merged();
    if (!change.mediaIDs.contains(selectedMedia_->id())) return;
    static const std::set<std::string> fileKeys{"relativePath", "fileHash", "fileDate", "fileSize"};
    // Changes to other known keys cannot alter the file and are ignored. Unknown keys, insertions
    // and deletions count as touching it, and loadSelectedMedia then compares fingerprints before
    // it reloads anything.
    const bool touchesFile = change.hasUnknownKeys || change.hasInsertionsOrDeletions ||
                             std::any_of(change.changedKeys.begin(), change.changedKeys.end(),
                                         [](const std::string& key) { return fileKeys.count(key) != 0; });
    if (touchesFile && isLive(selectedMedia_.get())) loadSelectedMedia();
}

void FullSizeMediaViewModel::scheduleSelection() {
    // One turn of the event loop later, so that a burst of changes is applied once.
    const int serial = ++selectionSerial_;
    QTimer::singleShot(0, this, [this, serial] {
        // Three changes in one turn queue serials 1, 2 and 3. The first two calls find
        // selectionSerial_ at 3 and return, and the third applies whatever is settled by then.
        if (serial != selectionSerial_) return;
        applySelection(window_.selection().settledSelectedMedia());
    });
}

void FullSizeMediaViewModel::applySelection(const std::shared_ptr<MediaEntity>& media) {
    // A record that is no longer live is not compared, as that could read its id; it is replaced
    // whatever the new selection is.
    const bool currentLive = selectedMedia_ && isLive(selectedMedia_.get());
    if (currentLive || !selectedMedia_) {
        if (sameRecord(selectedMedia_, media)) return;
    }
    // Has to run before selectedMedia_ changes and loadSelectedMedia empties displayedImage_,
    // since it reads both.
    snapshotPreviousImage();
    selectedMedia_ = media;
    loadSelectedMedia();
}

void FullSizeMediaViewModel::snapshotPreviousImage() {
    // A cleanup left from the fade before would otherwise clear the new snapshot in the middle of
    // its own fade.
    crossfadeCleanup_.stop();
    if (!displayedImage_.isNull()) {
        previousImage_ = displayedImage_;
    } else if (selectedMedia_ && isLive(selectedMedia_.get())) {
        // Only the in-memory picture of the open record: the thumbnails' cache holds nothing the
        // viewer can read here without a disk access, so a video or a loading picture fades from
        // nothing.
        previousImage_ = QImage();
    }
    if (!previousImage_.isNull()) {
        previousImageOpacity_ = 1.0;
        previousHold_.start();
    }
}

// MARK: loading

std::optional<fs::path> FullSizeMediaViewModel::fileURL(const MediaEntity& media) const {
    const auto folder = services_.projectFolder ? services_.projectFolder() : std::nullopt;
    if (!folder) return std::nullopt;
    // A stored path that leaves the project folder names no file.
    return containedURLForRelativePath(*folder, media.relativePath());
}

void FullSizeMediaViewModel::loadSelectedMedia() {
    // With nothing selected the content goes at once, but a picture just snapshotted stays until
    // previousHold_ fires.
    if (!selectedMedia_) {
        openFailure_.reset();
        clearContent();
        resolvedURL_.reset();
        displayedImage_ = QImage();
        animatedURL_.reset();
        Q_EMIT changed();
        return;
    }
    const std::shared_ptr<MediaEntity> media = selectedMedia_;
    const std::optional<fs::path> url = fileURL(*media);
    const FileFingerprint fingerprint = FileFingerprint::of(*media);
    // Same path and a fingerprint that does not differ means the content on screen still stands,
    // so decode and playback are left running. If the fingerprint differs, the file was replaced
    // in place, and its old picture is kept to fade out.
    if (url == resolvedURL_ && loadedFingerprint_) {
        const FileFingerprint old = *loadedFingerprint_;
        loadedFingerprint_ = fingerprint;
        if (!fingerprint.differs(old)) return;
        snapshotPreviousImage();
    }
    loadedFingerprint_ = fingerprint;
    // The old work is stopped and its state emptied before the new path is set. resolvedURL_ must
    // be set before the decode or playback starts, because their results are compared with it.
    cancelDecode();
    playback_->stop();
    window_.setCurrentFrameDuration(0);
    contentOpacity_ = 0;
    displayedImage_ = QImage();
    animatedURL_.reset();
    resolvedURL_ = url;
    // A path that cannot be resolved is reported as missing right away, without a look at the
    // disk.
    openFailure_ = url ? std::nullopt : std::optional<OpenFailure>(OpenFailure::missing);
    if (url) {
        if (media->mediaKind() == MediaKind::image) {
            requestDecode(*url);
        } else {
            // A picture deals with running prefetches in requestDecode, which may claim one. A
            // player has no use for them, so they are all cancelled.
            cancelPrefetches();
            loadPlayback(*url, *media);
        }
    } else {
        cancelPrefetches();
        previousImage_ = QImage();
        previousImageOpacity_ = 0;
    }
    Q_EMIT changed();
}

void FullSizeMediaViewModel::clearContent() {
    cancelDecode();
    cancelPrefetches();
    contentOpacity_ = 0;
    playback_->stop();
    window_.setCurrentFrameDuration(0);
}

void FullSizeMediaViewModel::cancelDecode() {
    // The flag asks the decode to stop, but a result may still arrive; applyDecode's serial and
    // path checks turn that away. The viewport timer stops too, as its pending larger decode
    // belonged to the request being dropped.
    if (decodeCancel_) decodeCancel_->store(true);
    decodeCancel_.reset();
    viewportTimer_.stop();
}

void FullSizeMediaViewModel::crossfade() {
    crossfadeCleanup_.stop();
    // The final opacities are set before the signal, so a slot that reads them finds the values to
    // fade towards. The cleanup starts last and counts from the start of the fade.
    contentOpacity_ = 1.0;
    previousImageOpacity_ = 0;
    Q_EMIT crossfadeStarted(!accessibilityPreferences().reduceMotion());
    crossfadeCleanup_.start();
}

// MARK: decoding

int FullSizeMediaViewModel::decodeBucket() const {
    // The namespace is spelled out because this member hides the free function of the same name.
    // Before attach the zoom counts as 1.0.
    return vardel::decodeBucket(viewportSize_, screenScale_, attached_ ? window_.viewerZoom() : 1.0,
                                screenPixelLength_);
}

void FullSizeMediaViewModel::requestDecode(const fs::path& file) {
    cancelDecode();
    const MediaScalingMode mode = window_.mediaScalingMode();
    // In original-size mode there is no size limit and the bucket is stored as 0. That 0 is not a
    // small size to grow from: viewportDidChange also requires the requested mode to be fit.
    const int bucket = mode == MediaScalingMode::fit ? decodeBucket() : 0;
    const std::optional<int> maxPixelSize = mode == MediaScalingMode::fit ? std::optional<int>(bucket) : std::nullopt;
    requestedBucket_ = bucket;
    requestedMode_ = mode;
    // Each request takes a new number, so an older decode of the same file, say at a smaller size,
    // is recognised as outdated when it arrives.
    const int serial = ++decodeID_;

    ViewerDecodeRequest request;
    request.file = file;
    request.contentKey = selectedMedia_ ? selectedMedia_->thumbnailContentKey() : std::string();
    request.maxPixelSize = maxPixelSize;
    // Original size of a picture too large to hold falls back to what the screen needs.
    request.fallbackSize = vardel::decodeBucket(viewportSize_, screenScale_, 1.0, screenPixelLength_);
    // The picture on screen is waited for: it gets every processor (the neighbours' prefetches
    // start once it is shown).
    request.threads = awaitedDecodeThreads();

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    decodeCancel_ = cancelled;
    QFuture<std::optional<QImage>> decode;
    // claimPrefetch also cancels the prefetches it does not return, so they stop competing with
    // this decode even when nothing is claimed.
    if (auto claimed = claimPrefetch(file, maxPixelSize)) {
        // The neighbour being decoded is this picture: wait for it, then find it in the cache.
        auto ready = std::make_shared<QPromise<void>>();
        // The promise turns the job's plain callback into a future. The decode is then continued
        // on the decode pool, not on the prefetch thread that finished the job, and unwrap
        // flattens the nested future so that both branches give the same type.
        ready->start();
        QFuture<void> readyFuture = ready->future();
        claimed->whenFinished([ready] { ready->finish(); });
        Decoder decoder = decoder_;
        decode = readyFuture.then(&viewerDecodePool(), [decoder, request, cancelled] {
                                return decoder(request, cancelled);
                            }).unwrap();
    } else {
        decode = decoder_(request, cancelled);
    }
    thenQueued(decode, this, [this, serial, file, maxPixelSize](const std::optional<QImage>& image) {
        applyDecode(serial, file, maxPixelSize, image);
    });
}

void FullSizeMediaViewModel::applyDecode(int serial, const fs::path& file, std::optional<int> maxPixelSize,
                                         std::optional<QImage> image) {
    // Checked at the start and again after each asynchronous step below, because the selection or
    // the requested size can change while a file check runs.
    const auto current = [this, serial, file] { return serial == decodeID_ && resolvedURL_ == file; };
    if (!current()) return;
    if (!image) {
        thenQueued(determineOpenFailure(file), this, [this, current](OpenFailure failure) {
            if (!current()) return;
            openFailure_ = failure;
            displayedImage_ = QImage();
            previousImage_ = QImage();
            previousImageOpacity_ = 0;
            Q_EMIT changed();
        });
        return;
    }
    // Shared by the direct path and the one that waits for the animation check. Neighbours are
    // prefetched after the picture is shown, and only for a sized decode, as their cache keys need
    // a bucket.
    const auto show = [this, current, file, maxPixelSize](QImage picture, bool animated) {
        if (!current()) return;
        displayedImage_ = std::move(picture);
        animatedURL_ = animated ? std::optional<fs::path>(file) : std::nullopt;
        crossfade();
        Q_EMIT changed();
        if (maxPixelSize) schedulePrefetch();
    };
    // The cheap extension test keeps most files off this path. For the rest the file is examined
    // on the pool, and the decoded picture is held back until the answer is in.
    if (hasAnimatedImageExtension(file)) {
        thenQueued(runHandedOver(&viewerDecodePool(), [file] { return isAnimatedImage(file); }), this, [show, picture = *image](bool animated) { show(picture, animated); });
        return;
    }
    show(std::move(*image), false);
}

// Restarts the debounce while a larger bucket is needed, so a drag of the window edge leads to one
// decode after it pauses. If the need falls back within the requested bucket, the pending decode
// is dropped.
void FullSizeMediaViewModel::viewportDidChange() {
    const bool plannable = attached_ && window_.mediaScalingMode() == MediaScalingMode::fit &&
                           requestedMode_ == MediaScalingMode::fit && resolvedURL_ && selectedMedia_ &&
                           selectedMedia_->mediaKind() == MediaKind::image && requestedBucket_ < decodeBucket();
    if (!plannable) {
        viewportTimer_.stop();
        return;
    }
    viewportTimer_.start();
}

void FullSizeMediaViewModel::scalingModeDidChange(MediaScalingMode mode) {
    if (!resolvedURL_ || !selectedMedia_ || selectedMedia_->mediaKind() != MediaKind::image) return;
    // A load since the mode changed has already requested this mode, and a second decode would
    // repeat it.
    if (requestedMode_ && *requestedMode_ == mode) return;
    requestDecode(*resolvedURL_);
}

// MARK: prefetch

void FullSizeMediaViewModel::schedulePrefetch() {
    // No neighbours are prefetched while zoomed in, when the bucket would follow the open
    // picture's zoom.
    if (!attached_ || !selectedMedia_ || !isLive(selectedMedia_.get()) || window_.viewerZoom() > 1.0) return;
    const int bucket = decodeBucket();
    const SelectionModel& selection = window_.selection();
    const QUuid openID = selectedMedia_->id();
    std::vector<QUuid> ids;
    const auto& stepOrder = window_.viewerStepOrder();
    // The viewer's stepping order decides the neighbours. The display order is used when the open
    // record is not in it, and if neither holds the record the list stays empty, which cancels the
    // remaining prefetches below.
    if (const auto it = std::find(stepOrder.begin(), stepOrder.end(), openID); it != stepOrder.end()) {
        ids = planner_.neighbourIDs(stepOrder, static_cast<std::size_t>(it - stepOrder.begin()));
    } else if (const auto position = selection.displayPosition(openID)) {
        ids = planner_.neighbourIDs(selection.displayOrder(), *position);
    }

    struct Item {
        PrefetchKey key;
        fs::path url;
        std::string contentKey;
    };
    std::vector<Item> items;
    for (const QUuid& id : ids) {
        if (!selection.mediaResolver()) break;
        const auto media = selection.mediaResolver()(id);
        if (!media || !isLive(media.get())) continue;
        const auto type = media->mediaType();
        if (type && (*type == "video" || *type == "audio")) continue;
        // Leaves out pictures whose decoded size would be over the limit for a cache entry, since
        // a prefetch is of use only through the cache.
        if (exceedsCacheEntryLimit(media->width(), media->height(), bucket)) continue;
        const auto url = fileURL(*media);
        if (!url) continue;
        items.push_back(Item{PrefetchKey{url->string(), bucket}, *url, media->thumbnailContentKey()});
    }

    // Jobs still wanted stay in the map, finished ones included, so a neighbour already decoded at
    // this bucket is not queued again. A new bucket makes new keys and so replaces them all.
    for (auto it = prefetchTasks_.begin(); it != prefetchTasks_.end();) {
        const bool wanted =
            std::any_of(items.begin(), items.end(), [&](const Item& item) { return item.key == it->first; });
        if (wanted) {
            ++it;
        } else {
            it->second->cancelled->store(true);
            it = prefetchTasks_.erase(it);
        }
    }

    const auto openURL = fileURL(*selectedMedia_);
    const std::string protectedPath = openURL ? openURL->string() : std::string();
    std::shared_ptr<PrefetchJob> previous;
    for (const Item& item : items) {
        // Kept jobs take no part in the new chain. With A, B and C planned and B already there, A
        // starts now and C waits for A, not for B.
        if (prefetchTasks_.count(item.key)) continue;
        auto job = std::make_shared<PrefetchJob>();
        const ViewerDecodeRequest request{item.url, item.contentKey, bucket, bucket, protectedPath};
        const Prefetcher prefetcher = prefetcher_;
        // The new jobs run one after the other: each starts when the one before it has finished.
        if (previous)
            previous->whenFinished([job, prefetcher, request] { startPrefetchJob(job, prefetcher, request); });
        else
            startPrefetchJob(job, prefetcher, request);
        // Must copy the pointer before the next line moves it into the map.
        previous = job;
        prefetchTasks_.emplace(item.key, std::move(job));
    }
}

std::shared_ptr<FullSizeMediaViewModel::PrefetchJob> FullSizeMediaViewModel::claimPrefetch(
    const fs::path& file, std::optional<int> maxPixelSize) {
    std::shared_ptr<PrefetchJob> answer;
    std::optional<PrefetchKey> claimedKey;
    for (auto& [key, job] : prefetchTasks_) {
        // A job still waiting its turn is not claimed, since the open picture would wait behind
        // other neighbours. A finished one can be: its callback runs at once. Without a size limit
        // nothing matches and all jobs are cancelled.
        if (maxPixelSize && key == PrefetchKey{file.string(), *maxPixelSize} && job->isStarted()) {
            answer = job;
            claimedKey = key;
            continue;
        }
        job->cancelled->store(true);
    }
    // The claimed entry stays in the map, so a later cancelPrefetches or plan can still reach its
    // flag.
    for (auto it = prefetchTasks_.begin(); it != prefetchTasks_.end();)
        it = (claimedKey && it->first == *claimedKey) ? std::next(it) : prefetchTasks_.erase(it);
    return answer;
}

void FullSizeMediaViewModel::cancelPrefetches() {
    for (auto& [key, job] : prefetchTasks_) job->cancelled->store(true);
    prefetchTasks_.clear();
}

// MARK: playback

double FullSizeMediaViewModel::frameDuration(const MediaEntity& media) {
    // In seconds: 25 frames per second give 0.04, a rate of zero or less falls back to 1/30, and
    // audio, which has no frames, uses one second.
    if (media.mediaKind() == MediaKind::audio) return 1.0;
    return media.frameRate() > 0 ? 1.0 / media.frameRate() : 1.0 / 30.0;
}

void FullSizeMediaViewModel::loadPlayback(const fs::path& file, const MediaEntity& media) {
    // Worked out now and captured by value, so the start callback does not need the record, which
    // may be gone by then.
    const double duration = frameDuration(media);
    const bool audio = media.mediaKind() == MediaKind::audio;
    QPointer<FullSizeMediaViewModel> self(this);
    playback_->load(
        file, audio, [self] { if (self) self->playbackDidFail(); },
        [self, file] { if (self) self->playbackCannotOpen(file); },
        [self, duration](MediaPlayer&) { if (self) self->playbackDidStart(duration); });
}

void FullSizeMediaViewModel::playbackDidStart(double duration) {
    window_.setCurrentFrameDuration(duration);
    // The player now supplies the content, so no still picture may remain; the fade brings in the
    // player instead.
    displayedImage_ = QImage();
    crossfade();
    Q_EMIT changed();
}

void FullSizeMediaViewModel::playbackDidFail() {
    window_.setCurrentFrameDuration(0);
    contentOpacity_ = 0;
    openFailure_ = OpenFailure::undecodable;
    Q_EMIT changed();
}

void FullSizeMediaViewModel::playbackCannotOpen(const fs::path& file) {
    // Tested before the file check and again after it, so a failure of a file already left does
    // not show up under the new one.
    if (resolvedURL_ != file) return;
    thenQueued(determineOpenFailure(file), this, [this, file](OpenFailure failure) {
        if (resolvedURL_ != file) return;
        openFailure_ = failure;
        previousImage_ = QImage();
        previousImageOpacity_ = 0;
        Q_EMIT changed();
    });
}

// The disk is asked away from the GUI thread, as a slow drive could block it. The error_code
// overload does not throw; an error while asking counts as missing.
QFuture<FullSizeMediaViewModel::OpenFailure> FullSizeMediaViewModel::determineOpenFailure(const fs::path& file) {
    const auto check = [file] {
        std::error_code ec;
        return fs::exists(file, ec) ? OpenFailure::undecodable : OpenFailure::missing;
    };
    if (services_.fileChecks) return services_.fileChecks->run(check);
    return runHandedOver(check);
}

// MARK: failure actions

void FullSizeMediaViewModel::revealInFileManager() {
    const auto reveal = [this](const fs::path& path, bool select) {
        if (reveal_) {
            reveal_(path, select);
        } else if (select) {
            vardel::revealInFileManager(FileList{path});
        } else {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
        }
    };
    // Without a resolved file there is nothing to select, so the project folder itself is opened,
    // if there is one.
    if (!resolvedURL_) {
        if (const auto folder = services_.projectFolder ? services_.projectFolder() : std::nullopt)
            reveal(*folder, false);
        return;
    }
    const fs::path file = *resolvedURL_;
    // The file is checked again at the time of the click, because it may have come or gone since
    // the failure was shown. If it exists it is selected, otherwise its parent folder is opened.
    thenQueued(determineOpenFailure(file), this, [reveal, file](OpenFailure failure) {
        if (failure == OpenFailure::undecodable)
            reveal(file, true);
        else
            reveal(file.parent_path(), false);
    });
}

void FullSizeMediaViewModel::retryAfterRescan() {
    if (!openFailure_) return;
    if (selectedMedia_ && isLive(selectedMedia_.get())) {
        // Forgetting the path makes a file that resolves as before, with an equal fingerprint,
        // load again instead of being taken as unchanged.
        resolvedURL_.reset();
        loadSelectedMedia();
    }
}

}  // namespace vardel

#include "moc_full_size_media_view_model.cpp"
