#include "Vardel/thumbnails/thumbnail_service.h"

#include "Vardel/scanning/bounded_pool.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/support/allocator_arenas.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/thread_handover.h"

#include <QtConcurrent/QtConcurrentRun>

#include <utility>


namespace vardel {

namespace {

// A back-fill of at least this many thumbnails gives the allocator's free pages back at its end.
constexpr std::size_t trimAfterThumbnails = 1000;
// Job threads mostly wait for a permit; the limiter bounds how many of them render.
constexpr int kJobThreads = 512;
}  // namespace

void ThumbnailService::JobResult::finish(std::optional<Path> result) {
    {
        std::lock_guard lock(mutex);
        url = std::move(result);
        done = true;
    }
    ended.notify_all();
}

std::optional<ThumbnailService::Path> ThumbnailService::JobResult::wait() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
    return url;
}

ThumbnailService::ThumbnailService(std::shared_ptr<LibraryStore> container, MediaWorkLimiter& limiter,
                                   BookmarkLookupQueue& bookmarkLookups, ThumbnailStore& store,
                                   ThumbnailRenderOptions renderOptions)
    : container_(std::move(container)),
      limiter_(limiter),
      bookmarkLookups_(bookmarkLookups),
      store_(store),
      renderer_(store, renderOptions) {
    jobThreads_.setMaxThreadCount(kJobThreads);
    passThreads_.setMaxThreadCount(64);
    askerThreads_.setMaxThreadCount(kJobThreads);
    savingLink_->service = this;
    store_.setSavingObserver([link = savingLink_](const std::optional<ThumbnailSavingProblem>& problem) {
        std::lock_guard lock(link->mutex);
        if (link->service) link->service->savingChanged(problem);
    });
}

ThumbnailService::~ThumbnailService() {
    std::vector<std::shared_ptr<PassState>> passes;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (const auto& [token, state] : passStates_) passes.push_back(state);
    }
    probeWake_.notify_all();
    retryCancellation_->cancel();
    for (const auto& pass : passes) pass->cancellation->cancel();
    passThreads_.waitForDone();
    askerThreads_.waitForDone();
    jobThreads_.waitForDone();
    {
        std::lock_guard lock(savingLink_->mutex);
        savingLink_->service = nullptr;
    }
}

void ThumbnailService::setBeforeGeneration(std::function<void(const QUuid&)> hook) {
    std::lock_guard lock(mutex_);
    beforeGeneration_ = std::move(hook);
}

void ThumbnailService::setAfterGeneration(std::function<void(const QUuid&)> hook) {
    std::lock_guard lock(mutex_);
    afterGeneration_ = std::move(hook);
}

void ThumbnailService::setAfterJoining(std::function<void(const QUuid&)> hook) {
    std::lock_guard lock(mutex_);
    afterJoining_ = std::move(hook);
}

void ThumbnailService::setAfterBackfillPass(std::function<void(const QUuid& project)> hook) {
    std::lock_guard lock(mutex_);
    afterBackfillPass_ = std::move(hook);
}

std::function<void(const QUuid&)> ThumbnailService::hook(std::function<void(const QUuid&)> ThumbnailService::*which) const {
    std::lock_guard lock(mutex_);
    return this->*which;
}

std::size_t ThumbnailService::jobCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

int ThumbnailService::subscribers(const QUuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? 0 : it->second.subscribers;
}

