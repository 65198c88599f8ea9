#pragma once

// The model behind a project window's main view: it attaches the window to its project's refresh
// coordinator while the view is shown, starts the opening scan once the folder is resolved (never
// for a broken folder), keeps the result the banner shows, raises the window's alerts for failed
// scans and relinks, restores the folder and item the user had last, opens a project whose root
// holds no media on its first subfolder that does, relinks a moved folder and reports the
// project's opening once per appearance. ScanProgressObserver follows only the scan's progress and
// stopping, for the progress views. GUI thread only; no widgets.

#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/folder_watcher_types.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/scanning/scan_records.h"
#include "Vardel/app/shell_dialogs.h"
#include "Vardel/window/views/project_folder_observer.h"

#include <QObject>
#include <QTimer>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vardel {

class ProjectEntity;
class ProjectRefreshService;
class ProjectService;
class ProjectWindowState;

class ScanProgressObserver : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isStopping READ isStopping NOTIFY changed)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY changed)
public:
    // How often a running scan's progress is looked at: the coordinator publishes it without a
    // notification of its own.
    static constexpr int pollMilliseconds = 100;

    explicit ScanProgressObserver(QObject* parent = nullptr);

    // Holds the coordinator weakly; announces a change.
    void attach(const std::shared_ptr<ProjectRefreshCoordinator>& coordinator);
    void detach();
    ProjectRefreshCoordinator* coordinator() const { return coordinator_.lock().get(); }

    bool isScanning() const;
    bool isStopping() const;
    std::optional<ScanProgress> progress() const;
    // Looks at the coordinator again and announces a change when progress or stopping differ.
    void look();

Q_SIGNALS:
    void changed();

private:
    std::weak_ptr<ProjectRefreshCoordinator> coordinator_;
    std::uint64_t link_ = 0;
    QTimer poll_;
    std::optional<ScanProgress> lastProgress_;
    bool lastStopping_ = false;
    bool lastScanning_ = false;
};

class ProjectViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lastScanWasStopped READ lastScanWasStopped NOTIFY changed)
    Q_PROPERTY(bool hasScanResult READ hasScanResult NOTIFY changed)
public:
    struct Dependencies {
        ProjectRefreshService& refresh;
        ProjectService& projects;
        // The "projectOpened" usage event; none when the application records no usage.
        std::function<void(const QUuid& projectID)> projectOpened;
        // Shows a relink refusal or an unexpected relink error (the window's dialogs).
        std::function<void(const AlertText&)> showNotice;
        // The home folder, which is never accepted as a project's folder ($HOME when empty).
        std::optional<std::filesystem::path> homeFolder;
    };
    // The token of one appearance: a delayed step of an appearance that ended does nothing.
    struct Appearance {
        std::weak_ptr<ProjectRefreshCoordinator> coordinator;
        QUuid id;
    };

    ProjectViewModel(ProjectWindowState& state, Dependencies dependencies, QObject* parent = nullptr);
    ~ProjectViewModel() override;

    ProjectWindowState& windowState() const { return state_; }
    ScanProgressObserver& scan() { return scan_; }
    ProjectFolderObserver& folder() { return folder_; }
    ProjectRefreshCoordinator* coordinator() const { return coordinator_.get(); }

    // Attaches the window to the project's coordinator and restores the remembered selection.
    Appearance appear(const std::shared_ptr<ProjectEntity>& project);
    // Once the coordinator's folder is resolved, the opening scan, unless the folder is broken or
    // the appearance ended meanwhile.
    void startInitialRefresh(const Appearance& appearance);
    void disappear();
    bool isAppeared() const { return coordinator_ != nullptr; }

    // What the window shows of the coordinator; without one: not broken, not scanning, no failure.
    ProjectRefreshCoordinator::FolderStatus folderStatus() const;
    bool isFolderBroken() const { return folderStatus() == ProjectRefreshCoordinator::FolderStatus::broken; }
    bool isScanning() const;
    // From the window's appearance until the opening scan has delivered its outcome (or the folder
    // turned out broken): the folder's contents are not known yet, so an empty library means
    // nothing. False without a coordinator.
    bool isAwaitingFirstScan() const;
    std::optional<WatcherFailure> watcherFailure() const;
    // The notice of the folders file monitoring leaves out (too long a path, the system's watch
    // limit), until dismissed; it comes back when more are left out.
    std::optional<QString> unwatchedFoldersNotice() const;
    void dismissUnwatchedFolders();

    const std::optional<ScanResult>& lastScanResult() const { return lastScanResult_; }
    bool hasScanResult() const { return lastScanResult_.has_value(); }
    bool lastScanWasStopped() const { return lastScanWasStopped_; }
    // Clears the banner only while it shows this result and the result has no warnings.
    void dismissScanResult(const ScanResult& result);
    // The banner's own Dismiss.
    void clearScanResult();

    // Asks the running scan to stop; nothing without a scan or while it is stopping already.
    void stopScan();
    // "Rescan Folder": a manual refresh of everything.
    void rescan();
    void retryWatching();

    // Points the project at folder. A refused folder ("/", the home folder) or an unexpected error
    // shows a notice; a relink failure becomes the window's relink alert and the folder stays.
    void relink(const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folder);

    // When the root holds no media of its own and nothing else is chosen, opens the first
    // subfolder (by name) that holds media, unsaved changes of the window's records included.
    // False when nothing was started. The choice is made on the next turn of the event loop and
    // only while the user has not chosen meanwhile.
    bool selectFirstSubfolderIfRootIsEmpty(const std::shared_ptr<ProjectEntity>& project);

Q_SIGNALS:
    void changed();
    // A new result took the banner's place (also when it was equal in value).
    void scanResultShown(const vardel::ScanResult& result);

private:
    enum class Remembered { nothing, root, path };
    struct RememberedSubfolder {
        Remembered kind = Remembered::nothing;
        std::string path;
    };
    RememberedSubfolder rememberedSubfolder(const ProjectEntity& project) const;
    void observe(const std::shared_ptr<ProjectRefreshCoordinator>& coordinator, const std::shared_ptr<ProjectEntity>& project);
    void scanCompleted(const ScanOutcome& outcome, const std::string& projectName, const QUuid& projectID);
    void restoreSelection(const std::shared_ptr<ProjectEntity>& project);
    void clearFolderAlerts();
    void firstScanDelivered();
    bool refusedFolder(const std::filesystem::path& folder) const;

    ProjectWindowState& state_;
    Dependencies deps_;
    ScanProgressObserver scan_;
    ProjectFolderObserver folder_;
    std::shared_ptr<ProjectRefreshCoordinator> coordinator_;
    QUuid appearanceID_ = QUuid::createUuid();
    bool reportedOpen_ = false;
    bool awaitingFirstScan_ = false;
    bool lastScanWasStopped_ = false;
    std::optional<ScanResult> lastScanResult_;
    std::size_t dismissedUnwatched_ = 0;  // how many left-out folders the user dismissed
    std::size_t dismissedOverLimit_ = 0;  // how many folders past the watch limit the user dismissed
    std::optional<ProjectRefreshCoordinator::FolderStatus> lastFolderStatus_;
    // The coordinator observers stay registered for the coordinator's life; they act only while
    // they carry the current link.
    std::uint64_t link_ = 0;
};

}  // namespace vardel
