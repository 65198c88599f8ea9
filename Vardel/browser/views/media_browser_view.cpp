#include "Vardel/browser/views/media_browser_view.h"

#include "Vardel/browser/media_grid_drops.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/empty_folder_drop_area.h"
#include "Vardel/browser/views/library_scope_empty_view.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/filters/views/no_results_view.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/browsing/library_scope.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QMimeData>
#include <QStackedLayout>
#include <QTimer>

namespace vardel {

namespace {

std::optional<std::string> scopeKey(const std::optional<LibraryScope>& scope) {
    if (!scope) return std::nullopt;
    BrowsingQuery q;
    q.scope = scope;
    return gridBasePath(q);
}

}  // namespace

MediaBrowserView::MediaBrowserView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                                   QWidget* parent)
    : QWidget(parent), window_(&window), thumbnails_(std::move(thumbnails)) {}

MediaBrowserView::~MediaBrowserView() = default;

void MediaBrowserView::beginConstruction(MediaGridViewModel* model, ThumbnailImageCache* imageCache) {
    project_ = windowProject(*window_);
    if (!model) {
        ownModel_ = std::make_unique<MediaGridViewModel>();
        model = ownModel_.get();
    }
    model_ = model;
    tiles_ = new ThumbnailTiles(thumbnails_, imageCache ? imageCache : &ThumbnailImageCache::shared(), this);
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
}

void MediaBrowserView::finishConstruction(QWidget* contentPage) {
    ProjectWindowState& window = *window_;
    blankPage_ = new QWidget(this);
    blankPage_->setAccessibleName(QString());
    contentPage_ = contentPage;
    noResultsPage_ = new NoResultsView(
        std::string(),
        [this] {
            if (window_) window_->setSearchText({});
        },
        [this] {
            if (window_ && model_->isAttached()) window_->setFilterState(MediaFilterState{});
        },
        this);
    scopeEmptyPage_ = new LibraryScopeEmptyView(LibraryScope::all(), this);
    emptyArea_ = new EmptyFolderDropArea(this);
    connect(emptyArea_, &EmptyFolderDropArea::importRequested, this, [this] {
        if (window_) importIntoFolder(window_->effectiveSubfolder());
    });
    emptyArea_->setDropHandler([this](const QMimeData& data) { return dropInto(data, std::nullopt); });
    for (QWidget* page : {blankPage_, contentPage_, static_cast<QWidget*>(noResultsPage_),
                          static_cast<QWidget*>(scopeEmptyPage_), static_cast<QWidget*>(emptyArea_)})
        stack_->addWidget(page);

    importPanel_ = [this](const std::optional<std::string>& folder) {
        QPointer<ProjectWindowState> w(window_);
        chooseFiles(this, QStringLiteral("Add Images"),
                    addFilesStartFolder(project_ ? project_->folderPath() : std::nullopt, folder),
                    [w, folder, project = project_](std::vector<std::filesystem::path> files) {
                        if (w) w->importFiles(files, folder, project);
                    });
    };

    connect(model_, &MediaGridViewModel::changed, this, &MediaBrowserView::scheduleRefresh);
    connect(&window, &ProjectWindowState::changed, this, &MediaBrowserView::scheduleRefresh);
    connect(&window.selection(), &SelectionModel::shownChange, this, &MediaBrowserView::scheduleRefresh);
    if (!model_->isAttached() && project_) model_->attach(window, project_);
    openProjectFolder();
    refresh();
}

void MediaBrowserView::openProjectFolder() {
    if (!window_ || !project_) return;
    QPointer<MediaBrowserView> self(this);
    thenQueued(window_->openProjectFolder(project_), this, [self](const std::shared_ptr<ProjectFolderAccess>& access) {
        if (!self || !access) return;
        self->folderAccess_ = access;
        self->folder_ = access->url();
        self->projectFolderOpened(access->url());
    });
}

void MediaBrowserView::projectFolderOpened(const std::filesystem::path& folder) { tiles_->setProjectFolder(folder); }

void MediaBrowserView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

void MediaBrowserView::dropStaleFolderSelection(const std::function<bool(const std::string&)>& showsFolder) {
    ProjectWindowState& window = *window_;
    if (window.selectedFolderPath()) {
        bool keep = window.selection().selectedMediaIDs().isEmpty();
        if (keep && seenSubfolder_ != window.selectedSubfolder()) keep = false;
        if (keep && seenScopeSet_ && seenScopeKey_ != scopeKey(window.libraryScope())) keep = false;
        if (keep && !showsFolder(*window.selectedFolderPath())) keep = false;
        if (!keep) window.setSelectedFolderPath(std::nullopt);
    }
    seenSubfolder_ = window.selectedSubfolder();
    seenScopeKey_ = scopeKey(window.libraryScope());
    seenScopeSet_ = true;
}

