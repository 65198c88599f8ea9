#pragma once

// The state of one project window: what it shows (section, side panel, the browsing query's
// folder, library scope, search text, sort and filter, layout, tile size, zoom), what is selected
// and open, the requests it makes of its views, and the per-window models it owns (selection and
// its memory and caches, collections, new-media badges, saved views, write ordering, the query).
// Every view of the window observes its one changed() signal, which it also sends for every change
// signal of a sub-model; every command of the window goes through it. It remembers the project's
// sort, filter and side panel in the settings.
//
// Assigning a field runs that field's observer even when the value is unchanged; the observers
// keep the query, the settings and the selection memory up to date. GUI thread only.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/support/toolbar_item_id.h"
#include "Vardel/app/app_alert.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/app/app_section.h"
#include "Vardel/app/host_window.h"
#include "Vardel/app/base/status_toast.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/support/color_label.h"
#include "Vardel/window/browsing_query_model.h"
#include "Vardel/window/metadata_panel_event.h"
#include "Vardel/window/saved_view_session.h"
#include "Vardel/window/selection_memory.h"
#include "Vardel/window/side_panel.h"
#include "Vardel/window/viewer_step_request.h"
#include "Vardel/window/window_edit_records.h"
#include "Vardel/window/window_exporter.h"
#include "Vardel/window/window_upscaler.h"
#include "Vardel/window/window_preferences.h"
#include "Vardel/window/window_rules.h"
#include "Vardel/window/window_telemetry.h"
#include "Vardel/support/queued_continuation.h"

#include <QEvent>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMimeData;
class QUndoStack;

namespace vardel {

class AppSettings;
class BookmarkLookupQueue;
class LibraryStore;
class MetadataReread;
class ProjectFolderAccess;
class CollectionService;
class CollectionsModel;
class FolderOperationTracker;
class FolderScanService;
class JobRunModel;
class MediaEntity;
class MediaService;
class NewMediaBadges;
class ProjectEntity;
class ProjectMediaCount;
class ProjectRefreshCoordinator;
class ProjectRefreshService;
class ProjectService;
class SavedViewEntity;
class SavedViewService;
class SelectionCaches;
class SelectionModel;
class ServiceContainer;
class TagService;
class WindowWriteQueue;

struct ProjectWindowOptions {
    // The clock of the search delay, the selection's settle and the write queue's time limit.
    std::shared_ptr<FeedClock> clock = FeedClock::system();
    FeedClock::Duration writeTimeLimit{30000};
    // Puts copied text on the clipboard (the application's clipboard when empty).
    std::function<void(const QString&)> copyText;
    // Shows items in the file manager (the desktop's file manager when empty).
    std::function<void(const std::vector<std::filesystem::path>&)> revealItems;
    // Called on the GUI thread when the identity check of the coordinator's folder has answered,
    // before its folder is read again.
    std::function<void()> afterFolderIdentityCheck;
};

class ProjectWindowState : public QObject, public BrowsingQueryHost, public SavedViewQueryHost {
    Q_OBJECT
public:
    // What the window works with, resolved from the service container when it is made (the usage
    // statistics only when first used).
    struct Services {
        MediaService& mediaService;
        TagService& tagService;
        ProjectService& projectService;
        FolderScanService& folderScanService;
        ProjectRefreshService& projectRefreshService;
        BookmarkLookupQueue& openingLookups;
        SavedViewService& savedViewService;
        CollectionService& collectionService;
        AppSettings& defaults;
        // The library's store, for re-reading files' metadata.
        std::shared_ptr<LibraryStore> store;
        // The running folder operations of every project.
        FolderOperationTracker& folderOperations;
        // The usage statistics; null when the application records none.
        std::function<TelemetryRecording*()> telemetry;

        static Services from(ServiceContainer& container);
    };

    using Options = ProjectWindowOptions;

    ProjectWindowState(ServiceContainer& container, const QUuid& projectID, Options options = {},
                       QObject* parent = nullptr);
    ProjectWindowState(Services services, const QUuid& projectID, Options options = {}, QObject* parent = nullptr);
    ~ProjectWindowState() override;

