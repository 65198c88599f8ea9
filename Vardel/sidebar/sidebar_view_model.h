#pragma once

// The model of a project window's sidebar, without widgets: the "Library" rows (All Files, the
// project's saved views and collections) and the "Location" tree (the project folder and its
// subfolders with their counts), the row that reads as selected (always derived from the window),
// the folder tree's disk listing, counts and expansion memory, the inline rename, the folder
// operations, drops and the saved views' and collections' menu actions. Every change of the files
// or the library goes through the window's state. GUI thread only.

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/browsing/saved_view_query.h"
#include "Vardel/app/app_section.h"
#include "Vardel/sidebar/folder_counts_trigger.h"
#include "Vardel/sidebar/folder_expansion.h"
#include "Vardel/sidebar/sidebar_selection.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUndoStack>
#include <QUuid>

#include <QFuture>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMimeData;


namespace vardel {

class AppSettings;
class FolderListingCache;
class ProjectEntity;
class ProjectWindowState;
class ServiceContainer;

class SidebarViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool locationExpanded READ isLocationExpanded WRITE setLocationExpanded NOTIFY changed)
    Q_PROPERTY(bool generateShown READ isGenerateShown NOTIFY changed)
public:
    static inline const QString locationExpandedKey = QStringLiteral("sidebar.section.location.expanded");
    static inline const QString generationVisibleKey = QStringLiteral("generation.visible");

    struct SavedViewRow {
        QUuid id;
        QString name;
        SavedViewQuery query;
    };
    struct CollectionRow {
        QUuid id;
        QString name;
    };
    // The matching count under a search or filter, with the narrowing it was made for.
    struct NarrowedCount {
        std::int64_t matching = 0;
        std::string searchText;
        MediaFilterState filterState;
    };

    SidebarViewModel(ProjectWindowState& window, FolderListingCache& listings, FolderOperationTracker& operations,
                     AppSettings& defaults, QObject* parent = nullptr);
    // With the services of the application's container.
    SidebarViewModel(ProjectWindowState& window, ServiceContainer& container, QObject* parent = nullptr);
    ~SidebarViewModel() override;

    ProjectWindowState& window() const { return window_; }
    FolderCountsTrigger& countsTrigger() { return counts_; }
    FolderOperationTracker& operations() const { return operations_; }
    // The window's undo stack unless one is set here.
    QUndoStack* undoStack() const;
    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }

    // The sidebar came on screen: lists the folder, starts the counts.
    void appear();

    // Library rows.
    const std::vector<SavedViewRow>& savedViews() const { return savedViews_; }
    const std::vector<CollectionRow>& collections() const { return collections_; }
    void reloadLibraryRows();

    // The project's row.
    std::shared_ptr<ProjectEntity> project() const;
    QString projectName() const;
    std::int64_t totalCount() const;
    // The matching count, only while it belongs to the window's current narrowing.
    std::optional<std::int64_t> narrowedMatchingCount() const;
    bool isFolderBroken() const;
    // "12" or, while narrowed, "3/12".
    QString rootCountText() const;

    // The tree.
    std::shared_ptr<const SubfolderTree> tree() const { return tree_; }
    bool isSearching() const { return !lastSearchText_.empty(); }
    const FolderExpansion& expansion() const { return expansion_; }
    // Grows with every change of the expansion memory.
    int expansionRevision() const { return expansionRevision_; }
    bool isExpanded(const std::string& path) const;
    // The user expands or collapses a row ("" for the project's own row).
    void setExpanded(bool expanded, const std::string& path);
    void reveal(const std::optional<std::string>& path);
    void refreshListing(bool validate, bool invalidate);
    void applyListing(std::shared_ptr<const FolderList> folders, bool validate);
    void receiveCounts(const FolderCountsDelivery& delivery);
    bool folderStillExists(const std::string& path) const;
    const FolderList& diskFolders() const { return *diskFolders_; }
    std::int64_t listingGeneration() const { return listingGeneration_; }
    bool pendingValidation() const { return pendingValidation_; }

    // Selection: what the window shows, and the user's choice (applied on the next turn).
    SidebarSelection currentSelection() const;
    void choose(const SidebarSelection& selection);
    void applyChoice(const SidebarSelection& selection);

    // Folder operations.
    const std::optional<std::string>& renamingPath() const { return renamingPath_; }
    const std::optional<std::string>& newFolderPath() const { return newFolderPath_; }
    const QString& editingName() const { return editingName_; }
    void setEditingName(const QString& name) { editingName_ = name; }
    bool beginRename(const std::string& path);
    // Ends the inline rename; renames when the typed name is accepted.
    void commitRename();
    bool isBusy(const std::string& path) const;
    std::optional<FolderOperationTracker::Operation> operationCovering(const std::string& path) const;
    static QString verb(FolderOperationTracker::Kind kind);
    // "Renaming… Photos" for a new operation, for assistive technology.
    static QString announcement(const FolderOperationTracker::Operation& operation);
    void createFolder(const std::optional<std::string>& parent);
    void trashFolder(const std::string& path);
    void revealFolder(const std::optional<std::string>& path);
    void generateInFolder(const std::optional<std::string>& path);
    // Copies chosen files into a folder of the project (none: the project folder itself).
    QFuture<void> addImages(const std::vector<std::filesystem::path>& files, const std::optional<std::string>& folder);
    QFuture<std::optional<std::string>> moveFolder(const std::string& path, const std::optional<std::string>& destination);

    // Drops on a folder row (none: the project's own row).
    bool canDrop(const QMimeData& data, const std::optional<std::string>& destination) const;
    bool drop(const QMimeData& data, const std::optional<std::string>& destination, QFuture<void>* done = nullptr);
    const std::optional<std::string>& dropTargetPath() const { return dropTargetPath_; }
    void setDropTargetPath(const std::optional<std::string>& path);
    const std::optional<QUuid>& dropTargetCollection() const { return dropTargetCollection_; }
    void setDropTargetCollection(const std::optional<QUuid>& id);
    // A row the pointer left: clears the highlight only when it is still that row's.
    void leaveDropTargetCollection(const QUuid& id);

    // Collections and saved views.
    bool dropOnCollection(const QUuid& id, const QMimeData& data);
    void renameCollection(const QUuid& id);
    void deleteCollection(const QUuid& id);
    bool canUpdateSavedView(const QUuid& id) const;
    void updateSavedView(const QUuid& id);
    void renameSavedView(const QUuid& id);
    void deleteSavedView(const QUuid& id);

    // The search field and the section switch.
    bool isGenerationOn() const;
    bool isGenerateShown() const;
    QString searchPrompt() const;
    AppSection shownSection() const;
    void showSection(AppSection section);
    bool isLocationExpanded() const;
    void setLocationExpanded(bool expanded);

