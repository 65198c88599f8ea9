#pragma once

// One per open or busy project: turns every request to look at the project folder again into at
// most one running scan and one follow-up scan that gathers the requests arriving meanwhile. It
// hands each scan's outcome to everyone who waited for it, lets the user stop a scan, holds scans
// back while a folder operation of the project overlaps them, and watches the project folder so
// that changes made by other programs lead to refreshes. Used on the GUI thread.

#include "Vardel/indexing/folder_operation_tracker.h"
#include "Vardel/indexing/folder_scan_service.h"
#include "Vardel/indexing/folder_watcher_types.h"
#include "Vardel/indexing/refresh_request.h"
#include "Vardel/indexing/scan_records.h"

#include <QObject>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vardel {

class ProjectRefreshCoordinator {
public:
    using Reason = RefreshReason;
    using Waiter = std::function<void(const ScanOutcome&)>;

    struct Dependencies {
        // Starts a scan of the project (the folder scan service's scan by default).
        std::function<ScanTask(const QUuid& projectID, const ScanScope& scope, const std::shared_ptr<ScanControl>&)> scan;
        // False while the project is being removed or when its record is gone.
        std::function<bool(const QUuid& projectID)> projectAvailable = [](const QUuid&) { return true; };
        FolderOperationTracker* folderOperations = nullptr;
        FolderWatching* folderWatcher = nullptr;
        // Counts today as an active day (for manual refreshes).
        std::function<void()> noteActiveDay;
    };

    ProjectRefreshCoordinator(const QUuid& projectID, Dependencies dependencies);
    ~ProjectRefreshCoordinator();
    ProjectRefreshCoordinator(const ProjectRefreshCoordinator&) = delete;
    ProjectRefreshCoordinator& operator=(const ProjectRefreshCoordinator&) = delete;

    const QUuid& projectID() const { return projectID_; }

    // Asks for a scan of scope; fire and forget.
    void refresh(Reason reason, const ScanScope& scope);
    // The same, and waiter gets the outcome of the scan that serves the request.
    void refresh(Reason reason, const ScanScope& scope, Waiter waiter);
    // Asks the running scan to stop early.
    void stopScan();

    bool isScanning() const { return scanTask_.has_value(); }
    bool isStoppingScan() const { return isStoppingScan_; }
    std::optional<ScanProgress> scanProgress() const { return scanProgress_; }
    const std::set<Reason>& followUpReasons() const { return followUpReasons_; }
    bool isIdle() const { return !scanTask_ && followUpReasons_.empty() && !isWatching_; }

    // Called with every finished scan's outcome.
    void onScanCompleted(std::function<void(const ScanOutcome&)> observer) { completedObservers_.push_back(std::move(observer)); }
    // Set by the registry; called when the coordinator becomes idle.
    std::function<void()> onIdle;

    // Watches folder: content changes become folderChanged refreshes, a change of the folder
    // itself a restart (everything pending, full scope). The failure of a start is kept in
    // watcherFailure(); retryWatching() tries again.
    void startWatching(const std::filesystem::path& folder);
    void stopWatching();
    bool isWatching() const { return isWatching_; }
    std::optional<WatcherFailure> watcherFailure() const { return watcherFailure_; }
    void retryWatching();

    // Abandons the running scan (its outcome is ignored) and scans everything again with every
    // pending reason and reason added.
    void restart(Reason reason);

private:
    enum class Start { started, coveredByRunning, followUp };
    Start decide(Reason reason, const ScanScope& scope);
    void startScan(std::set<Reason> reasons, const ScanScope& scope);
    void finishScan(const ScanOutcome& outcome, const QUuid& token);
    void startFollowUp();
    void fullRescanWithEverythingPending(Reason reason);
    void clearFollowUp();
    void idleCheck();
    bool blocked(const ScanScope& scope) const;
    void folderOperationEnded();

    QUuid projectID_;
    Dependencies deps_;
    std::unique_ptr<QObject> context_;

    bool isStoppingScan_ = false;
    std::optional<ScanProgress> scanProgress_;
    std::optional<ScanTask> scanTask_;
    QUuid scanToken_ = QUuid::createUuid();
    std::shared_ptr<ScanControl> scanControl_ = std::make_shared<ScanControl>();
    std::set<Reason> currentReasons_;
    ScanScope currentScope_ = ScanScope::full();
    std::vector<Waiter> currentWaiters_;
    std::set<Reason> followUpReasons_;
    std::optional<ScanScope> followUpScope_;
    std::vector<Waiter> followUpWaiters_;

    std::optional<std::filesystem::path> watchedFolder_;
    bool isWatching_ = false;
    std::optional<WatcherFailure> watcherFailure_;
    std::vector<std::function<void(const ScanOutcome&)>> completedObservers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