std::optional<ThumbnailService::Path> ThumbnailService::thumbnail(const QUuid& id, const Path& file, MediaKind kind,
                                                                  const std::string& contentKey, bool visible,
                                                                  const std::shared_ptr<CancellationToken>& asker,
                                                                  PictureReady picture) {
    const Priority priority = visible ? Priority::visible : Priority::background;
    if (store_.verifiedThumbnailKeys().holds(id, contentKey)) return store_.thumbnailURL(id);

    bool retry = false;
    for (;;) {
        if (retry) {
            if (isCancelled(asker)) return std::nullopt;
            if (store_.verifiedThumbnailKeys().holds(id, contentKey)) return store_.thumbnailURL(id);
            if (store_.thumbnailIsCurrent(id, contentKey)) return store_.thumbnailURL(id);
        }
        // The marker is read before the lock is taken; it does not depend on the job table.
        const bool noArtwork = kind == MediaKind::audio && store_.noThumbnailMarkerIsCurrent(id, contentKey);

        std::unique_lock lock(mutex_);
        if (auto it = jobs_.find(id); it != jobs_.end()) {
            if (it->second.contentKey == contentKey && !it->second.cancelled)
                return awaitJobLocked(lock, id, it->second.ticket, priority, asker, std::move(picture));
            // A job for another version, or one that every asker left: wait for it to end (also
            // when this asker is cancelled meanwhile), then look again.
            const auto old = it->second.task;
            lock.unlock();
            old->wait();
            retry = true;
            continue;
        }
        if (noArtwork) return std::nullopt;

        Job job;
        job.contentKey = contentKey;
        job.ticket = QUuid::createUuid();
        job.task = std::make_shared<JobResult>();
        job.cancellation = std::make_shared<CancellationToken>();
        const QUuid ticket = job.ticket;
        GenerationRequest request{id, file, kind, contentKey};
        // The request, the cancellation and the result are made here for the job's thread: handed
        // over with the start (thread_handover.h).
        handOver(&jobThreads_);
        handingOver([&] {
            jobThreads_.start(takingOver(&jobThreads_, [this, request, ticket, priority, cancellation = job.cancellation,
                                                        result = job.task] {
                generate(request, ticket, priority, cancellation, result);
            }));
        });
        jobs_.emplace(id, std::move(job));
        return awaitJobLocked(lock, id, ticket, priority, asker, std::move(picture));
    }
}

QFuture<std::optional<ThumbnailService::Path>> ThumbnailService::thumbnailAsync(
    const QUuid& id, const Path& file, MediaKind kind, const std::string& contentKey, bool visible,
    std::shared_ptr<CancellationToken> asker, PictureReady picture) {
    handOver(&askerThreads_);
    return handingOver([&] {
        return QtConcurrent::run(&askerThreads_,
                                 takingOver(&askerThreads_, [=, this, picture = std::move(picture)]() mutable {
                                     return thumbnail(id, file, kind, contentKey, visible, asker, std::move(picture));
                                 }));
    });
}

std::optional<ThumbnailService::Path> ThumbnailService::awaitJobLocked(std::unique_lock<std::mutex>& lock,
                                                                       const QUuid& id, QUuid ticket,
                                                                       Priority priority,
                                                                       const std::shared_ptr<CancellationToken>& asker,
                                                                       PictureReady picture) {
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.ticket != ticket) return std::nullopt;
    ++it->second.subscribers;
    // A picture made before this asker came is handed over at once, off the lock.
    std::optional<vips::VImage> madeAlready;
    if (picture) {
        if (it->second.picture) madeAlready = it->second.picture;
        else it->second.pictureListeners.push_back(picture);
    }
    const auto task = it->second.task;
    // Promoted under the lock, while the job is in the table and not yet done with its permit: a
    // promotion of a ticket that was already released would stay in the limiter for good.
    if (priority == Priority::visible && !it->second.permitDone) limiter_.promote(ticket);
    const auto joined = afterJoining_;
    lock.unlock();
    if (joined) joined(id);
    if (madeAlready && !isCancelled(asker)) picture(*madeAlready);

    std::optional<Path> url;
    {
        CancellationCallback leave(asker, [this, id, ticket] { unsubscribe(id, ticket); });
        url = task->wait();
    }
    if (isCancelled(asker)) return std::nullopt;
    return url;
}

void ThumbnailService::unsubscribe(const QUuid& id, const QUuid& ticket) {
    std::shared_ptr<CancellationToken> cancel;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.ticket != ticket) return;
        if (--it->second.subscribers <= 0) {
            it->second.cancelled = true;
            cancel = it->second.cancellation;
        }
    }
    // Outside the lock: cancelling wakes the job out of the limiter's queue.
    if (cancel) cancel->cancel();
}

