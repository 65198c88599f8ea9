#pragma once

// One per open or busy project: turns every request to look at the project folder again into at
// most one running scan and one follow-up scan that gathers the requests arriving meanwhile. It
// hands each scan's outcome to everyone who waited for it, lets the user stop a scan, and holds
// scans back while a folder operation of the project overlaps them.
//
// While windows show the project it also owns the project folder: it resolves the folder from the
// project's bookmark when the first window attaches and keeps one access of it until the last
// window detaches, publishes whether the folder is usable (folderStatus), watches it for changes
// made by other programs, looks for a lost folder again when a file system is mounted or the
// application becomes active, starts over after a relink or a change of the folder itself, runs
// the thumbnail back-fill after scans and stamps the project's last-opened date. Used on the GUI
// thread; asynchronous steps come back to it and check a token before they apply anything.

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/folder_watcher_types.h"
#include "Vardel/watching/refresh_request.h"
#include "Vardel/scanning/scan_records.h"
#include "Vardel/support/folder_identity.h"

#include <QObject>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class BookmarkLookupQueue;
class BookmarkResolution;
class MountActivationEvents;
class ObjectContext;
class ProjectBookmarkAccess;
class ProjectEntity;
class ProjectOpenedMarks;
class ThumbnailService;

class ProjectRefreshCoordinator {
public:
    using Reason = RefreshReason;
    using Waiter = std::function<void(const ScanOutcome&)>;

    enum class FolderStatus { unknown, ok, broken };
    enum class BackfillOwner { window, generation };
    struct BackfillRun {
        QUuid projectID;
        BackfillOwner owner = BackfillOwner::window;
        QUuid token;
    };

    struct Dependencies {
        // Starts a scan of the project (the folder scan service's scan by default).
        std::function<ScanTask(const QUuid& projectID, const ScanScope& scope, const std::shared_ptr<ScanControl>&)> scan;
        // False while the project is being removed.
        std::function<bool(const QUuid& projectID)> projectAvailable = [](const QUuid&) { return true; };
        FolderOperationTracker* folderOperations = nullptr;
        FolderWatching* folderWatcher = nullptr;
        // Counts today as an active day (for manual refreshes).
        std::function<void()> noteActiveDay;

        // The GUI thread's context holding the project records. Without it no record is checked,
        // no folder is resolved and no last-opened date stamped.
        ObjectContext* context = nullptr;
        // Bookmark resolution for opening folders and for probes; the process's queues when null.
        BookmarkLookupQueue* openingLookups = nullptr;
        BookmarkLookupQueue* bookmarkLookups = nullptr;
        // The access counters the queues' resolutions start their accesses on; shared when null.
        std::shared_ptr<ProjectBookmarkAccess> access;
        // Thumbnail back-fill after scans; none runs without it.
        ThumbnailService* thumbnails = nullptr;
        // Projects opened and not yet stamped; the shared marks when null.
        ProjectOpenedMarks* openedMarks = nullptr;
        // Mount and activation events; a lost folder is only looked for again with them.
        MountActivationEvents* mountEvents = nullptr;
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
    // Cancels the running scan task without superseding it: its (empty) outcome is finished like
    // any other. Used when the project is being removed.
    void cancelRunningScan();

    bool isScanning() const { return scanTask_.has_value(); }
    bool isStoppingScan() const { return isStoppingScan_; }
    std::optional<ScanProgress> scanProgress() const { return scanProgress_; }
    const std::set<Reason>& followUpReasons() const { return followUpReasons_; }
    bool isIdle() const { return attachedWindows_ == 0 && !scanTask_ && followUpReasons_.empty() && !backfill_; }

    // Called with every finished scan's outcome.
    void onScanCompleted(std::function<void(const ScanOutcome&)> observer) { completedObservers_.push_back(std::move(observer)); }
    // Called whenever a scan has started (isScanning() is true then).
    void onScanStarted(std::function<void()> observer) { startedObservers_.push_back(std::move(observer)); }
    // Called after the folder was found again (restart, a lost folder that came back).
    void onRelinked(std::function<void()> observer) { relinkedObservers_.push_back(std::move(observer)); }
    // Called whenever the folder, its status or the watcher failure changed.
    void onFolderChanged(std::function<void()> observer) { folderObservers_.push_back(std::move(observer)); }
    // Set by the registry; called when the coordinator becomes idle.
    std::function<void()> onIdle;