MediaBrowserView::Page MediaBrowserView::showPageForState(bool hasContent) {
    const ProjectWindowState& window = *window_;
    const MediaGridViewModel& m = *model_;
    Page shown = Page::emptyFolder;
    if (!m.hasShownResult()) shown = Page::blank;
    else if (hasContent) shown = Page::content;
    else if (m.isNarrowed()) shown = Page::noResults;
    else if (window.libraryScope()) shown = Page::libraryScopeEmpty;
    QWidget* page = blankPage_;
    switch (shown) {
    case Page::blank: page = blankPage_; break;
    case Page::content: page = contentPage_; break;
    case Page::noResults: page = noResultsPage_; break;
    case Page::libraryScopeEmpty: page = scopeEmptyPage_; break;
    case Page::emptyFolder: page = emptyArea_; break;
    }
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
    if (shown == Page::noResults) noResultsPage_->setSearchText(window.searchText());
    if (shown == Page::libraryScopeEmpty) scopeEmptyPage_->setScope(*window.libraryScope());
    return shown;
}

// MARK: folder commands

FolderMenuActions MediaBrowserView::folderActions(const std::string& path, bool allowsTrash) {
    FolderMenuActions a;
    if (!window_) return a;
    a.isBusy = project_ && window_->services().folderOperations.isBusy(path, project_->id());
    a.onAddImages = [this, path] { importIntoFolder(path); };
    if (window_->isGenerationVisible()) {
        QPointer<ProjectWindowState> w(window_);
        a.onGenerate = [w, path] {
            if (!w) return;
            w->showSubfolder(path.empty() ? std::nullopt : std::optional<std::string>(path));
            w->showGeneratePanel(GeneratePanelTab::form);
        };
    }
    a.onShowInFinder = [this, path] { revealFolder(path); };
    if (allowsTrash) a.onTrash = [this, path] { requestTrashFolder(path); };
    return a;
}

void MediaBrowserView::importIntoFolder(const std::optional<std::string>& folder) {
    if (importPanel_) importPanel_(folder && !folder->empty() ? folder : std::nullopt);
}

void MediaBrowserView::revealFolder(const std::string& path) {
    if (!window_ || !project_) return;
    QPointer<ProjectWindowState> w(window_);
    const std::string name = project_->name();
    thenQueued(window_->revealInFileManager(path, project_), this, [w, name](std::optional<bool> shown) {
        if (w && !shown) w->setActiveAlert(AppAlert{AppAlert::FolderAccessFailed{name}});
    });
}

void MediaBrowserView::requestTrashFolder(const std::string& path) {
    if (!window_ || !project_) return;
    window_->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashFolder{project_->id(), path}});
}

// MARK: drops

bool MediaBrowserView::dropInto(const QMimeData& data, const std::optional<std::string>& folder) {
    if (!window_) return false;
    std::optional<std::string> destination;
    bool inFolderView = true;
    if (folder) {
        destination = folder;
    } else if (!window_->libraryScope()) {
        destination = window_->effectiveSubfolder();
    } else {
        inFolderView = false;  // a library scope or a collection: into the project folder
    }
    const auto files = MediaDragProvider::readFileURLs(data);
    std::optional<std::vector<QUuid>> own;
    if (auto drag = MediaDragProvider::takeActiveDrag(data, files)) own = drag->ids;
    const GridDropPlan plan = planGridDrop(!data.formats().isEmpty(), files, own, destination, inFolderView);
    if (plan.kind == GridDropPlan::Kind::refuse) return false;
    // The files are placed after the drop has returned to the system.
    QPointer<ProjectWindowState> w(window_);
    QTimer::singleShot(0, this, [w, plan, project = project_, stack = undoStack_] {
        if (w) w->handleDroppedFiles(plan.mediaFiles, plan.movingIDs, plan.destination, project, plan.isFolderView,
                                     stack);
    });
    return true;
}

std::optional<std::filesystem::path> MediaBrowserView::fileURL(const QUuid& id) const {
    if (!folder_) return std::nullopt;
    auto media = model_->media(id);
    if (!media) return std::nullopt;
    return containedURLForRelativePath(*folder_, media->relativePath());
}

}  // namespace vardel

#include "moc_media_browser_view.cpp"