void ThumbnailService::generate(const GenerationRequest& request, const QUuid& ticket, Priority priority,
                                const std::shared_ptr<CancellationToken>& cancellation,
                                const std::shared_ptr<JobResult>& result) {
    const auto permitDone = [&] {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(request.id); it != jobs_.end() && it->second.ticket == ticket)
            it->second.permitDone = true;
    };
    if (limiter_.acquire(priority, ticket, cancellation)) {
        if (const auto before = hook(&ThumbnailService::beforeGeneration_)) before(request.id);
        // Runs to its end even when every asker has left, so the file serves the next one.
        const auto picture =
            renderer_.renderPicture(request.sourceURL, request.kind, request.id, request.contentKey);
        std::vector<PictureReady> listeners;
        if (picture) {
            std::lock_guard lock(mutex_);
            if (auto it = jobs_.find(request.id); it != jobs_.end() && it->second.ticket == ticket) {
                it->second.picture = picture;
                listeners = std::move(it->second.pictureListeners);
                it->second.pictureListeners.clear();
            }
        }
        for (const auto& listener : listeners) listener(*picture);
        bool holding = true;
        if (picture && !listeners.empty() && limiter_.hasWaiters(Priority::visible)) {
            // The picture is on screen already: its encoding queues again behind the pictures that
            // askers are still waiting for, so that those are made first.
            permitDone();
            limiter_.release(ticket);
            holding = limiter_.acquire(Priority::visible, ticket);
        }
        std::optional<HSBColor> color;
        if (picture && holding) {
            color = renderer_.storePicture(*picture, request.id, request.contentKey);
            // Noted before the askers hear that there is no file: a tile showing the picture keeps it.
            std::lock_guard lock(mutex_);
            if (color) {
                if (auto it = unsaved_.find(request.id); it != unsaved_.end() && it->second.contentKey == request.contentKey)
                    unsaved_.erase(it);
            } else if (store_.savingProblem() && (unsaved_.size() < unsavedLimit || unsaved_.count(request.id))) {
                unsaved_[request.id] = request;
            }
        }
        permitDone();
        if (holding) limiter_.release(ticket);
        if (color) store_.storeDominantColor(request.id, *color, request.contentKey);
    } else {
        permitDone();
    }
    if (const auto after = hook(&ThumbnailService::afterGeneration_)) after(request.id);
    {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(request.id); it != jobs_.end() && it->second.ticket == ticket) jobs_.erase(it);
    }
    // The verified keys are a cache that memory pressure may empty at any time: a thumbnail no
    // longer remembered as verified is looked at on disk before the askers are told there is none.
    std::optional<Path> url;
    if (store_.verifiedThumbnailKeys().holds(request.id, request.contentKey) ||
        store_.thumbnailIsCurrent(request.id, request.contentKey))
        url = store_.thumbnailURL(request.id);
    result->finish(std::move(url));
}

bool ThumbnailService::isUnsaved(const QUuid& id, const std::string& contentKey) const {
    std::lock_guard lock(mutex_);
    const auto it = unsaved_.find(id);
    return it != unsaved_.end() && it->second.contentKey == contentKey;
}

std::size_t ThumbnailService::unsavedCount() const {
    std::lock_guard lock(mutex_);
    return unsaved_.size();
}

void ThumbnailService::setSavingObserver(SavingObserver observer) {
    std::lock_guard lock(mutex_);
    savingObserver_ = std::move(observer);
}

void ThumbnailService::setSavingProbeInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    probeInterval_ = interval;
}

void ThumbnailService::setAfterUnsavedRetry(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    afterUnsavedRetry_ = std::move(hook);
}

void ThumbnailService::savingChanged(const std::optional<ThumbnailSavingProblem>& problem) {
    SavingObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = savingObserver_;
        if (!closing_) {
            if (problem && !probing_) {
                probing_ = true;
                passThreads_.start([this] { probeUntilSaving(); });
            } else if (!problem && !retrying_ && !unsaved_.empty()) {
                retrying_ = true;
                passThreads_.start([this] { retryUnsaved(); });
            }
        }
    }
    if (observer) observer(problem);
}

// While the store's disk refuses thumbnails, a small write is tried every probe interval; the one
// that gets through clears the problem, and with it the unsaved pictures are made again.
void ThumbnailService::probeUntilSaving() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            probeWake_.wait_for(lock, probeInterval_, [this] { return closing_; });
            if (closing_) break;
        }
        // A thumbnail saved meanwhile cleared the problem already.
        if (!store_.savingProblem() || store_.probeSaving()) break;
    }
    std::lock_guard lock(mutex_);
    probing_ = false;
    // A problem that came back while this probe was ending starts the next one.
    if (!closing_ && store_.savingProblem()) {
        probing_ = true;
        passThreads_.start([this] { probeUntilSaving(); });
    }
}