    const Services& services() const { return services_; }
    const QUuid& activeProjectID() const { return activeProjectID_; }

    // Sub-models.
    SelectionModel& selection() const { return *selection_; }
    const SelectionMemory& selectionMemory() const { return selectionMemory_; }
    SelectionCaches& selectionCaches() const { return *selectionCaches_; }
    CollectionsModel& collections() const { return *collections_; }
    NewMediaBadges& newBadges() const { return *newBadges_; }
    SavedViewSession& savedViews() const { return *savedViews_; }
    WindowWriteQueue& writeQueue() const { return *writeQueue_; }
    BrowsingQueryModel& queryModel() const { return *queryModel_; }
    WindowPreferences preferences() const;

    // BrowsingQueryHost and SavedViewQueryHost.
    BrowsingQuery currentQuery() const override;
    // Applies only the query's search text, then its filter.
    void setCurrentQuery(const BrowsingQuery& query) override;
    void applySavedViewQuery(const SavedViewQuery& query) override;

    // Browsing inputs; each assignment runs its observer.
    const std::optional<std::string>& selectedFolderPath() const { return selectedFolderPath_; }
    void setSelectedFolderPath(const std::optional<std::string>& path);
    const std::optional<std::string>& selectedSubfolder() const { return selectedSubfolder_; }
    void setSelectedSubfolder(const std::optional<std::string>& path);
    const std::optional<LibraryScope>& libraryScope() const { return libraryScope_; }
    void setLibraryScope(const std::optional<LibraryScope>& scope);
    const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);
    MediaSortField sortField() const { return sortField_; }
    void setSortField(MediaSortField field);
    bool sortAscending() const { return sortAscending_; }
    void setSortAscending(bool ascending);
    const MediaFilterState& filterState() const { return filterState_; }
    void setFilterState(const MediaFilterState& filter);
    BrowsingLayout browsingLayout() const { return browsingLayout_; }
    void setBrowsingLayoutValue(BrowsingLayout layout);

    // Requests to the views and hand-overs between them.
    int searchFocusRequest() const { return searchFocusRequest_; }
    void setSearchFocusRequest(int value);
    int browserFocusRequest() const { return browserFocusRequest_; }
    void setBrowserFocusRequest(int value);
    // The keyboard leaves the search field for the results: a search text still in its delay is
    // searched at once, the browser takes the focus, and the first result is selected once the
    // results of the current query show (resultsFocusRequest counts these requests).
    int resultsFocusRequest() const { return resultsFocusRequest_; }
    void focusResults();
    const ViewerStepRequest& viewerStepRequest() const { return viewerStepRequest_; }
    void setViewerStepRequest(const ViewerStepRequest& request);
    // A new request one serial higher than the current one.
    void requestViewerStep(bool forward);
    const std::optional<QUuid>& lastBrowsedMediaID() const { return lastBrowsedMediaID_; }
    void setLastBrowsedMediaID(const std::optional<QUuid>& id);
    const std::optional<QUuid>& focusedCompareTileID() const { return focusedCompareTileID_; }
    void setFocusedCompareTileID(const std::optional<QUuid>& id);
    const std::optional<AppConfirmation>& activeConfirmation() const { return activeConfirmation_; }
    void setActiveConfirmation(const std::optional<AppConfirmation>& confirmation);
    const std::optional<AppAlert>& activeAlert() const { return activeAlert_; }
    void setActiveAlert(const std::optional<AppAlert>& alert);
    const std::optional<StatusToast>& statusToast() const { return statusToast_; }
    void setStatusToast(const std::optional<StatusToast>& toast);
    int mediaMoveGeneration() const { return mediaMoveGeneration_; }
    void setMediaMoveGeneration(int value);
    const std::optional<std::string>& renamingSubfolderPath() const { return renamingSubfolderPath_; }
    void setRenamingSubfolderPath(const std::optional<std::string>& path);
    const std::optional<QUuid>& pendingSelectedMediaID() const { return pendingSelectedMediaID_; }
    void setPendingSelectedMediaID(const std::optional<QUuid>& id) { pendingSelectedMediaID_ = id; }
    bool isListSelectMode() const { return isListSelectMode_; }
    void setListSelectMode(bool on);
    int playPauseGeneration() const { return playPauseGeneration_; }
    void setPlayPauseGeneration(int value);
    double currentFrameDuration() const { return currentFrameDuration_; }
    void setCurrentFrameDuration(double seconds) { currentFrameDuration_ = seconds; }
    int duplicateGroupCount() const { return duplicateGroupCount_; }
    void setDuplicateGroupCount(int count);
    bool relinkRequested() const { return relinkRequested_; }
    void setRelinkRequested(bool requested);
    const std::vector<QUuid>& viewerStepOrder() const { return viewerStepOrder_; }
    void setViewerStepOrder(std::vector<QUuid> order) { viewerStepOrder_ = std::move(order); }
    using MediaLookup = std::function<std::shared_ptr<MediaEntity>(const QUuid&)>;
    const MediaLookup& browserMediaLookup() const { return browserMediaLookup_; }
    void setBrowserMediaLookup(MediaLookup lookup) { browserMediaLookup_ = std::move(lookup); }
    // The metadata inspector's model, held weakly.
    PendingEditFlushing* pendingEditFlusher() const;
    void setPendingEditFlusher(std::weak_ptr<PendingEditFlushing> flusher) { pendingEditFlusher_ = std::move(flusher); }

