#pragma once

// The state behind the start window itself: every way of opening a project from it ends here.
// Before a project window opens, the project's folder is proven reachable through its bookmark;
// requests that come while one project is being opened wait (the last one wins) and get their own
// proof. It publishes the window's alerts: a folder that cannot be reached, a folder that cannot
// become a project, a relink that failed, and the question before a removal. No widgets.

#include "Vardel/scanning/scan_failure.h"
#include "Vardel/library/project_service_failures.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vardel {

class AppSettings;
class AppState;
class BookmarkLookupQueue;
class ProjectEntity;
class ProjectRefreshService;
class ProjectService;

class ProjectPickerViewModel : public QObject {
    Q_OBJECT
public:
    struct ScanFailedAlert {
        QUuid projectID;
        QString projectName;
        ScanFailure failure = ScanFailure::folderNotFound;
        friend bool operator==(const ScanFailedAlert&, const ScanFailedAlert&) = default;
    };
    struct CreationFailedAlert {
        QString folderName;
        ProjectCreationFailure::Case failure = ProjectCreationFailure::Case::saveFailed;
        friend bool operator==(const CreationFailedAlert&, const CreationFailedAlert&) = default;
    };
    struct RemoveConfirmation {
        QUuid projectID;
        QString projectName;
        friend bool operator==(const RemoveConfirmation&, const RemoveConfirmation&) = default;
    };
    struct Services {
        AppState& appState;
        ProjectService& projectService;
        BookmarkLookupQueue& openingLookups;
        ProjectRefreshService* refreshService = nullptr;
        AppSettings& defaults;
    };

    explicit ProjectPickerViewModel(Services services, QObject* parent = nullptr);
    ~ProjectPickerViewModel() override;

    // The window came on screen: ready, and a pending project opened. In the application the launch
    // decision does this (it also reopens the last project once per launch) through the hooks.
    void prepareForDisplay();
    // True when an open started (or was queued behind the one under way).
    bool openProject(const QUuid& id, bool userInitiated);
    // A dropped folder: its project (made when missing) opens.
    QFuture<void> openFolder(const std::filesystem::path& folder);
    // A chosen folder: its project becomes the pending request.
    QFuture<void> requestFolderOpen(const std::filesystem::path& folder);
    void relinkFromScanFailure();
    void removeFromScanFailure();
    void confirmRemoval();

    bool isPickerReadyForSelection() const { return ready_; }
    void setPickerReadyForSelection(bool ready);
    const std::optional<QUuid>& queuedProjectID() const { return queuedProjectID_; }
    const std::optional<ScanFailedAlert>& scanFailedAlert() const { return scanFailedAlert_; }
    const std::optional<CreationFailedAlert>& creationFailedAlert() const { return creationFailedAlert_; }
    const std::optional<RelinkFailure>& relinkFailedAlert() const { return relinkFailedAlert_; }
    const std::optional<RemoveConfirmation>& removeProjectConfirmation() const { return removeProjectConfirmation_; }
    void clearScanFailedAlert();
    void clearCreationFailedAlert();
    void clearRelinkFailedAlert();
    void clearRemoveProjectConfirmation();
    // Opens (resolutions and removals) under way.
    int runningTasks() const { return running_; }

    // Installed by the window; they do nothing until then.
    std::function<void(const QUuid&)> openProjectWindow;
    std::function<void()> dismissPicker;
    // Asks for the project's new folder; done gets none when cancelled.
    std::function<void(const ProjectEntity&, std::function<void(std::optional<std::filesystem::path>)>)>
        chooseRelinkLocation;

Q_SIGNALS:
    void readinessChanged();
    void alertsChanged();
    void tasksFinished();

private:
    void openResolvedProject(const std::shared_ptr<ProjectEntity>& project, const QUuid& id, bool userInitiated);
    void fullResolution(const std::shared_ptr<ProjectEntity>& project, const QUuid& id, bool userInitiated);
    void finishOpen(const QUuid& id, const QString& name, bool userInitiated, int kind);
    void giveUpQuietly();
    void openQueuedProjectIfNeeded();
    QFuture<std::shared_ptr<ProjectEntity>> projectForFolder(const std::filesystem::path& folder);
    void taskStarted() { ++running_; }
    void taskEnded();

    Services services_;
    bool ready_ = false;
    std::optional<QUuid> queuedProjectID_;
    std::optional<ScanFailedAlert> scanFailedAlert_;
    std::optional<CreationFailedAlert> creationFailedAlert_;
    std::optional<RelinkFailure> relinkFailedAlert_;
    std::optional<RemoveConfirmation> removeProjectConfirmation_;
    int running_ = 0;
};

}  // namespace vardel
