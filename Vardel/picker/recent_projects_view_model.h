#pragma once

// The state behind the start window's projects: every project of the library as the window shows
// it (searched, ordered, pinned first), the last known state of each project's folder, the covers
// and item counts, the selection, and the actions on a project with their confirmations and
// alerts. It follows the library: a removal, a relevant save of another part of the application,
// a mount or unmount and the application becoming active bring it up to date. No widgets.

#include "Vardel/scanning/scan_failure.h"
#include "Vardel/library/project_service_failures.h"
#include "Vardel/picker/folder_probe.h"
#include "Vardel/picker/own_save.h"
#include "Vardel/picker/picker_preferences.h"
#include "Vardel/picker/project_card_info.h"
#include "Vardel/picker/project_card_media.h"
#include "Vardel/picker/project_card_menu.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class AppSettings;
class AppState;
class BookmarkLookupQueue;
class MountActivationEvents;
class ProjectEntity;
class ProjectRefreshService;
class ProjectService;

enum class RecentProjectsContentState { loading, empty, projects, noMatches };
enum class SelectionMove { left, right, up, down };

class RecentProjectsViewModel : public QObject {
    Q_OBJECT
public:
    enum class ProbeScope { changed, unavailable, all };
    struct RenameTarget {
        QUuid id;
        QString currentName;
        friend bool operator==(const RenameTarget&, const RenameTarget&) = default;
    };
    struct Services {
        AppState& appState;
        ProjectService& projectService;
        ProjectRefreshService* refreshService = nullptr;
        AppSettings& defaults;
        FolderProber& prober;
        BookmarkLookupQueue& openingLookups;
        MountActivationEvents* mountEvents = nullptr;
    };

    static constexpr std::chrono::milliseconds searchDebounce{200};
    static constexpr std::chrono::milliseconds saveDebounce{200};
    static constexpr std::chrono::milliseconds statusBatch{50};

    explicit RecentProjectsViewModel(Services services, QObject* parent = nullptr);
    ~RecentProjectsViewModel() override;

    // Loads, probes changed folders, loads covers; subscribes the first time.
    void startObserving();
    void reload();
    void updateShownProjects();

    const std::vector<std::shared_ptr<ProjectEntity>>& projects() const { return projects_; }
    const std::vector<std::shared_ptr<ProjectEntity>>& shownProjects() const { return shownProjects_; }
    std::shared_ptr<ProjectEntity> project(const QUuid& id) const;
    bool isLoaded() const { return isLoaded_; }
    RecentProjectsContentState contentState() const;

    // Search: the field's text settles into the query after a pause; applySearch skips the pause.
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    const QString& query() const { return query_; }
    void applySearch(const QString& text);
    void clearSelectionIfHidden();

    ProjectPickerSort sort() const { return sort_; }
    ProjectPickerViewMode viewMode() const { return viewMode_; }
    void setSort(ProjectPickerSort sort);
    void setViewMode(ProjectPickerViewMode mode);

    const std::optional<QUuid>& selectedProjectID() const { return selectedProjectID_; }
    const std::optional<QUuid>& scrollTargetID() const { return scrollTargetID_; }
    void setSelectedProjectID(const std::optional<QUuid>& id);
    void clearScrollTarget();
    void select(const QUuid& id);
    void moveSelection(SelectionMove move, int columns);

    // Covers and counts.
    void loadCovers();
    std::vector<TileRecord> covers(const QUuid& id) const;
    const QHash<QUuid, qint64>& itemCounts() const { return itemCounts_; }
    bool isLoadingCovers() const { return coverLoad_.isRunning(); }

    // What a card or row says.
    const QHash<QUuid, ProjectCardStatus>& cardStatus() const { return cardStatus_; }
    const QHash<QUuid, QString>& parentNames() const { return parentNames_; }
    ProjectCardInfo cardInfo(const ProjectEntity& project) const;
    std::optional<QString> openedLabel(const ProjectEntity& project) const;
    // The Last opened column's labels ("—" when never opened), first letter upper-cased.
    QStringList openedColumnLabels() const;

    // Actions.
    void perform(ProjectCardAction action, const std::shared_ptr<ProjectEntity>& project);
    void performOnSelection(ProjectCardAction action);
    void openSelection() { performOnSelection(ProjectCardAction::open); }
    void removeSelection() { performOnSelection(ProjectCardAction::remove); }
    bool commitRename(const QString& name);
    void cancelRename();
    std::optional<QFuture<void>> confirmRemove();
    void cancelRemove();
    QString removeConfirmationMessage() const;
    void relink(const std::shared_ptr<ProjectEntity>& project);
    void showInFinder(const std::shared_ptr<ProjectEntity>& project);
    ProjectCardMenuState menuState(const ProjectEntity& project) const;
    struct SelectedActions {
        std::shared_ptr<ProjectEntity> project;
        QSet<ProjectCardAction> actions;
    };
    std::optional<SelectedActions> selectedProjectActions() const;

