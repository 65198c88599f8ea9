#pragma once

// Watches the folders of open projects for changes made by other programs and turns them into
// rescan requests. Each watched project has its own inotify instance, read on the GUI thread
// through a socket notifier; each batch of events is reduced to a scan scope, batches are
// gathered until the folder has been quiet for the debounce interval, and then the project's
// handler gets one FolderChangeReason. Changes the application announced beforehand
// (ExpectedFileChanges) are left out. Everything here runs on the GUI thread.

#include "Vardel/watching/folder_watcher_types.h"
#include "Vardel/watching/inotify_watch_set.h"

#include <QObject>
#include <QUuid>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace vardel {

class FolderWatcherService : public FolderWatching {
public:
    FolderWatcherService();
    ~FolderWatcherService() override;
    FolderWatcherService(const FolderWatcherService&) = delete;
    FolderWatcherService& operator=(const FolderWatcherService&) = delete;

    // How long a project must be quiet before its handler is called.
    std::chrono::milliseconds debounceInterval{800};

    std::optional<WatcherFailure> startWatching(const QUuid& projectID, const std::filesystem::path& folder,
                                                const std::string& rootPath, ChangeHandler onChange,
                                                FailureHandler onFailure = {}) override;
    void stopWatching(const QUuid& projectID) override;
    UnwatchedFolders unwatchedFolders(const QUuid& projectID) const override;

    // Whether the change of an absolute path was announced by the application (and takes the
    // announcement).
    bool isExpectedChange(const std::string& path, const QUuid& projectID) const;

    // Folds reason into the project's pending reason and restarts its quiet period.
    void scheduleRescan(const QUuid& projectID, const FolderChangeReason& reason);

    // The scope of one batch of events below roots; absent when the batch changes nothing that a
    // scan would see. isExpected answers for renames (and takes their announcements).
    static std::optional<ScanScope> changeScope(const std::vector<FolderEvent>& events,
                                                const std::vector<std::string>& roots,
                                                const std::function<bool(const std::string&)>& isExpected);

    // Replaces how watches are added (tests reach the watch limit through it).
    void setAddWatch(InotifyWatchSet::AddWatch addWatch) { addWatch_ = std::move(addWatch); }

    bool isWatching(const QUuid& projectID) const { return streams_.count(projectID) != 0; }
    // The watches of a watched project, for inspection; null when it is not watched.
    const InotifyWatchSet* watchSet(const QUuid& projectID) const;

private:
    struct Stream {
        std::unique_ptr<InotifyWatchSet> watches;
        QSocketNotifier* notifier = nullptr;  // owned by context_, deleted later
        std::size_t toldTooLong = 0;           // the branches left out that the log has named
        std::size_t toldOverLimit = 0;         // the folders left out at the watch limit, as last logged
    };
    // Logs the branches left out of the watch since the last time it did.
    void tellTooLongBranches(const QUuid& projectID, Stream& stream);
    // Logs how many folders go unwatched for the system's watch limit when there are more than last time.
    void tellWatchLimit(const QUuid& projectID, Stream& stream);
    void readEvents(const QUuid& projectID);
    void dropStream(const QUuid& projectID);
    void fire(const QUuid& projectID);

    std::unique_ptr<QObject> context_;
    InotifyWatchSet::AddWatch addWatch_;
    std::map<QUuid, Stream> streams_;
    std::map<QUuid, QTimer*> debounceTimers_;
    std::map<QUuid, ChangeHandler> callbacks_;
    std::map<QUuid, FailureHandler> failureHandlers_;
    std::map<QUuid, FolderChangeReason> pendingReasons_;
    std::map<QUuid, std::vector<std::string>> watchedRootPaths_;
};

}  // namespace vardel