Q_SIGNALS:
    // Anything the sidebar shows changed (coalesced by the view).
    void changed();
    // A new tree or new library rows: the item model resets.
    void rowsChanged();
    void renamingChanged();
    void searchFocusRequested();
    void announced(const QString& text);

private:
    struct WindowSnapshot {
        std::optional<std::string> selectedSubfolder;
        bool folderScope = true;
        int mediaMoveGeneration = 0;
        std::optional<std::string> renamingRequest;
        int folderStatus = 0;
        bool scanning = false;
        int searchFocusRequest = 0;
        std::optional<std::string> folderPath;
    };
    WindowSnapshot snapshot() const;
    void windowChanged();
    void windowSettled();
    void operationsChanged();
    void beginNaming(const std::string& path);
    void renameFolder(const std::string& path, const std::string& name);
    std::string listingKey() const;

    ProjectWindowState& window_;
    FolderListingCache& listings_;
    FolderOperationTracker& operations_;
    AppSettings& defaults_;
    QPointer<QUndoStack> undoStack_;
    FolderCountsTrigger counts_;
    WindowSnapshot seen_;
    std::vector<FolderOperationTracker::Operation> seenOperations_;
    bool appeared_ = false;
    bool windowCheckPending_ = false;

    std::vector<SavedViewRow> savedViews_;
    std::vector<CollectionRow> collections_;

    std::shared_ptr<const FolderList> diskFolders_ = std::make_shared<const FolderList>();
    std::shared_ptr<const SubfolderTree> tree_ = std::make_shared<const SubfolderTree>();
    FolderExpansion expansion_;
    bool needsInitialExpansion_ = true;
    int expansionRevision_ = 0;
    std::string lastSearchText_;
    std::optional<NarrowedCount> narrowed_;
    std::int64_t listingGeneration_ = 0;
    bool pendingValidation_ = false;

    std::optional<std::string> renamingPath_;
    std::optional<std::string> newFolderPath_;
    QString editingName_;
    std::optional<std::string> dropTargetPath_;
    std::optional<QUuid> dropTargetCollection_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
