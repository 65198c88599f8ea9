/*
 * Runs one project's scans and folder access as a state machine on the GUI thread. A request goes
 * through decide, which starts a scan, joins the running one or gathers it into the follow-up;
 * finishScan answers the waiters and launches that follow-up. Scans, bookmark lookups and
 * back-fill passes end on other threads and return through the relay as posted steps, which
 * compare tokens to notice that they were superseded. Observers and waiters may destroy the
 * coordinator, so the loops that call them hold a copy of alive_ and return once it is false.
 */
#include "Vardel/watching/project_refresh_coordinator.h"

#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_opened_marks.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/support/thread_handover.h"

#include <QDateTime>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <mutex>

namespace vardel {

namespace fs = std::filesystem;

std::string_view toString(RefreshReason reason) {
    switch (reason) {
        case RefreshReason::opened: return "opened";
        case RefreshReason::folderChanged: return "folderChanged";
        case RefreshReason::manual: return "manual";
        case RefreshReason::fileOperation: return "fileOperation";
        case RefreshReason::generation: return "generation";
        case RefreshReason::reconciliation: return "reconciliation";
        case RefreshReason::relinked: return "relinked";
    }
    return "manual";
}

std::string_view toString(ProjectRefreshCoordinator::FolderStatus status) {
    switch (status) {
        case ProjectRefreshCoordinator::FolderStatus::unknown: return "unknown";
        case ProjectRefreshCoordinator::FolderStatus::ok: return "ok";
        case ProjectRefreshCoordinator::FolderStatus::broken: return "broken";
    }
    // The three enumerators return above; this gives a value cast from outside the enumeration a
    // defined result.
    return "unknown";
}

namespace {

// Used when a window attaches and on a restart. The probing set adds the flags against UI and
// mounting, for lookups nobody asked for: after a failed scan, a mount or an activation.
constexpr unsigned openingOptions = BookmarkResolutionOptions::withSecurityScope;
constexpr unsigned probingOptions = BookmarkResolutionOptions::withSecurityScope | BookmarkResolutionOptions::withoutUI |
                                    BookmarkResolutionOptions::withoutMounting;

// Makes folder paths comparable as text: "/a/b/../c/" becomes "/a/c", while "/" keeps its only
// slash. The work is purely lexical, so symbolic links are not followed and two names of one
// folder stay different.
std::string standardisedPath(const fs::path& url) {
    std::string text = url.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Threads that wait for thumbnail back-fill passes to end; they only wait, so there are several.
QThreadPool& backfillWaiters() {
    // Never deleted: the destructor of a QThreadPool waits for its running work, so a static pool
    // object would hold up the exit until the last pass ended. Idle threads leave after 10
    // seconds.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(8);
        p->setExpiryTimeout(10000);
        return p;
    }();
    return *pool;
}

// A continuation attached to a future that has already finished runs at once, inside the call
// that attached it; the coordinator's steps always come back through the event loop instead, so
// none of them runs in the middle of the operation that started it.
template <typename F>
void later(QObject* context, F work) {
    postQueued(context, std::move(work));
}

}  // namespace

// A resolution on its way back to the GUI thread. The access a resolved outcome started is given
// back when nobody took it, also when the coordinator is gone before the outcome arrives.
struct ProjectRefreshCoordinator::HeldResolution {
    std::shared_ptr<ProjectBookmarkAccess> access;
    std::optional<BookmarkResolution> resolution;
    // Set once the GUI step has taken over the duty to stop the access.
    bool taken = false;
    ~HeldResolution() {
        if (!taken && resolution && resolution->isResolved()) access->stop(resolution->folder()->url);
    }
};

// Progress reports come on the scan's thread, also from a scan that a restart left behind and
// that outlives the coordinator, and so do finished scans, bookmark lookups and back-fill passes:
// their work is posted under the relay's lock, which the coordinator takes to clear the target
// before its context object goes. (A future's continuation with a context object checks that
// object on the finishing thread without a lock, so it can post to one being destroyed.)
struct ProjectRefreshCoordinator::ProgressRelay {
    std::mutex mutex;
    QObject* target = nullptr;