    // Sections, panels, tile size and zoom.
    AppSection section() const { return section_; }
    void setSection(AppSection section);
    bool isGenerationFormShown() const { return isGenerationFormShown_; }
    void setGenerationFormShown(bool shown);
    GeneratePanelTab generatePanel() const { return generatePanel_; }
    void setGeneratePanel(GeneratePanelTab tab);
    const std::optional<SidePanel>& activePanel() const { return activePanel_; }
    void setActivePanel(const std::optional<SidePanel>& panel);
    MediaScalingMode mediaScalingMode() const { return mediaScalingMode_; }
    void setMediaScalingMode(MediaScalingMode mode);
    double viewerZoom() const { return viewerZoom_; }
    void setViewerZoom(double zoom);
    double gridTileSize() const { return gridTileSize_; }
    bool isFilmstripVisible() const { return isFilmstripVisible_; }
    // Whether the last change of the section's side panel is to be animated (the ease-in-out
    // panel animation; never with reduced motion, never when one panel replaces another).
    bool animatesLastPanelChange() const { return animatesLastPanelChange_; }

    // The project's refresh coordinator: its scanning and folder status changes are announced.
    void attachRefreshCoordinator(std::shared_ptr<ProjectRefreshCoordinator> coordinator);
    ProjectRefreshCoordinator* refreshCoordinator() const { return refreshCoordinator_.get(); }
    // The number of a project's media, followed while the window lives.
    qint64 mediaCount(ProjectEntity& project);

    // Saved views.
    const std::optional<SavedViewPrompt>& savedViewPrompt() const;
    bool isQueryNarrowed() const;
    std::shared_ptr<SavedViewEntity> openSavedViewEntity() const;
    void openSavedView(const QUuid& id);
    void closeSavedViewKeepingQuery();

    // Navigation.
    void selectScope(const LibraryScope& scope);
    void showSubfolder(const std::optional<std::string>& path);
    void closeOpenMedia();
    void openFirstSelected();
    void showFolder(const MediaEntity& media);
    void compareSelection();
    void setBrowsingLayout(BrowsingLayout layout);
    bool isBrowsingNarrowed() const;
    void navigateBack();
    bool canStepInViewer() const;
    // The files of the open record, else of the selected records in display order; live records
    // inside the project folder only (a stored path that leaves the folder gives no file).
    std::vector<std::filesystem::path> selectionFileURLs(const std::optional<std::filesystem::path>& folder) const;
    // In the compare view the files of the action targets; else selectionFileURLs.
    std::vector<std::filesystem::path> actionTargetFileURLs(const std::optional<std::filesystem::path>& folder) const;