void ThumbnailService::retryUnsaved() {
    std::vector<GenerationRequest> requests;
    std::function<void()> after;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, request] : unsaved_) requests.push_back(request);
    }
    AppLogger::fileSystem().info("Saving {} thumbnails made while they could not be saved", requests.size());
    std::size_t next = 0;
    runBoundedPool<GenerationRequest, bool>(
        std::nullopt, limiter_,
        [&]() -> std::optional<GenerationRequest> {
            // A disk that refuses them again ends the pass; the next success starts another.
            if (next >= requests.size() || store_.savingProblem()) return std::nullopt;
            return requests[next++];
        },
        [&](const GenerationRequest& request) -> std::optional<bool> {
            if (!retryCancellation_->isCancelled())
                thumbnail(request.id, request.sourceURL, request.kind, request.contentKey, false, retryCancellation_);
            return true;
        },
        [&](std::optional<bool>&&) { return !retryCancellation_->isCancelled(); }, [] {}, retryCancellation_);
    {
        std::lock_guard lock(mutex_);
        retrying_ = false;
        after = afterUnsavedRetry_;
        // Pictures that failed for another reason than the disk (the file went meanwhile) are
        // not kept for the next pass.
        if (!store_.savingProblem()) {
            for (std::size_t i = 0; i < next; ++i)
                if (auto it = unsaved_.find(requests[i].id);
                    it != unsaved_.end() && it->second.contentKey == requests[i].contentKey)
                    unsaved_.erase(it);
            if (!unsaved_.empty() && !closing_) {
                retrying_ = true;
                passThreads_.start([this] { retryUnsaved(); });
            }
        }
    }
    if (after) after();
}

void ThumbnailService::discardThumbnail(const QUuid& id, const std::string& contentKey) {
    std::lock_guard lock(mutex_);
    if (jobs_.count(id)) return;  // the job is about to write the item's files
    store_.removeThumbnail(id, contentKey);
}

void ThumbnailService::removeThumbnail(const QUuid& id) { store_.removeThumbnail(id); }

bool ThumbnailService::rekeyThumbnail(const QUuid& id, const std::string& from, const std::string& to) {
    return store_.rekeyThumbnail(id, from, to);
}

// Back-fill passes.

bool ThumbnailService::hasBackfill(const QUuid& project) const {
    std::lock_guard lock(mutex_);
    return backfills_.hasPass(project);
}

std::set<QUuid> ThumbnailService::pendingBackfill(const QUuid& project) const {
    std::lock_guard lock(mutex_);
    const ThumbnailPendingBackfill* pending = backfills_.pending(project);
    return pending ? pending->ids : std::set<QUuid>{};
}

void ThumbnailService::endBackfillPassLocked(const QUuid& token, const QUuid& project) {
    backfills_.finish(project, token);
    passStates_.erase(token);
}

void ThumbnailService::backfill(const QUuid& project, const std::set<QUuid>& ids, bool sweep) {
    if (!sweep && ids.empty()) return;
    std::shared_ptr<PassState> state;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        backfills_.enqueue(
            project,
            [&](ThumbnailPendingBackfill& pending) {
                pending.ids.insert(ids.begin(), ids.end());
                pending.sweep = pending.sweep || sweep;
            },
            [&](const QUuid& token) {
                auto created = std::make_shared<PassState>();
                passStates_[token] = created;
                passThreads_.start([this, token, project, created] { runBackfillPass(token, project, created); });
                return ProjectPassQueue<ThumbnailPendingBackfill>::Task();
            });
        state = passStates_.at(*backfills_.token(project));
    }
    std::unique_lock lock(state->mutex);
    state->ended.wait(lock, [&] { return state->done; });
}

void ThumbnailService::cancelBackfill(const QUuid& project) {
    std::shared_ptr<PassState> state;
    {
        std::lock_guard lock(mutex_);
        const auto token = backfills_.token(project);
        if (!token) return;
        if (auto it = passStates_.find(*token); it != passStates_.end()) state = it->second;
        backfills_.finish(project, *token);
    }
    if (state) state->cancellation->cancel();
}

void ThumbnailService::cancelBackfillAndWait(const QUuid& project, std::chrono::milliseconds timeout) {
    std::shared_ptr<PassState> state;
    {
        std::lock_guard lock(mutex_);
        const auto token = backfills_.token(project);
        if (!token) return;
        if (auto it = passStates_.find(*token); it != passStates_.end()) state = it->second;
    }
    cancelBackfill(project);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->ended.wait_for(lock, timeout, [&] { return state->done; });
}

