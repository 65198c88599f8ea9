#include "Vardel/indexing/project_refresh_coordinator.h"

#include "Vardel/library/app_logger.h"

#include <QFuture>
#include <QPointer>
#include <QTimer>

namespace vardel {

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

ProjectRefreshCoordinator::ProjectRefreshCoordinator(const QUuid& projectID, Dependencies dependencies)
    : projectID_(projectID), deps_(std::move(dependencies)), context_(std::make_unique<QObject>()) {
    if (deps_.folderOperations) {
        QObject::connect(deps_.folderOperations, &FolderOperationTracker::ended, context_.get(),
                         [this](const QUuid& id) {
                             if (id == projectID_) folderOperationEnded();
                         });
    }
}

ProjectRefreshCoordinator::~ProjectRefreshCoordinator() {
    *alive_ = false;
    if (isWatching_ && deps_.folderWatcher) deps_.folderWatcher->stopWatching(projectID_);
}

bool ProjectRefreshCoordinator::blocked(const ScanScope& scope) const {
    return deps_.folderOperations && deps_.folderOperations->isBusy(scope, projectID_);
}

void ProjectRefreshCoordinator::clearFollowUp() {
    followUpReasons_.clear();
    followUpScope_.reset();
}

ProjectRefreshCoordinator::Start ProjectRefreshCoordinator::decide(Reason reason, const ScanScope& scope) {
    if (!blocked(scope)) {
        if (!scanTask_) return Start::started;
        if (reason == Reason::opened && scope.isCovered(currentScope_)) return Start::coveredByRunning;
    }
    followUpReasons_.insert(reason);
    followUpScope_ = followUpScope_ ? followUpScope_->merging(scope) : scope;
    return Start::followUp;
}

void ProjectRefreshCoordinator::refresh(Reason reason, const ScanScope& scope) {
    if (scope.isEmpty()) return;
    if (reason == Reason::manual && deps_.noteActiveDay) deps_.noteActiveDay();
    if (decide(reason, scope) == Start::started) startScan({reason}, scope);
}

void ProjectRefreshCoordinator::refresh(Reason reason, const ScanScope& scope, Waiter waiter) {
    switch (decide(reason, scope)) {
        case Start::started:
            currentWaiters_.push_back(std::move(waiter));
            startScan({reason}, scope);
            break;
        case Start::coveredByRunning: currentWaiters_.push_back(std::move(waiter)); break;
        case Start::followUp: followUpWaiters_.push_back(std::move(waiter)); break;
    }
}

void ProjectRefreshCoordinator::startScan(std::set<Reason> reasons, const ScanScope& scope) {
    if (!deps_.projectAvailable(projectID_) || !deps_.scan) {
        auto waiters = std::move(currentWaiters_);
        currentWaiters_.clear();
        for (auto& w : waiters) w(ScanFailure::folderNotFound);
        idleCheck();
        return;
    }
    const QUuid token = QUuid::createUuid();
    scanToken_ = token;
    currentReasons_ = std::move(reasons);
    currentScope_ = scope;
    scanProgress_.reset();
    isStoppingScan_ = false;

    auto control = std::make_shared<ScanControl>();
    QPointer<QObject> context(context_.get());
    control->onProgress = [this, context, token](int completed, int total) {
        QMetaObject::invokeMethod(
            context.data(),
            [this, context, token, completed, total] {
                if (!context || token != scanToken_ || !scanTask_) return;
                if (scanProgress_ && scanProgress_->total == total && completed < scanProgress_->completed) return;
                scanProgress_ = ScanProgress{completed, total};
            },
            Qt::QueuedConnection);
    };
    scanControl_ = control;
    ScanTask task = deps_.scan(projectID_, scope, control);
    scanTask_ = task;
    task.future.then(context_.get(), [this, token](ScanOutcome outcome) { finishScan(outcome, token); });
}

void ProjectRefreshCoordinator::stopScan() {
    if (!scanTask_ || isStoppingScan_) return;
    scanControl_->requestStop();
    isStoppingScan_ = true;
}

void ProjectRefreshCoordinator::finishScan(const ScanOutcome& outcome, const QUuid& token) {
    if (token != scanToken_) return;  // superseded by a restart
    scanTask_.reset();
    scanProgress_.reset();
    isStoppingScan_ = false;

    const auto* result = std::get_if<ScanResult>(&outcome);
    if (result && result->wasStopped && followUpWaiters_.empty()) {
        bool onlyUserReasons = true;
        for (auto r : followUpReasons_)
            if (r != Reason::opened && r != Reason::manual) onlyUserReasons = false;
        // A stopped scan is not repeated at once for what the user asked for.
        if (onlyUserReasons) clearFollowUp();
    }
    currentReasons_.clear();

    auto alive = alive_;
    for (auto& observer : completedObservers_) observer(outcome);
    auto waiters = std::move(currentWaiters_);
    currentWaiters_.clear();
    for (auto& w : waiters) {
        w(outcome);
        if (!*alive) return;
    }
    if (!followUpReasons_.empty() && !blocked(followUpScope_.value_or(ScanScope::full()))) {
        startFollowUp();
        return;
    }
    idleCheck();
}

void ProjectRefreshCoordinator::startFollowUp() {
    std::set<Reason> reasons = followUpReasons_;
    ScanScope scope = followUpScope_.value_or(ScanScope::full());
    clearFollowUp();
    currentWaiters_ = std::move(followUpWaiters_);
    followUpWaiters_.clear();
    startScan(std::move(reasons), scope);
}

void ProjectRefreshCoordinator::folderOperationEnded() {
    if (!scanTask_ && !followUpReasons_.empty() && !blocked(followUpScope_.value_or(ScanScope::full())))
        startFollowUp();
}

void ProjectRefreshCoordinator::fullRescanWithEverythingPending(Reason reason) {
    std::set<Reason> reasons = currentReasons_;
    reasons.insert(followUpReasons_.begin(), followUpReasons_.end());
    reasons.insert(reason);
    clearFollowUp();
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

void ProjectRefreshCoordinator::restart(Reason reason) {
    scanToken_ = QUuid::createUuid();
    if (scanTask_) {
        scanTask_->cancel();
        scanTask_.reset();
    }
    scanProgress_.reset();
    isStoppingScan_ = false;
    std::optional<std::filesystem::path> folder = watchedFolder_;
    if (isWatching_) stopWatching();
    // Watch again where the folder still is (a folder that was replaced at the same path).
    std::error_code ec;
    if (folder && std::filesystem::is_directory(*folder, ec)) startWatching(*folder);
    fullRescanWithEverythingPending(reason);
}

void ProjectRefreshCoordinator::startWatching(const std::filesystem::path& folder) {
    if (!deps_.folderWatcher) return;
    watchedFolder_ = folder;
    isWatching_ = true;
    auto alive = alive_;
    watcherFailure_ = deps_.folderWatcher->startWatching(
        projectID_, folder, folder.lexically_normal().string(),
        [this, alive](const FolderChangeReason& change) {
            if (!*alive) return;
            if (change.isRootChanged())
                restart(Reason::folderChanged);
            else
                refresh(Reason::folderChanged, change.scope());
        },
        [this, alive](WatcherFailure failure) {
            if (*alive) watcherFailure_ = failure;
        });
}

void ProjectRefreshCoordinator::stopWatching() {
    if (deps_.folderWatcher) deps_.folderWatcher->stopWatching(projectID_);
    isWatching_ = false;
}

void ProjectRefreshCoordinator::retryWatching() {
    if (!watcherFailure_ || !watchedFolder_) return;
    if (isWatching_) stopWatching();
    startWatching(*watchedFolder_);
    // Changes made while nothing watched are picked up by a full scan.
    if (!watcherFailure_) refresh(Reason::folderChanged, ScanScope::full());
}

void ProjectRefreshCoordinator::idleCheck() {
    if (!isIdle() || !onIdle) return;
    // The registry may drop this coordinator in the callback: run a copy and touch nothing after.
    auto callback = onIdle;
    callback();
}

}  // namespace vardel