    // Sections and panels.
    bool isGenerationVisible() const;
    bool isGenerateSectionActive() const;
    bool isLibrarySectionActive() const;
    void showSection(AppSection section);
    void showGeneratePanel(GeneratePanelTab tab);
    std::optional<SidePanel> visibleSidePanel() const;
    bool isSidePanelShown() const;
    void showSidePanel(SidePanel panel);
    void toggleSidePanel();
    void toggleSidePanel(SidePanel panel);
    void hideSidePanel();
    void setGridTileSize(double size);
    void zoomIn();
    void zoomOut();
    void toggleOriginalSize();
    void toggleListSelectMode();
    void toggleFilmstrip();
    void sortBy(MediaSortField field);

    // What item commands apply to.
    bool hasSelection() const;
    QSet<QUuid> actionTargetIDs() const;
    std::vector<std::shared_ptr<MediaEntity>> actionTargetEntities() const;
    // After a left-button click in the sidebar, the browser takes the keyboard focus on the next
    // turn of the event loop; other events (and none) do nothing.
    void requestBrowserFocus(const QEvent* currentEvent);

    // Ratings and colour labels: one write and one undo step per action, queued behind batch
    // writes in flight. A write whose save fails leaves the records as they were and no step.
    using RecordChange = std::function<void(MediaEntity&)>;
    void setRating(std::int16_t rating, QUndoStack* undoStack);
    void setColorLabel(const std::optional<std::string>& label, QUndoStack* undoStack);
    void changeRatingsAndLabels(const std::vector<std::shared_ptr<MediaEntity>>& media, const QString& actionName,
                                QUndoStack* undoStack, std::optional<TelemetryFeature> feature, RecordChange change);
    std::optional<std::int16_t> selectionRating();
    std::optional<ColorLabel> selectionColorLabel();
    static RatingsAndLabels ratingsAndLabels(const std::vector<std::shared_ptr<MediaEntity>>& media);

    // Revealing and showing media.
    void selectMedia(const std::vector<QUuid>& ids);
    void revealMedia(const std::vector<std::shared_ptr<MediaEntity>>& media, bool afterMove);
    bool showInLibrary(const LibraryFileReference& file, const std::string& displayName,
                       const std::optional<std::filesystem::path>& folder = std::nullopt);
    std::shared_ptr<MediaEntity> resolveLibraryFile(const LibraryFileReference& file);
    // Without a folder the file counts as present; a stored path that leaves the folder does not.
    static bool isFileInProjectFolder(const MediaEntity& media, const std::optional<std::filesystem::path>& folder);
    bool isInActiveProject(const MediaEntity& media) const;
    bool startGeneration(const std::shared_ptr<MediaEntity>& media);
    const std::optional<StartingImageRequest>& startingImageRequest() const { return startingImageRequest_; }

    // Trash: the confirmations, and their confirmed halves (the futures end when the trash did).
    void moveToTrash();
    void confirmTrashSelection();
    std::optional<QFuture<void>> trashConfirmedMedia(const std::vector<QUuid>& ids, const std::optional<QUuid>& keptID,
                                                     bool isDuplicateResolution);
    std::optional<QFuture<void>> trashConfirmedFolder(const std::string& path, const QUuid& projectID);
    void moveSelectionOffTrashed(const QSet<QUuid>& trashed, const std::shared_ptr<MediaEntity>& replacement);

