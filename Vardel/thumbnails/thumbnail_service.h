#pragma once

// The one place where thumbnails are made. A request names a media item at one content key and
// gets the location of its current thumbnail file, or nothing. Concurrent askers of one item share
// one job; jobs take a permit of the media work limiter at the asker's priority (visible before
// background), and a visible asker joining a background job promotes it. Only bookkeeping happens
// under the service's lock; pictures are made on the job threads, at most the limiter's permits
// at once. Per-project back-fill passes feed the same job table.

#include "Vardel/scanning/cancellation_token.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/scanning/project_pass_queue.h"
#include "Vardel/thumbnails/thumbnail_backfill.h"
#include "Vardel/scanning/thumbnail_hooks.h"
#include "Vardel/thumbnails/thumbnail_renderer.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/support/media_kind.h"

#include <QFuture>
#include <QThreadPool>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class BookmarkLookupQueue;
class LibraryStore;

class ThumbnailService : public ThumbnailBackfilling, public ThumbnailHooks {
public:
    using Path = std::filesystem::path;
    using Priority = MediaWorkLimiter::Priority;
    // Hears the picture of a job as soon as it is made, before it is encoded and saved: on the
    // job's thread (or the asker's, for a picture made before it joined), with the picture as it
    // will be encoded (8-bit sRGB, three bands or four with alpha).
    using PictureReady = std::function<void(const vips::VImage& picture)>;

    ThumbnailService(std::shared_ptr<LibraryStore> container, MediaWorkLimiter& limiter,
                     BookmarkLookupQueue& bookmarkLookups, ThumbnailStore& store = ThumbnailStore::shared(),
                     ThumbnailRenderOptions renderOptions = {});
    // Cancels the back-fill passes and waits for every job and pass to end.
    ~ThumbnailService() override;
    ThumbnailService(const ThumbnailService&) = delete;
    ThumbnailService& operator=(const ThumbnailService&) = delete;

    // The thumbnail file of the item at this content key, made when missing; none when it cannot
    // be had or the asker was cancelled. Blocks the calling thread: call it off the GUI thread.
    // A picture listener hears the picture before the file is saved (at most once; not at all
    // when the job makes none, or when the file was current already).
    std::optional<Path> thumbnail(const QUuid& id, const Path& file, MediaKind kind, const std::string& contentKey,
                                  bool visible, const std::shared_ptr<CancellationToken>& asker = {},
                                  PictureReady picture = {});
    // The same on the service's asking threads.
    QFuture<std::optional<Path>> thumbnailAsync(const QUuid& id, const Path& file, MediaKind kind,
                                                const std::string& contentKey, bool visible,
                                                std::shared_ptr<CancellationToken> asker = {},
                                                PictureReady picture = {});

    // A shown thumbnail file could not be displayed: forget it while no job is about to rewrite it.
    void discardThumbnail(const QUuid& id, const std::string& contentKey);

    // Awaited by every generation once its permit is granted and before it renders.
    void setBeforeGeneration(std::function<void(const QUuid&)> hook);
    // Awaited by every generation once it has given its permit back (or was refused one) and
    // before its job leaves the table.
    void setAfterGeneration(std::function<void(const QUuid&)> hook);
    // Awaited by every asker that joined a job, once the service's lock is released and before it
    // waits for the job.
    void setAfterJoining(std::function<void(const QUuid&)> hook);
    // Awaited by every back-fill pass once it has ended (no work left, or cancelled) and before its
    // waiters are told.
    void setAfterBackfillPass(std::function<void(const QUuid& project)> hook);

    // Back-fill of one project: returns when the pass that took the request has ended.
    void backfill(const QUuid& project, const std::set<QUuid>& ids, bool sweep);
    void cancelBackfill(const QUuid& project) override;
    // Cancels, then waits until the pass has ended or the timeout has passed.
    void cancelBackfillAndWait(const QUuid& project, std::chrono::milliseconds timeout);
    bool hasBackfill(const QUuid& project) const;
    // The ids waiting for the project's pass to take them.
    std::set<QUuid> pendingBackfill(const QUuid& project) const;

    // Folder indexing's side.
    void removeThumbnail(const QUuid& id) override;
    bool rekeyThumbnail(const QUuid& id, const std::string& from, const std::string& to) override;