    const std::optional<RenameTarget>& renameTarget() const { return renameTarget_; }
    const std::optional<QUuid>& removeConfirmationProjectID() const { return removeConfirmationProjectID_; }
    const std::optional<RelinkFailure>& relinkFailedAlert() const { return relinkFailedAlert_; }
    const std::optional<ScanFailure>& folderFailureAlert() const { return folderFailureAlert_; }
    void clearRelinkFailedAlert();
    void clearFolderFailureAlert();
    // The sheet's failure line after a rename that could not be saved.
    bool renameFailed() const { return renameFailed_; }

    // Probes.
    void probeFolders(ProbeScope scope);
    bool needsProbe(const ProjectEntity& project, ProbeScope scope) const;
    void folderAccessChanged(ProbeScope scope);
    void markFolderUnreachable(const QUuid& id);
    void flushPendingStatus();
    // Probe runs started and not finished.
    int runningProbeRuns() const { return runningRuns_; }
    const std::optional<QDateTime>& lastFullProbe() const { return lastFullProbe_; }

    // Settable seams, each with a working default.
    std::function<QDateTime()> now;
    std::chrono::seconds fullProbeInterval{30};
    std::function<void(const std::filesystem::path&)> revealInFinder;
    std::function<void(const QString&)> copyToPasteboard;
    // Whether the volume a bookmark records is missing from the mount table.
    std::function<bool(const QByteArray&)> bookmarkVolumeIsMissing;
    // Asks for the project's new folder; done gets none when cancelled.
    std::function<void(const ProjectEntity&, std::function<void(std::optional<std::filesystem::path>)>)>
        chooseRelinkLocation;

Q_SIGNALS:
    void projectsChanged();  // projects or shown projects
    void cardStatusChanged();
    void coversChanged();
    void selectionChanged();
    void scrollTargetChanged();
    void searchTextChanged();
    void queryChanged();
    void sortChanged();
    void viewModeChanged();
    void renameTargetChanged();
    void alertsChanged();
    // Every probe run started so far has finished.
    void probeRunsFinished();

private:
    struct ProbeRun;
    void runProbes(const std::vector<std::shared_ptr<ProjectEntity>>& candidates, const QHash<QUuid, quint64>& generations);
    void applyProbe(const std::shared_ptr<ProbeRun>& run, FolderProbe probe);
    void finishRun(const std::shared_ptr<ProbeRun>& run);
    void enqueueStatus(const ProjectCardStatus& status, const QUuid& id);
    void librarySaved(const ChangeSet& changes);
    void pruneState(const std::vector<std::shared_ptr<ProjectEntity>>& fetched);

    Services services_;
    PickerPreferences preferences_;
    std::vector<std::shared_ptr<ProjectEntity>> projects_;
    std::vector<std::shared_ptr<ProjectEntity>> shownProjects_;
    bool isLoaded_ = false;
    bool subscribed_ = false;
    std::optional<RelinkFailure> relinkFailedAlert_;
    std::optional<ScanFailure> folderFailureAlert_;
    std::optional<QUuid> removeConfirmationProjectID_;
    QHash<QUuid, ProjectCardStatus> cardStatus_;
    QHash<QUuid, std::vector<TileRecord>> covers_;
    QHash<QUuid, qint64> itemCounts_;
    std::optional<QUuid> selectedProjectID_;
    std::optional<QUuid> scrollTargetID_;
    std::optional<RenameTarget> renameTarget_;
    bool renameFailed_ = false;
    QString searchText_;
    QString query_;
    ProjectPickerSort sort_;
    ProjectPickerViewMode viewMode_;
    QHash<QUuid, QString> parentNames_;
    QFuture<QHash<QUuid, ProjectCardData::Media>> coverLoad_;
    quint64 coverSerial_ = 0;
    QHash<QUuid, QByteArray> probedBookmarks_;
    QHash<QUuid, quint64> probeGenerations_;
    quint64 lastGeneration_ = 0;
    QHash<QUuid, ProjectCardStatus> pendingStatus_;
    QTimer flushTimer_;
    QTimer searchTimer_;
    QTimer saveTimer_;
    int runningRuns_ = 0;
    std::optional<QDateTime> lastFullProbe_;
    OwnSaveGuard ownSaves_;
    ProjectSaveClassifier saveClassifier_;
};

}  // namespace vardel