    // Drops into the project folder. A drop: false without a file URL; otherwise taken, and media
    // of this project are moved (allowsMove), media of another project and outside files copied.
    // done, when given, ends once every step of the drop ended.
    bool handleDrop(const QMimeData& data, const std::optional<std::string>& folder,
                    const std::shared_ptr<ProjectEntity>& project, bool allowsMove, QUndoStack* undoStack,
                    QFuture<void>* done = nullptr);
    QFuture<void> handleDroppedFiles(const std::vector<std::filesystem::path>& urls,
                                     const std::vector<QUuid>& draggedMediaIDs, const std::optional<std::string>& folder,
                                     const std::shared_ptr<ProjectEntity>& project, bool allowsMove,
                                     QUndoStack* undoStack);
    QFuture<void> importFiles(const std::vector<std::filesystem::path>& urls, const std::optional<std::string>& folder,
                              const std::shared_ptr<ProjectEntity>& project);
    QFuture<void> moveDroppedMedia(const std::vector<QUuid>& ids, const std::optional<std::string>& folder,
                                   const std::shared_ptr<ProjectEntity>& project, QUndoStack* undoStack);
    using InsidePairs = std::vector<std::pair<QUuid, std::filesystem::path>>;
    InsidePairs droppedMediaInProject(const std::vector<std::filesystem::path>& urls,
                                      const std::filesystem::path& folderURL, ProjectEntity& project);
    // The path of the sidebar folder that this project is dragging, when the data carries its token.
    static std::optional<std::string> draggedFolderPath(const QMimeData& data, const QUuid& projectID);

    // Tag, rename and move edits with undo.
    // False when the edit could not be saved: the records then keep what is stored, the views are
    // told to show it again, no step is registered and the window's alert says why (once).
    bool applyTagEdit(TagEdit edit, const std::string& name, const std::vector<std::shared_ptr<MediaEntity>>& media,
                      QUndoStack* undoStack);
    // The store write of a tag edit: for a removal the spelling of the tag it removed; the
    // failure when it could not be saved.
    struct TagEditResult {
        std::optional<std::string> storedName;
        std::optional<SaveFailure> failure;
    };
    TagEditResult performTagEdit(TagEdit edit, const std::string& name,
                                 const std::vector<std::shared_ptr<MediaEntity>>& media);
    // Tells the window's alert that changes could not be saved, the first time only.
    void tellChangesNotSaved(const SaveFailure& failure);
    void registerRenameUndo(const MediaEntity& media, const std::shared_ptr<RenameUndoRecord>& record,
                            QUndoStack* undoStack);
    // The inspector's file rename: registers its undo first, queues the rename as an undo write,
    // fills the record on success and withdraws the step (showing the alert) otherwise.
    QFuture<void> renameMediaFile(const QUuid& mediaID, const std::string& baseName, QUndoStack* undoStack);
    QFuture<void> applyRenameUndo(const QUuid& mediaID, const std::string& baseName);
    void registerMoveUndo(const std::vector<FileDestination>& destinations,
                          const std::map<QUuid, std::string>& originalPaths, QUndoStack* undoStack);
    void registerMoveUndo(const MoveUndo& move, QUndoStack* undoStack);
    QFuture<void> applyMoveUndo(const std::map<QUuid, std::string>& target);
    // Renames media that sit in their target folder under another name back to the target's name;
    // the failures of those renames.
    std::vector<FileOperationFailure> restoreMovedNames(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                                        const std::map<QUuid, std::string>& target,
                                                        const std::filesystem::path& folderURL);

    // Reverting to the metadata stored from the files.
    std::vector<std::shared_ptr<MediaEntity>> actionTargetMedia(const QSet<QUuid>& ids);
    void confirmRevertToFileMetadata(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                     const MetadataFieldSet& fields);
    void applyFileMetadataRevert(const AppConfirmation& confirmation, QUndoStack* undoStack);
    bool revertToFileMetadata(const std::vector<std::shared_ptr<MediaEntity>>& media, const MetadataFieldSet& fields,
                              QUndoStack* undoStack, const std::shared_ptr<FileMetadataUndoStep>& step = {});
    // Queued as a batch write, so that an undo made meanwhile waits for it.
    void rereadMetadataFromFile(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                const std::shared_ptr<FileMetadataUndoStep>& step = {});
    static QHash<QUuid, MetadataSnapshot> metadataSnapshots(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                                            const MetadataFieldSet& fields);

    // Generation settings and prompts.
    std::shared_ptr<MediaEntity> inspectedMedia() const;
    std::optional<std::string> inspectedPrompt() const;
    std::optional<MediaGenerationSettings> generationSettings(const MediaEntity& media) const;
    bool useGenerationSettings(const std::shared_ptr<MediaEntity>& media);
    bool canUseGenerationSettings() const;
    bool canRevertToFileMetadata() const;
    void copyPrompt();
    void copyPromptText(const MediaEntity& media);
    void copyNegativePrompt(const MediaEntity& media);
    const std::optional<GenerationSettingsRequest>& generationSettingsRequest() const {
        return generationSettingsRequest_;
    }