    // Saving: a picture made while the store's disk refuses thumbnails is remembered (not its
    // pixels, its request) and made again once saving works again; the store is probed every
    // probe interval while it does not.
    // Whether the item's picture at this key was made but could not be saved. Cheap.
    bool isUnsaved(const QUuid& id, const std::string& contentKey) const;
    std::size_t unsavedCount() const;
    // Hears when thumbnails stop (the problem) and start (none) being saved again, on any thread.
    using SavingObserver = ThumbnailStore::SavingObserver;
    void setSavingObserver(SavingObserver observer);
    void setSavingProbeInterval(std::chrono::milliseconds interval);
    // Awaited by every pass that makes the unsaved pictures again, once it has ended.
    void setAfterUnsavedRetry(std::function<void()> hook);
    static constexpr std::size_t unsavedLimit = 100000;

    ThumbnailStore& store() const { return store_; }
    MediaWorkLimiter& limiter() const { return limiter_; }
    // Jobs in the table now, and the askers waiting on the job of an id.
    std::size_t jobCount() const;
    int subscribers(const QUuid& id) const;

private:
    struct JobResult {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::optional<Path> url;
        void finish(std::optional<Path> result);
        std::optional<Path> wait();
    };
    struct Job {
        std::string contentKey;
        QUuid ticket;
        std::shared_ptr<JobResult> task;
        int subscribers = 0;
        bool cancelled = false;
        // The job is done with the limiter: its ticket is no longer promoted.
        bool permitDone = false;
        std::shared_ptr<CancellationToken> cancellation;
        // Askers waiting to show the picture, and the picture once it is made (until the job ends).
        std::vector<PictureReady> pictureListeners;
        std::optional<vips::VImage> picture;
    };
    struct GenerationRequest {
        QUuid id;
        Path sourceURL;
        MediaKind kind;
        std::string contentKey;
    };
    struct PassState {
        std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };

    // The job's ticket is taken by value: the job may finish and leave the table once the lock
    // is released.
    std::optional<Path> awaitJobLocked(std::unique_lock<std::mutex>& lock, const QUuid& id, QUuid ticket,
                                       Priority priority, const std::shared_ptr<CancellationToken>& asker,
                                       PictureReady picture);
    void endBackfillPassLocked(const QUuid& token, const QUuid& project);
    std::function<void(const QUuid&)> hook(std::function<void(const QUuid&)> ThumbnailService::*which) const;
    void unsubscribe(const QUuid& id, const QUuid& ticket);
    void generate(const GenerationRequest& request, const QUuid& ticket, Priority priority,
                  const std::shared_ptr<CancellationToken>& cancellation, const std::shared_ptr<JobResult>& result);
    void runBackfillPass(const QUuid& token, const QUuid& project, const std::shared_ptr<PassState>& state);
    void backfillThumbnail(const ThumbnailBackfillItem& item, const std::shared_ptr<CancellationToken>& pass);
    // The store's saving changed (on the thread of the write that changed it).
    void savingChanged(const std::optional<ThumbnailSavingProblem>& problem);
    void probeUntilSaving();
    void retryUnsaved();
    // Tells the store's observer when this service is gone.
    struct SavingLink {
        std::mutex mutex;
        ThumbnailService* service = nullptr;
    };

    std::shared_ptr<LibraryStore> container_;
    MediaWorkLimiter& limiter_;
    BookmarkLookupQueue& bookmarkLookups_;
    ThumbnailStore& store_;
    ThumbnailRenderer renderer_;

    mutable std::mutex mutex_;
    // Set once the service is going: no back-fill pass starts after its passes were waited for.
    bool closing_ = false;
    std::map<QUuid, Job> jobs_;
    ProjectPassQueue<ThumbnailPendingBackfill> backfills_;
    std::map<QUuid, std::shared_ptr<PassState>> passStates_;  // by pass token, until the pass ends
    std::function<void(const QUuid&)> beforeGeneration_;
    std::function<void(const QUuid&)> afterGeneration_;
    std::function<void(const QUuid&)> afterJoining_;
    std::function<void(const QUuid&)> afterBackfillPass_;
    std::function<void()> afterUnsavedRetry_;
    // Pictures made but not saved, by id; bounded by unsavedLimit.
    std::map<QUuid, GenerationRequest> unsaved_;
    SavingObserver savingObserver_;
    std::chrono::milliseconds probeInterval_{10000};
    bool probing_ = false;
    bool retrying_ = false;
    std::condition_variable probeWake_;
    std::shared_ptr<CancellationToken> retryCancellation_ = std::make_shared<CancellationToken>();
    std::shared_ptr<SavingLink> savingLink_ = std::make_shared<SavingLink>();

    QThreadPool jobThreads_;
    QThreadPool passThreads_;
    QThreadPool askerThreads_;
};

}  // namespace vardel