    // Windows showing the project. The first attach resolves the folder; the last detach releases it.
    void attachWindow();
    void detachWindow();
    int attachedWindows() const { return attachedWindows_; }

    const std::optional<std::filesystem::path>& resolvedFolderURL() const { return resolvedFolderURL_; }
    const std::optional<std::string>& resolvedFolderPath() const { return resolvedFolderPath_; }
    const std::optional<FolderIdentity>& resolvedFolderIdentity() const { return resolvedFolderIdentity_; }
    FolderStatus folderStatus() const { return folderStatus_; }
    bool isRestarting() const { return isRestarting_; }

    bool isWatching() const { return isWatching_; }
    std::optional<WatcherFailure> watcherFailure() const { return watcherFailure_; }
    // The folders left out of the running watch because their paths are too long.
    const UnwatchedFolders& unwatchedFolders() const { return unwatchedFolders_; }
    // The retry of a failed watch: watches again and, when that works, scans everything.
    void retryWatching();

    // Drops everything running and starts over from resolving the folder (without a window:
    // scans everything with every pending reason and reason added).
    void restart(Reason reason);

    // Stamps the project's last-opened date when it was marked as opened, a window is attached
    // and the folder is usable.
    void recordOpened();

    const std::optional<BackfillRun>& backfillRun() const { return backfill_; }

private:
    enum class Start { started, coveredByRunning, followUp };
    struct HeldResolution;
    struct ProgressRelay;
    Start decide(Reason reason, const ScanScope& scope);
    void startScan(std::set<Reason> reasons, const ScanScope& scope);
    // Answers and drops the current waiters; false when a waiter destroyed this coordinator.
    bool failCurrentWaiters(ScanFailure failure);
    void finishScan(const ScanOutcome& outcome, const QUuid& token);
    void startFollowUp();
    void fullRescanWithEverythingPending(Reason reason);
    void clearFollowUp();
    void idleCheck();
    bool blocked(const ScanScope& scope) const;
    void folderOperationEnded();

    bool projectAvailable() const;
    std::shared_ptr<ProjectEntity> projectRecord() const;
    BookmarkLookupQueue& openingLookups() const;
    BookmarkLookupQueue& bookmarkLookups() const;
    void resolveFolder(const QUuid& token, unsigned options, std::function<void()> then);
    void releaseFolder(std::optional<FolderStatus> status);
    void adoptFolder(const std::filesystem::path& url, std::optional<std::string> path,
                     std::optional<FolderIdentity> identity);
    void setFolderStatus(FolderStatus status);
    void folderChanged();
    void sendRelinked();
    void startWatching();
    void stopWatching();
    void probeFolder();
    void adoptReportedFolder(const std::optional<std::filesystem::path>& url);
    void mountOrActivation();
    void startBackfill(BackfillOwner owner, const std::set<QUuid>& candidates, bool sweep);
    void cancelBackfill();

    QUuid projectID_;
    Dependencies deps_;
    std::shared_ptr<ProjectBookmarkAccess> access_;
    std::unique_ptr<QObject> context_;
    // How scan threads reach context_: cleared before it goes.
    std::shared_ptr<ProgressRelay> progressRelay_;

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

    std::optional<std::filesystem::path> resolvedFolderURL_;
    std::optional<std::string> resolvedFolderPath_;
    std::optional<FolderIdentity> resolvedFolderIdentity_;
    FolderStatus folderStatus_ = FolderStatus::unknown;
    int attachedWindows_ = 0;
    QUuid folderToken_ = QUuid::createUuid();
    bool isRestarting_ = false;
    bool isWatching_ = false;
    std::optional<WatcherFailure> watcherFailure_;
    UnwatchedFolders unwatchedFolders_;
    std::optional<BackfillRun> backfill_;

    std::vector<std::function<void(const ScanOutcome&)>> completedObservers_;
    std::vector<std::function<void()>> startedObservers_;
    std::vector<std::function<void()>> relinkedObservers_;
    std::vector<std::function<void()>> folderObservers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::string_view toString(ProjectRefreshCoordinator::FolderStatus status);

}  // namespace vardel