void ThumbnailService::runBackfillPass(const QUuid& token, const QUuid& project, const std::shared_ptr<PassState>& state) {
    const auto& cancellation = state->cancellation;
    std::size_t made = 0;
    const BookmarkResolutionOptions options{BookmarkResolutionOptions::withoutUI |
                                            BookmarkResolutionOptions::withoutMounting |
                                            BookmarkResolutionOptions::withSecurityScope};
    for (;;) {
        ThumbnailPendingBackfill batch;
        {
            std::lock_guard lock(mutex_);
            ThumbnailPendingBackfill* pending = backfills_.pendingFor(project, token);
            // Deciding to end and ending happen under one lock, so a request that comes meanwhile
            // either reaches this pass or starts a new one.
            if (cancellation->isCancelled() || !pending || pending->isEmpty()) {
                endBackfillPassLocked(token, project);
                break;
            }
            batch = std::exchange(*pending, ThumbnailPendingBackfill{});
        }

        // The folder, then the selection, off the service's lock.
        std::optional<std::filesystem::path> folder;
        std::optional<std::vector<ThumbnailBackfillItem>> items;
        std::vector<QUuid> orphans;
        try {
            auto context = container_->newBackgroundContext();
            std::string bookmark;
            if (auto record = std::dynamic_pointer_cast<ProjectEntity>(
                    context->objectWithId(ProjectEntity::entityName, project)))
                bookmark = record->folderBookmark();
            if (!bookmark.empty()) {
                const BookmarkResolution resolution =
                    bookmarkLookups_.resolve(QByteArray::fromStdString(bookmark), options).result();
                if (resolution.isResolved()) folder = resolution.folder()->url;
            }
            if (folder) {
                const std::set<QUuid> onDisk = batch.sweep ? store_.thumbnailIDsOnDisk() : std::set<QUuid>{};
                items = collectBackfillItems(*context, project, *folder, batch, onDisk, store_);
                if (items && batch.sweep) orphans = orphanedThumbnailIDs(*context, onDisk);
            }
        } catch (const std::exception& error) {
            AppLogger::fileSystem().error("Thumbnail backfill could not read the library: {}", error.what());
        }
        if (folder && !items) ProjectBookmarkAccess::shared()->stop(*folder);
        if (!folder || !items) {
            std::lock_guard lock(mutex_);
            endBackfillPassLocked(token, project);
            break;
        }

        for (const auto& id : orphans) store_.removeThumbnail(id);
        if (!items->empty() && !cancellation->isCancelled()) {
            AppLogger::fileSystem().info("Backfilling {} thumbnails", items->size());
            std::size_t next = 0;
            runBoundedPool<ThumbnailBackfillItem, bool>(
                std::nullopt, limiter_,
                [&]() -> std::optional<ThumbnailBackfillItem> {
                    if (next >= items->size()) return std::nullopt;
                    return (*items)[next++];
                },
                [&](const ThumbnailBackfillItem& item) -> std::optional<bool> {
                    backfillThumbnail(item, cancellation);
                    return true;
                },
                [&](std::optional<bool>&&) { return !cancellation->isCancelled(); }, [] {}, cancellation);
            made += items->size();
        }
        ProjectBookmarkAccess::shared()->stop(*folder);
    }
    if (made > 0) {
        // The decode buffers kept for the next files (up to 32 MiB) are of no use once the pass is
        // over: a picture asked for later borrows a new one.
        ScratchBuffer::releaseKept();
        // So is what the pass learnt of the files of every item it checked and wrote (a few hundred
        // bytes an item): the index keeps only what is looked up after it.
        store_.keyIndex().clear();
        // Thousands of pictures decoded and encoded on the job threads leave their arenas with
        // free pages that the allocator keeps; they go back once the pass is over, however many
        // batches brought them (not when it was cancelled: a quit does not wait for it).
        if (made >= trimAfterThumbnails && !cancellation->isCancelled()) releaseFreeMemory();
    }
    if (const auto after = hook(&ThumbnailService::afterBackfillPass_)) after(project);
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
    }
    state->ended.notify_all();
}

void ThumbnailService::backfillThumbnail(const ThumbnailBackfillItem& item,
                                         const std::shared_ptr<CancellationToken>& pass) {
    if (pass->isCancelled()) return;
    thumbnail(item.id, item.path, item.kind, item.contentKey, false, pass);
}

}  // namespace vardel