    // The project folder and its file and folder operations. Every file change goes through the
    // media service, inside withProjectFolder; absent results mean that the folder was unreachable.
    std::optional<std::string> effectiveSubfolder() const;
    QFuture<void> createFolder(const std::optional<std::string>& parent, const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<std::string>> relocateFolder(const std::string& path,
                                                       const std::optional<std::string>& destination,
                                                       const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<std::string>> renameFolder(const std::string& path, const std::string& newName,
                                                     const std::shared_ptr<ProjectEntity>& project);
    void followMovedFolder(const std::string& from, const std::string& to);

    // The project folder with access held for the caller while the answer lives; null when the
    // folder cannot be reached. The coordinator's folder is used after an identity check, else the
    // project's bookmark is resolved.
    QFuture<std::shared_ptr<ProjectFolderAccess>> openProjectFolder(const std::shared_ptr<ProjectEntity>& project);
    template <typename T>
    QFuture<std::optional<T>> withProjectFolder(const std::shared_ptr<ProjectEntity>& project,
                                                std::function<QFuture<T>(const std::filesystem::path&)> work);

    using RenameResult = std::variant<std::string, FileFailureReason>;
    using FolderResult = std::optional<FileFailureReason>;
    QFuture<std::optional<std::filesystem::path>> fileURL(const std::shared_ptr<MediaEntity>& media);
    QFuture<std::optional<InsidePairs>> libraryMedia(const std::vector<std::filesystem::path>& urls,
                                                     const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<MediaService::MoveResult>> moveMedia(const std::vector<QUuid>& ids,
                                                               const std::optional<std::string>& destination,
                                                               const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<MediaService::MoveResult>> copyFiles(const std::vector<std::filesystem::path>& urls,
                                                               const std::optional<std::string>& destination,
                                                               const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<RenameResult>> renameFile(const std::shared_ptr<MediaEntity>& media, const std::string& baseName,
                                                    const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<RenameResult>> restoreFileName(const std::shared_ptr<MediaEntity>& media,
                                                         const std::string& baseName,
                                                         const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<bool>> revealInFileManager(const std::string& relativePath,
                                                     const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<FolderResult>> trashFolder(const std::string& path,
                                                     const std::shared_ptr<ProjectEntity>& project);
    QFuture<std::optional<MediaService::TrashResult>> trashMedia(const std::vector<QUuid>& ids, bool isDuplicateResolution,
                                                                 const std::shared_ptr<ProjectEntity>& project);

    // An alert shown while another one is showing waits until that one is dismissed (assigning no
    // alert), so that a later failure never hides an earlier one.
    void presentAlert(const AppAlert& alert);
    std::size_t queuedAlertCount() const { return queuedAlerts_.size(); }

    // The window's export; null when the program gives the window none.
    WindowExporter* exporter() const { return exporter_.get(); }
    void setExporter(std::shared_ptr<WindowExporter> exporter) { exporter_ = std::move(exporter); }
    WindowUpscaler* upscaler() const { return upscaler_.get(); }
    void setUpscaler(std::shared_ptr<WindowUpscaler> upscaler) { upscaler_ = std::move(upscaler); }
    // The window's run of generation and upscale jobs: the toolbar's task item and the
    // filmstrip's upscale placeholders show it; the program's upscaling part keeps it in step
    // with the generation service.
    JobRunModel& jobRun() const { return *jobRun_; }
    // Whether the window has task work for the toolbar's task item to show (a current job of the
    // project, or a finished run that holds the item); the item is unavailable without it.
    bool hasTaskWork() const { return hasTaskWork_; }
    void setHasTaskWork(bool has);
    // With task work, in the library section (or with generation hidden).
    bool isTaskItemShown() const;

    window_rules::Gates gates() const;
    std::set<ToolbarItemID> unavailableToolbarItems() const;
    bool isGenerationProgressAvailable(bool hasWork) const;

    // Announces that the window's views must look again.
    void announceChange() { Q_EMIT changed(); }
    // Sends an event to the metadata inspector.
    void sendMetadataPanelEvent(const MetadataPanelEvent& event) { Q_EMIT metadataPanelEvent(event); }
    void sendTagsDidChange() { Q_EMIT tagsDidChange(); }

Q_SIGNALS:
    // Anything the window's views show changed.
    void changed();
    void metadataPanelEvent(const vardel::MetadataPanelEvent& event);
    void tagsDidChange();

private:
    void construct();
    void sendQuery();
    TelemetryRecording* telemetry();
    void selectionDidChange();
    void selectedMediaDidChange(const std::shared_ptr<MediaEntity>& before, const std::shared_ptr<MediaEntity>& after);
    void coordinatorMayHaveChanged(std::uint64_t link);
    void setPanel(const std::optional<SidePanel>& panel, bool animated);
    bool panelAnimation() const;
    std::optional<std::filesystem::path> fileURL(const MediaEntity& media, const std::filesystem::path& folder) const;
    std::shared_ptr<ProjectEntity> activeProject() const;
    void flushPendingEdit();
    bool applyRatingChange(RatingUndoRecord& record, const std::vector<std::shared_ptr<MediaEntity>>& media,
                           const RecordChange& change);
    void registerRatingUndo(const std::shared_ptr<RatingUndoRecord>& record, const QString& actionName,
                            QUndoStack* undoStack, std::shared_ptr<UndoTarget> target = {});
    void performRatingUndo(const std::shared_ptr<RatingUndoRecord>& record, bool undoing);
    void restoreRatingsAndLabels(const RatingUndoRecord& record, bool undoing);
    std::optional<std::optional<std::string>> revealFolder(const std::vector<std::shared_ptr<MediaEntity>>& media) const;
    void performTagUndo(const TagUndo& step, bool undoing);
    void performMoveUndo(const std::map<QUuid, std::string>& target);
    void registerRevertUndo(const std::shared_ptr<FileMetadataUndoStep>& step, QUndoStack* undoStack);
    void performRevertUndo(const std::shared_ptr<FileMetadataUndoStep>& step, bool undoing);
    void applyFileMetadataUndoStep(const QHash<QUuid, MetadataSnapshot>& snapshots);
    QFuture<void> rereadNow(std::vector<std::shared_ptr<MediaEntity>> media, std::shared_ptr<ProjectEntity> project,
                            std::shared_ptr<FileMetadataUndoStep> step);
    QFuture<void> performImport(const std::vector<std::filesystem::path>& urls, const std::optional<std::string>& folder,
                                const std::shared_ptr<ProjectEntity>& project);
    QFuture<void> performMediaMove(const std::vector<QUuid>& ids, const std::optional<std::string>& folder,
                                   const std::shared_ptr<ProjectEntity>& project,
                                   const std::map<QUuid, std::string>& originalPaths, QUndoStack* undoStack);
    QFuture<std::shared_ptr<ProjectFolderAccess>> openThroughBookmark(const std::shared_ptr<ProjectEntity>& project);
    void copyToClipboard(const std::string& text);

    Services services_;
    Options options_;
    QUuid activeProjectID_;
    std::unique_ptr<SelectionModel> selection_;
    std::unique_ptr<JobRunModel> jobRun_;
    bool hasTaskWork_ = false;
    SelectionMemory selectionMemory_;
    std::vector<QUuid> viewerStepOrder_;
    MediaLookup browserMediaLookup_;
    std::unique_ptr<SelectionCaches> selectionCaches_;
    std::unique_ptr<CollectionsModel> collections_;
    std::unique_ptr<NewMediaBadges> newBadges_;
    std::unique_ptr<SavedViewSession> savedViews_;

    std::optional<std::string> selectedFolderPath_;
    std::optional<std::string> selectedSubfolder_;
    std::optional<LibraryScope> libraryScope_;
    std::string searchText_;
    int searchFocusRequest_ = 0;
    int browserFocusRequest_ = 0;
    int resultsFocusRequest_ = 0;
    ViewerStepRequest viewerStepRequest_;
    BrowsingLayout browsingLayout_ = BrowsingLayout::grid;
    std::optional<QUuid> lastBrowsedMediaID_;
    std::optional<QUuid> focusedCompareTileID_;
    std::optional<AppConfirmation> activeConfirmation_;
    std::optional<AppAlert> activeAlert_;
    std::optional<StatusToast> statusToast_;
    int mediaMoveGeneration_ = 0;
    std::shared_ptr<ProjectRefreshCoordinator> refreshCoordinator_;
    std::shared_ptr<WindowExporter> exporter_;
    std::shared_ptr<WindowUpscaler> upscaler_;
    std::uint64_t coordinatorLink_ = 0;
    bool lastSeenScanning_ = false;
    int lastSeenFolderStatus_ = 0;
    std::optional<std::string> renamingSubfolderPath_;
    std::optional<QUuid> pendingSelectedMediaID_;
    bool isListSelectMode_ = false;
    std::weak_ptr<PendingEditFlushing> pendingEditFlusher_;
    std::shared_ptr<WindowWriteQueue> writeQueue_;
    double currentFrameDuration_ = 0;
    int playPauseGeneration_ = 0;
    AppSection section_ = AppSection::library;
    bool isGenerationFormShown_ = true;
    GeneratePanelTab generatePanel_ = GeneratePanelTab::form;
    std::optional<SidePanel> activePanel_;
    MediaScalingMode mediaScalingMode_ = MediaScalingMode::fit;
    double viewerZoom_ = 1.0;
    double gridTileSize_ = window_rules::fallbackTileSize;
    bool isFilmstripVisible_ = true;
    MediaSortField sortField_ = MediaSortField::dateModified;
    bool sortAscending_ = false;
    int duplicateGroupCount_ = 0;
    MediaFilterState filterState_;
    std::unique_ptr<BrowsingQueryModel> queryModel_;
    bool relinkRequested_ = false;
    QHash<QUuid, std::shared_ptr<ProjectMediaCount>> mediaCounts_;
    bool animatesLastPanelChange_ = false;
    std::optional<StartingImageRequest> startingImageRequest_;
    std::optional<GenerationSettingsRequest> generationSettingsRequest_;
    std::deque<AppAlert> queuedAlerts_;
    // The alert of unsaved rating and label changes is shown once per window.
    bool changesNotSavedShown_ = false;
    std::shared_ptr<MetadataReread> metadataReread_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The folder of an opened project with its access held; the access stops when the last holder
// lets go of it.
class ProjectFolderAccess {
public:
    explicit ProjectFolderAccess(std::filesystem::path url);
    ~ProjectFolderAccess();
    ProjectFolderAccess(const ProjectFolderAccess&) = delete;
    ProjectFolderAccess& operator=(const ProjectFolderAccess&) = delete;
    const std::filesystem::path& url() const { return url_; }

private:
    std::filesystem::path url_;
};

template <typename T>
QFuture<std::optional<T>> ProjectWindowState::withProjectFolder(
    const std::shared_ptr<ProjectEntity>& project, std::function<QFuture<T>(const std::filesystem::path&)> work) {
    // The work starts on this object's thread, which checks there that the window is still open.
    auto started = thenQueued(openProjectFolder(project), this,
                              [work = std::move(work)](const std::shared_ptr<ProjectFolderAccess>& access) -> QFuture<std::optional<T>> {
        if (!access) return QtFuture::makeReadyFuture(std::optional<T>());
        QFuture<T> answer = work(access->url());
        // The access is held until the work's answer is in. The continuation is made here and run
        // on the thread that ends the work, handed over under the future's own lock; it only wraps
        // the answer.
        return handingOver([&] { return answer.then([access](T value) { return std::optional<T>(std::move(value)); }); });
    });
    return handingOver([&] { return started.unwrap(); });
}

}  // namespace vardel