    template <typename F>
    void post(F work) {
        std::lock_guard lock(mutex);
        // After clear() the work is dropped unrun together with what it captured, which is how an
        // unclaimed HeldResolution comes to give its access back.
        if (target) postQueued(target, std::move(work));
    }
    void clear() {
        std::lock_guard lock(mutex);
        target = nullptr;
    }
};

ProjectRefreshCoordinator::ProjectRefreshCoordinator(const QUuid& projectID, Dependencies dependencies)
    : projectID_(projectID), deps_(std::move(dependencies)), context_(std::make_unique<QObject>()),
      progressRelay_(std::make_shared<ProgressRelay>()) {
    progressRelay_->target = context_.get();
    // An owning copy, because a HeldResolution may have to stop an access on it after the
    // coordinator is gone.
    access_ = deps_.access ? deps_.access : ProjectBookmarkAccess::shared();
    if (deps_.folderOperations) {
        // The coordinator is no QObject, so context_ stands as receiver and ends the connections
        // when it is destroyed. The signal carries a project ID, and those of other projects are
        // ignored.
        QObject::connect(deps_.folderOperations, &FolderOperationTracker::ended, context_.get(),
                         [this](const QUuid& id) {
                             if (id == projectID_) folderOperationEnded();
                         });
    }
    if (deps_.mountEvents) {
        QObject::connect(deps_.mountEvents, &MountActivationEvents::volumeMounted, context_.get(),
                         [this] { mountOrActivation(); });
        QObject::connect(deps_.mountEvents, &MountActivationEvents::applicationActivated, context_.get(),
                         [this] { mountOrActivation(); });
    }
}

// Can run inside one of the coordinator's own callback loops, when an observer or waiter drops it.
// Clearing the relay ends postings from other threads; alive_ turning false makes the loops still
// on the stack return. Waiters still queued are dropped without an outcome.
ProjectRefreshCoordinator::~ProjectRefreshCoordinator() {
    progressRelay_->clear();
    *alive_ = false;
    if (isWatching_ && deps_.folderWatcher) deps_.folderWatcher->stopWatching(projectID_);
    if (resolvedFolderURL_) access_->stop(*resolvedFolderURL_);
}

// Without a tracker nothing is ever held back.
bool ProjectRefreshCoordinator::blocked(const ScanScope& scope) const {
    return deps_.folderOperations && deps_.folderOperations->isBusy(scope, projectID_);
}

// Reasons and scope go together, since non-empty reasons are what marks a follow-up as due. The
// follow-up's waiters are left alone; callers decide about them.
void ProjectRefreshCoordinator::clearFollowUp() {
    followUpReasons_.clear();
    followUpScope_.reset();
}

// Only an opened request may join a running scan. During a full scan, a manual request becomes a
// follow-up although its scope is covered, because the scan may already have passed the place that
// changed. When a folder operation blocks the scope, even an opened request is gathered.
ProjectRefreshCoordinator::Start ProjectRefreshCoordinator::decide(Reason reason, const ScanScope& scope) {
    // While restarting, and while a folder operation overlaps the scope, requests only gather.
    if (!isRestarting_ && !blocked(scope)) {
        if (!scanTask_) return Start::started;
        if (reason == Reason::opened && scope.isCovered(currentScope_)) return Start::coveredByRunning;
    }
    followUpReasons_.insert(reason);
    // Widened, not replaced: the single follow-up scan has to cover every request gathered so far.
    followUpScope_ = followUpScope_ ? followUpScope_->merging(scope) : scope;
    return Start::followUp;
}

void ProjectRefreshCoordinator::refresh(Reason reason, const ScanScope& scope) {
    if (scope.isEmpty()) return;
    // Counted before the decision, so a manual request that ends up in the follow-up counts too.
    if (reason == Reason::manual && deps_.noteActiveDay) deps_.noteActiveDay();
    if (decide(reason, scope) == Start::started) startScan({reason}, scope);
}

void ProjectRefreshCoordinator::refresh(Reason reason, const ScanScope& scope, Waiter waiter) {
    switch (decide(reason, scope)) {
        case Start::started:
            // Queued before startScan, which may fail at once and answer currentWaiters_ within
            // the call; a waiter added afterwards would miss that answer.
            currentWaiters_.push_back(std::move(waiter));
            startScan({reason}, scope);
            break;
        case Start::coveredByRunning: currentWaiters_.push_back(std::move(waiter)); break;
        case Start::followUp: followUpWaiters_.push_back(std::move(waiter)); break;
    }
}

// Two conditions: the callback must not report the project as going away, and its record must
// still exist. Without a context the second is skipped, so scans work without records.
bool ProjectRefreshCoordinator::projectAvailable() const {
    if (!deps_.projectAvailable(projectID_)) return false;
    return !deps_.context || projectRecord() != nullptr;
}

std::shared_ptr<ProjectEntity> ProjectRefreshCoordinator::projectRecord() const {
    if (!deps_.context) return nullptr;
    return std::dynamic_pointer_cast<ProjectEntity>(deps_.context->objectWithId(ProjectEntity::entityName, projectID_));
}

BookmarkLookupQueue& ProjectRefreshCoordinator::openingLookups() const {
    return deps_.openingLookups ? *deps_.openingLookups : BookmarkLookupQueue::openingBookmarkLookups();
}

BookmarkLookupQueue& ProjectRefreshCoordinator::bookmarkLookups() const {
    return deps_.bookmarkLookups ? *deps_.bookmarkLookups : BookmarkLookupQueue::statusBookmarkLookups();
}

// The list is moved out before the calls, so a waiter that asks for another refresh adds to a
// fresh list and not to the one being walked.
bool ProjectRefreshCoordinator::failCurrentWaiters(ScanFailure failure) {
    auto waiters = std::move(currentWaiters_);
    currentWaiters_.clear();
    auto alive = alive_;
    for (auto& w : waiters) {
        w(failure);
        if (!*alive) return false;
    }
    return true;
}

void ProjectRefreshCoordinator::startScan(std::set<Reason> reasons, const ScanScope& scope) {
    // With no scan function or no project, the waiters get folderNotFound within this call;
    // neither started nor completed observers hear of it.
    if (!deps_.scan || !projectAvailable()) {
        if (!failCurrentWaiters(ScanFailure::folderNotFound)) return;
        idleCheck();
        return;
    }
    const QUuid token = QUuid::createUuid();
    // A new token turns every report and outcome still under way from an earlier scan into one
    // that is ignored.
    scanToken_ = token;
    currentReasons_ = std::move(reasons);
    currentScope_ = scope;
    scanProgress_.reset();
    isStoppingScan_ = false;

    auto control = std::make_shared<ScanControl>();
    // The scan learns which folder is held, if the bookmark lookup has already delivered one.
    // Without a window both values are unset, as the last detach released the folder.
    if (attachedWindows_ > 0) control->heldFolderURL = resolvedFolderURL_;
    control->heldFolderIdentity = resolvedFolderIdentity_;
    // Runs on the scan's thread: it touches nothing of the coordinator but the relay. The posted
    // step runs on the GUI thread only while the context object lives.
    control->onProgress = [this, relay = progressRelay_, token](int completed, int total) {
        relay->post([this, token, completed, total] {
            // The token rejects reports of a superseded scan, and the missing task rejects those
            // that arrive after the scan was finished.
            if (token != scanToken_ || !scanTask_) return;
            // Reports can arrive out of order, so progress does not run backwards under one total:
            // after 40 of 100, a late 35 of 100 is dropped. A report of 5 of 120 is taken, because
            // the total changed.
            if (scanProgress_ && scanProgress_->total == total && completed < scanProgress_->completed) return;
            scanProgress_ = ScanProgress{completed, total};
        });
    };
    scanControl_ = control;
    ScanTask task = deps_.scan(projectID_, scope, control);
    scanTask_ = task;
    // Even when the future has already finished, the posting delays finishScan until the event
    // loop runs, so the started observers below still see isScanning() true.
    task.future.then([relay = progressRelay_, this, token](ScanOutcome outcome) {
        relay->post([this, token, outcome] { finishScan(outcome, token); });
    });
    auto alive = alive_;
    for (auto& observer : startedObservers_) {
        observer();
        if (!*alive) return;
    }
}

// Only asks: scanTask_ stays set and requests keep gathering until the outcome reaches finishScan.
// A second call does nothing while the first is pending.
void ProjectRefreshCoordinator::stopScan() {
    if (!scanTask_ || isStoppingScan_) return;
    scanControl_->requestStop();
    isStoppingScan_ = true;
}

void ProjectRefreshCoordinator::cancelRunningScan() {
    if (scanTask_) scanTask_->cancel();
}

void ProjectRefreshCoordinator::finishScan(const ScanOutcome& outcome, const QUuid& token) {
    if (token != scanToken_) return;  // superseded by a restart
    // Reset before any callback runs, so a refresh made by an observer or waiter is not taken as
    // covered by the scan that just ended.
    scanTask_.reset();
    scanProgress_.reset();
    isStoppingScan_ = false;

    const auto* result = std::get_if<ScanResult>(&outcome);
    // With only manual pending, stopping drops the follow-up. With manual and folderChanged
    // pending, both stay, since the change on disk still has to be read. A waiter in the follow-up
    // also keeps it, because it is owed an outcome.
    if (result && result->wasStopped && followUpWaiters_.empty()) {
        bool onlyUserReasons = true;
        for (auto r : followUpReasons_)
            if (r != Reason::opened && r != Reason::manual) onlyUserReasons = false;
        // A stopped scan is not repeated at once for what the user asked for.
        if (onlyUserReasons) clearFollowUp();
    }
    if (const auto* failure = std::get_if<ScanFailure>(&outcome)) {
        // The failed scan alone does not mark the folder broken; the probe looks at the bookmark
        // and decides.
        if (*failure == ScanFailure::folderNotFound || *failure == ScanFailure::folderNotAccessible) probeFolder();
    }
    if (result) {
        adoptReportedFolder(result->folderURL);
        // A sweep lets the back-fill start without candidates. A folderChanged scan that reports
        // none therefore starts no pass, while a manual one does.
        const bool sweep = currentReasons_.count(Reason::opened) || currentReasons_.count(Reason::manual) ||
                           currentReasons_.count(Reason::relinked);
        // Generation comes first, so that its pass outlives the last window; detachWindow cancels
        // only a pass owned by a window.
        if (currentReasons_.count(Reason::generation))
            startBackfill(BackfillOwner::generation, result->thumbnailCandidates, sweep);
        else if (attachedWindows_ > 0)
            startBackfill(BackfillOwner::window, result->thumbnailCandidates, sweep);
    }
    // Cleared before the callbacks, since a refresh from one of them may start a scan and store
    // its own reasons here, which a later clearing would wipe out.
    currentReasons_.clear();

    auto alive = alive_;
    for (auto& observer : completedObservers_) {
        observer(outcome);
        if (!*alive) return;
    }
    auto waiters = std::move(currentWaiters_);
    currentWaiters_.clear();
    for (auto& w : waiters) {
        w(outcome);
        if (!*alive) return;
    }
    // A follow-up that a folder operation still blocks stays pending, which also keeps the
    // coordinator from being idle; folderOperationEnded starts it later.
    if (!followUpReasons_.empty() && !blocked(followUpScope_.value_or(ScanScope::full()))) {
        startFollowUp();
        return;
    }
    idleCheck();
}

// Copies the gathered reasons and scope and clears them before startScan, because the started
// observers may already gather requests for the next follow-up.
void ProjectRefreshCoordinator::startFollowUp() {
    std::set<Reason> reasons = followUpReasons_;
    ScanScope scope = followUpScope_.value_or(ScanScope::full());
    clearFollowUp();
    currentWaiters_ = std::move(followUpWaiters_);
    followUpWaiters_.clear();
    startScan(std::move(reasons), scope);
}

// Starts what the operation held back. A running scan or a restart is left to pick up the
// follow-up at its own end, and another operation may still overlap the scope.
void ProjectRefreshCoordinator::folderOperationEnded() {
    if (!scanTask_ && !isRestarting_ && !followUpReasons_.empty() &&
        !blocked(followUpScope_.value_or(ScanScope::full())))
        startFollowUp();
}

// Folds the abandoned scan, the follow-up and the new reason into one full scan: current {opened},
// gathered {folderChanged} and relinked give a single scan with all three reasons, which answers
// both groups of waiters.
void ProjectRefreshCoordinator::fullRescanWithEverythingPending(Reason reason) {
    std::set<Reason> reasons = currentReasons_;
    reasons.insert(followUpReasons_.begin(), followUpReasons_.end());
    reasons.insert(reason);
    clearFollowUp();
    // While an operation blocks the full scope, everything becomes the follow-up instead,
    // including the waiters of the abandoned scan, placed ahead of the later ones.
    if (blocked(ScanScope::full())) {
        currentReasons_.clear();
        std::vector<Waiter> waiters = std::move(currentWaiters_);
        currentWaiters_.clear();
        for (auto& w : followUpWaiters_) waiters.push_back(std::move(w));
        followUpWaiters_ = std::move(waiters);
        followUpReasons_ = reasons;
        followUpScope_ = ScanScope::full();
        return;
    }
    for (auto& w : followUpWaiters_) currentWaiters_.push_back(std::move(w));
    followUpWaiters_.clear();
    startScan(std::move(reasons), ScanScope::full());
}

// Folder side.

void ProjectRefreshCoordinator::folderChanged() {
    auto alive = alive_;
    for (auto& observer : folderObservers_) {
        observer();
        if (!*alive) return;
    }
}

void ProjectRefreshCoordinator::sendRelinked() {
    auto alive = alive_;
    for (auto& observer : relinkedObservers_) {
        observer();
        if (!*alive) return;
    }
}

// Observers are told only of a real change of status.
void ProjectRefreshCoordinator::setFolderStatus(FolderStatus status) {
    if (folderStatus_ == status) return;
    folderStatus_ = status;
    folderChanged();
}

// Gives back the held access and forgets the folder; without a status the current one stays.
// Observers hear of it once at most: for a changed status, or else because a folder was held.
void ProjectRefreshCoordinator::releaseFolder(std::optional<FolderStatus> status) {
    if (resolvedFolderURL_) access_->stop(*resolvedFolderURL_);
    const bool held = resolvedFolderURL_.has_value();
    resolvedFolderURL_.reset();
    resolvedFolderPath_.reset();
    resolvedFolderIdentity_.reset();
    if (status && *status != folderStatus_) {
        folderStatus_ = *status;
        folderChanged();
    } else if (held) {
        folderChanged();
    }
}

// The caller must already have started one access for url. The coordinator owns it from here and
// stops it on release, on the next adoption or in the destructor.
void ProjectRefreshCoordinator::adoptFolder(const fs::path& url, std::optional<std::string> path,
                                            std::optional<FolderIdentity> identity) {
    if (resolvedFolderURL_) access_->stop(*resolvedFolderURL_);
    resolvedFolderURL_ = url;
    resolvedFolderPath_ = std::move(path);
    resolvedFolderIdentity_ = identity;
    folderStatus_ = FolderStatus::ok;
    folderChanged();
}

// Looks the bookmark up on the opening queue and applies the outcome to the record, even if token
// has been replaced by then; only the coordinator's own folder state depends on the token. The
// callback then also runs after a failure or a replaced token, so it has to test for those itself.
void ProjectRefreshCoordinator::resolveFolder(const QUuid& token, unsigned options, std::function<void()> then) {
    // Taken before the lookup. A restart still holds its folder here, which allows the same-path
    // case below; attachWindow has released it, so its lookup always adopts.
    const std::optional<std::string> previousPath =
        resolvedFolderURL_ ? std::optional<std::string>(standardisedPath(*resolvedFolderURL_)) : std::nullopt;
    auto record = projectAvailable() ? projectRecord() : nullptr;
    if (!record) {
        setFolderStatus(FolderStatus::broken);
        auto alive = alive_;
        if (then)
            later(context_.get(), [alive, then = std::move(then)] {
                if (*alive) then();
            });
        return;
    }
    BookmarkResolutionOptions resolution;
    resolution.rawValue = options;
    auto held = std::make_shared<HeldResolution>();
    held->access = access_;
    auto alive = alive_;
    BookmarkLookupQueue& queue = openingLookups();
    queue.resolve(QByteArray::fromStdString(record->folderBookmark()), resolution)
        .then([held](BookmarkResolution outcome) { held->resolution = std::move(outcome); })
        .then([relay = progressRelay_, this, alive, held, token, previousPath, then = std::move(then)]() mutable {
            relay->post([this, alive, held, token, previousPath, then = std::move(then)] {
                if (!*alive || !held->resolution) return;
                const BookmarkResolution& outcome = *held->resolution;
                // The record applies the outcome: a renewed bookmark and a moved path are stored.
                FolderResolutionResult applied = FolderResolutionResult::bookmarkInvalid();
                // From here on the access is this step's to keep or stop; the destructor of held
                // no longer does it.
                held->taken = true;
                // Fetched again, because the project may have been removed while the lookup ran.
                if (auto current = projectAvailable() ? projectRecord() : nullptr) {
                    applied = applyFolderResolution(*current, outcome, true, *access_);
                } else if (outcome.isResolved()) {
                    access_->stop(outcome.folder()->url);
                }
                const bool success = applied.kind == FolderResolutionResult::Kind::success;
                if (token == folderToken_ && attachedWindows_ > 0) {
                    if (!success) {
                        releaseFolder(FolderStatus::broken);
                    } else if (previousPath && standardisedPath(applied.url) == *previousPath) {
                        // The folder held already: keep its access, give back the new one.
                        access_->stop(applied.url);
                        // The path is unchanged, but another folder may stand there now, so the
                        // identity comes from the new outcome.
                        resolvedFolderIdentity_ = outcome.folder() ? outcome.folder()->identity : std::nullopt;
                        folderStatus_ = FolderStatus::ok;
                        folderChanged();
                    } else {
                        const auto& folder = outcome.folder();
                        adoptFolder(applied.url, folder ? std::optional<std::string>(folder->path) : std::nullopt,
                                    folder ? folder->identity : std::nullopt);
                    }
                } else if (success) {
                    // The token was replaced or the last window has gone: nobody will hold this
                    // folder, so its access goes back at once.
                    access_->stop(applied.url);
                }
                // Observers called above may have destroyed the coordinator.
                if (then && *alive) then();
            });
        });
}

void ProjectRefreshCoordinator::attachWindow() {
    // Further windows share the folder that the first one resolved or is still resolving.
    if (attachedWindows_++ > 0) return;
    releaseFolder(std::nullopt);
    folderToken_ = QUuid::createUuid();
    resolveFolder(folderToken_, openingOptions, [this] {
        // The window may have detached again during the lookup, so both conditions are tested
        // anew.
        if (folderStatus_ == FolderStatus::ok && attachedWindows_ > 0) {
            recordOpened();
            startWatching();
        }
    });
}

void ProjectRefreshCoordinator::detachWindow() {
    if (attachedWindows_ < 1) return;
    if (--attachedWindows_ > 0) return;
    folderToken_ = QUuid::createUuid();  // pending resolutions are ignored when they finish
    if (isWatching_) stopWatching();
    // The restart's own callback will find its token replaced and return without resuming
    // anything, so what it had pending is settled here.
    if (isRestarting_) {
        isRestarting_ = false;
        if (!currentWaiters_.empty() || !followUpWaiters_.empty()) {
            // Whoever waits still gets an outcome.
            fullRescanWithEverythingPending(Reason::folderChanged);
        } else {
            currentReasons_.clear();
            clearFollowUp();
        }
    }
    // With nobody waiting, gathered requests are dropped along with the last window; one waiter
    // keeps the whole follow-up.
    if (followUpWaiters_.empty()) clearFollowUp();
    if (backfill_ && backfill_->owner == BackfillOwner::window) cancelBackfill();
    releaseFolder(FolderStatus::unknown);
    // A running scan is not cancelled by the detach; in that case the idle check in finishScan
    // comes into play.
    idleCheck();
}

void ProjectRefreshCoordinator::startWatching() {
    if (!resolvedFolderURL_ || !deps_.folderWatcher) return;
    // Set even if the watcher reports a failure below, so that stopWatching is still called for
    // this project before the next attempt.
    isWatching_ = true;
    const std::string rootPath = resolvedFolderPath_ ? *resolvedFolderPath_ : standardisedPath(*resolvedFolderURL_);
    auto alive = alive_;
    watcherFailure_ = deps_.folderWatcher->startWatching(
        projectID_, *resolvedFolderURL_, rootPath,
        [this, alive](const FolderChangeReason& change) {
            if (!*alive) return;
            // A new folder too deep to be watched came with this change.
            if (auto unwatched = deps_.folderWatcher->unwatchedFolders(projectID_); unwatched != unwatchedFolders_) {
                unwatchedFolders_ = std::move(unwatched);
                folderChanged();
            }
            // After a change of the root itself the resolved folder can no longer be relied on, so
            // the bookmark is looked up again. Other changes only scan the scope they name.
            if (change.isRootChanged())
                restart(Reason::folderChanged);
            else
                refresh(Reason::folderChanged, change.scope());
        },
        [this, alive](WatcherFailure failure) {
            if (!*alive) return;
            // isWatching_ stays true, so retryWatching first stops the failed watch and then
            // starts a new one.
            watcherFailure_ = failure;
            unwatchedFolders_ = {};
            folderChanged();
        });
    unwatchedFolders_ = deps_.folderWatcher->unwatchedFolders(projectID_);
    folderChanged();
}

void ProjectRefreshCoordinator::stopWatching() {
    if (deps_.folderWatcher) deps_.folderWatcher->stopWatching(projectID_);
    isWatching_ = false;
    unwatchedFolders_ = {};
}

void ProjectRefreshCoordinator::retryWatching() {
    if (attachedWindows_ < 1 || folderStatus_ != FolderStatus::ok || !watcherFailure_) return;
    if (isWatching_) stopWatching();
    // Stores the watcher's answer in watcherFailure_; if that is empty afterwards, the watch was
    // accepted.
    startWatching();
    // Changes made while nothing watched are picked up by a full scan.
    if (!watcherFailure_) refresh(Reason::folderChanged, ScanScope::full());
}

// Abandons the running scan but keeps its waiters and reasons, which the full rescan at the end
// takes over. The new scan token comes first, so nothing the old scan still delivers is applied.
void ProjectRefreshCoordinator::restart(Reason reason) {
    scanToken_ = QUuid::createUuid();
    if (scanTask_) {
        scanTask_->cancel();
        scanTask_.reset();
    }
    scanProgress_.reset();
    isStoppingScan_ = false;
    cancelBackfill();
    if (isWatching_) stopWatching();
    // Without a window no folder is held or watched, so there is nothing to resolve and the rescan
    // starts right away.
    if (attachedWindows_ < 1) {
        fullRescanWithEverythingPending(reason);
        return;
    }
    folderToken_ = QUuid::createUuid();
    const QUuid token = folderToken_;
    // From here decide only gathers requests, until the callback below or the last detach resets
    // the flag.
    isRestarting_ = true;
    setFolderStatus(FolderStatus::unknown);
    resolveFolder(token, openingOptions, [this, token, reason] {
        // A later restart or the last detach has replaced the token and now answers for
        // isRestarting_, so this callback must leave it alone.
        if (token != folderToken_) return;
        isRestarting_ = false;
        // There is no folder to scan, so every waiter gets folderNotFound and the gathered
        // requests are dropped. If the folder comes back, mountOrActivation asks for a full scan
        // anyway.
        if (folderStatus_ == FolderStatus::broken) {
            scanProgress_.reset();
            isStoppingScan_ = false;
            currentReasons_.clear();
            clearFollowUp();
            for (auto& w : followUpWaiters_) currentWaiters_.push_back(std::move(w));
            followUpWaiters_.clear();
            failCurrentWaiters(ScanFailure::folderNotFound);
            return;
        }
        // Watching begins before the rescan, so changes made while it runs are reported and
        // gathered for a follow-up.
        startWatching();
        auto alive = alive_;
        sendRelinked();
        if (!*alive) return;
        recordOpened();
        fullRescanWithEverythingPending(reason);
    });
}

void ProjectRefreshCoordinator::probeFolder() {
    if (attachedWindows_ < 1 || isRestarting_) return;
    auto record = projectAvailable() ? projectRecord() : nullptr;
    if (!record) return;
    // Read, not replaced: a probe must not supersede a resolution under way, but a newer
    // resolution makes the probe's finding void.
    const QUuid token = folderToken_;
    BookmarkResolutionOptions resolution;
    resolution.rawValue = probingOptions;
    auto held = std::make_shared<HeldResolution>();
    held->access = access_;
    auto alive = alive_;
    // The probe only looks; the record is not updated and the access it took is given back.
    bookmarkLookups()
        .resolve(QByteArray::fromStdString(record->folderBookmark()), resolution)
        .then([held](BookmarkResolution outcome) { held->resolution = std::move(outcome); })
        .then([relay = progressRelay_, this, alive, held, token] {
            relay->post([this, alive, held, token] {
                if (!*alive || !held->resolution) return;
                const auto kind = held->resolution->kind();
                // Only these two kinds count as gone; any other outcome leaves folder, status and
                // watch as they are.
                const bool gone = kind == BookmarkResolution::Kind::bookmarkInvalid ||
                                  kind == BookmarkResolution::Kind::folderInTrash;
                if (gone && token == folderToken_ && attachedWindows_ > 0) {
                    releaseFolder(FolderStatus::broken);
                    if (isWatching_) stopWatching();
                }
            });
        });
}

// Follows a scan that found the folder at another path. While the status is unknown a resolution
// is still pending, and its result is waited for instead.
void ProjectRefreshCoordinator::adoptReportedFolder(const std::optional<fs::path>& url) {
    if (attachedWindows_ < 1 || folderStatus_ == FolderStatus::unknown || !url) return;
    if (resolvedFolderURL_ && standardisedPath(*resolvedFolderURL_) == standardisedPath(*url)) return;
    // The new access starts before the old one is given back; if it cannot be started, the present
    // folder stays.
    if (!access_->start(*url)) return;
    auto record = projectAvailable() ? projectRecord() : nullptr;
    adoptFolder(*url, record ? record->folderPath() : std::nullopt, std::nullopt);
    // The watch is tied to the old root, so it has to be set up again for the new one.
    if (isWatching_) stopWatching();
    startWatching();
}

// Looks only for a folder known to be broken, so activating the application costs nothing while
// the folder is fine. A second event during the lookup replaces the token, and the first callback
// then returns.
void ProjectRefreshCoordinator::mountOrActivation() {
    if (attachedWindows_ < 1 || folderStatus_ != FolderStatus::broken || isRestarting_) return;
    folderToken_ = QUuid::createUuid();
    const QUuid token = folderToken_;
    resolveFolder(token, probingOptions, [this, token] {
        if (token != folderToken_ || folderStatus_ != FolderStatus::ok) return;
        startWatching();
        auto alive = alive_;
        sendRelinked();
        if (!*alive) return;
        recordOpened();
        // Nothing watched the folder while it was lost, so everything is scanned.
        refresh(Reason::folderChanged, ScanScope::full());
    });
}

void ProjectRefreshCoordinator::recordOpened() {
    if (attachedWindows_ < 1 || folderStatus_ != FolderStatus::ok) return;
    ProjectOpenedMarks& marks = deps_.openedMarks ? *deps_.openedMarks : ProjectOpenedMarks::shared();
    // Taken only after the folder proved usable. A project opened while its drive is missing keeps
    // its mark, and the date is stamped when mountOrActivation finds the folder.
    if (!marks.takeOpenedMark(projectID_)) return;
    auto record = projectAvailable() ? projectRecord() : nullptr;
    if (!record) return;
    record->setLastOpenedAt(QDateTime::currentDateTimeUtc());
    // The context is not null here, because projectRecord returns no record without one.
    saveIfChanged(*deps_.context, "Core Data");
}

void ProjectRefreshCoordinator::startBackfill(BackfillOwner owner, const std::set<QUuid>& candidates, bool sweep) {
    if (!sweep && candidates.empty()) {
        // No new pass is needed, but generation takes over the running one, so closing the last
        // window will not cancel it.
        if (owner == BackfillOwner::generation && backfill_) backfill_->owner = BackfillOwner::generation;
        return;
    }
    if (!deps_.thumbnails || !projectAvailable()) return;
    // Ownership only moves from window to generation while a run is recorded, not back.
    if (backfill_ && backfill_->owner == BackfillOwner::generation) owner = BackfillOwner::generation;
    const QUuid token = QUuid::createUuid();
    // Replaces the token of an earlier run, whose end then no longer clears backfill_; the
    // coordinator stays busy until the latest request is done.
    backfill_ = BackfillRun{projectID_, owner, token};
    ThumbnailService* thumbnails = deps_.thumbnails;
    const QUuid project = projectID_;
    auto alive = alive_;
    // The service's back-fill returns once the pass that took the request has ended.
    handingOver([&] {
        // The worker gets copies and the service pointer, nothing of the coordinator, so a pass
        // may outlive it; the service has to outlive the pass.
        QtConcurrent::run(&backfillWaiters(), [thumbnails, project, candidates, sweep] {
            thumbnails->backfill(project, candidates, sweep);
        }).then([relay = progressRelay_, this, alive, token] {
            relay->post([this, alive, token] {
                if (!*alive || !backfill_ || backfill_->token != token) return;
                backfill_.reset();
                idleCheck();
            });
        });
    });
}

void ProjectRefreshCoordinator::cancelBackfill() {
    if (!backfill_) return;
    const QUuid project = backfill_->projectID;
    backfill_.reset();
    // Drops the queued work and cancels the running pass; the run's own task then finds its
    // token gone and changes nothing.
    if (deps_.thumbnails) deps_.thumbnails->cancelBackfill(project);
}

// An attached window, a running scan, gathered reasons or a back-fill run each prevent the notice.
// If the last window closes during a generation pass, onIdle is called when that pass ends,
// provided nothing else is left.
void ProjectRefreshCoordinator::idleCheck() {
    if (!isIdle() || !onIdle) return;
    // The registry may drop this coordinator in the callback: run a copy and touch nothing after.
    auto callback = onIdle;
    callback();
}

}  // namespace vardel
