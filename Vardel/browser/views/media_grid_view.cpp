#include "Vardel/browser/views/media_grid_view.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_drops.h"
#include "Vardel/browser/media_grid_model.h"
#include "Vardel/browser/views/empty_folder_drop_area.h"
#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/media_grid_tile_delegate.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/browser/views/tile_size_bar.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/open_with.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/thumbnail_image_cache.h"
#include "Vardel/components/thumbnail_tiles.h"
#include "Vardel/indexing/folder_operation_tracker.h"
#include "Vardel/indexing/thumbnail_service.h"
#include "Vardel/library/library_scope.h"
#include "Vardel/library/media_drag_provider.h"
#include "Vardel/library/media_entity.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/shell/app_settings.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/shell/service_container.h"
#include "Vardel/shell/service_names.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/library/queued_continuation.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vardel {

namespace {

std::shared_ptr<ThumbnailTileSource> serviceSource(ServiceContainer& container) {
    return std::make_shared<ServiceThumbnailTileSource>(
        container.resolve<ThumbnailService>(services::thumbnailService));
}

std::shared_ptr<ProjectEntity> windowProject(ProjectWindowState& window) {
    try {
        auto object =
            window.services().projectService.context().objectWithId(ProjectEntity::entityName, window.activeProjectID());
        if (!object || !isLive(object.get())) return nullptr;
        return std::static_pointer_cast<ProjectEntity>(object);
    } catch (const std::exception&) {
        return nullptr;
    }
}

QWidget* centredMessage(QWidget* parent, const QString& title, QLabel** messageOut) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->addStretch();
    auto* heading = new QLabel(title, page);
    QFont f = heading->font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    heading->setFont(f);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* message = new QLabel(page);
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    column->addWidget(message);
    if (messageOut) *messageOut = message;
    column->setSpacing(8);
    return page;
}

std::optional<std::string> scopeKey(const std::optional<LibraryScope>& scope) {
    if (!scope) return std::nullopt;
    BrowsingQuery q;
    q.scope = scope;
    return gridBasePath(q);
}

}  // namespace

MediaGridView::MediaGridView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent,
                             MediaGridViewModel* model)
    : QWidget(parent), window_(&window), thumbnails_(serviceSource(container)) {
    construct(model, nullptr);
}

MediaGridView::MediaGridView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                             QWidget* parent, MediaGridViewModel* model, ThumbnailImageCache* imageCache)
    : QWidget(parent), window_(&window), thumbnails_(std::move(thumbnails)) {
    construct(model, imageCache);
}

MediaGridView::~MediaGridView() {
    // The grid lets go of its band before the tiles go.
    delete grid_;
    grid_ = nullptr;
    delete items_;
    items_ = nullptr;
}

void MediaGridView::construct(MediaGridViewModel* model, ThumbnailImageCache* imageCache) {
    ProjectWindowState& window = *window_;
    project_ = windowProject(window);
    if (!model) {
        ownModel_ = std::make_unique<MediaGridViewModel>();
        model = ownModel_.get();
    }
    model_ = model;
    tiles_ = new ThumbnailTiles(thumbnails_, imageCache ? imageCache : &ThumbnailImageCache::shared(), this);
    items_ = new MediaGridItemModel(*model_, window, this);

    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    // The grid is laid out for any width it gets, down to a single point wide.
    stack_->setSizeConstraint(QLayout::SetNoConstraint);
    blankPage_ = new QWidget(this);
    blankPage_->setAccessibleName(QString());
    gridPage_ = new QWidget(this);
    auto* gridLayout = new QVBoxLayout(gridPage_);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    grid_ = new MediaTileGrid(*items_, *tiles_, gridPage_);
    grid_->setProject(project_);
    gridLayout->addWidget(grid_);
    sizeBar_ = new TileSizeBar(gridPage_);
    sizeBar_->raise();
    connect(sizeBar_, &TileSizeBar::stepRequested, this, [this](int direction) {
        if (window_) window_->setGridTileSize(window_->gridTileSize() + 40 * direction);
    });
    noResultsPage_ = centredMessage(this, QStringLiteral("No Results"), &noResultsText_);
    {
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* clearSearch = new QPushButton(QStringLiteral("Clear Search"), noResultsPage_);
        auto* clearFilters = new QPushButton(QStringLiteral("Clear Filters"), noResultsPage_);
        buttons->addWidget(clearSearch);
        buttons->addWidget(clearFilters);
        buttons->addStretch();
        static_cast<QVBoxLayout*>(noResultsPage_->layout())->addLayout(buttons);
        static_cast<QVBoxLayout*>(noResultsPage_->layout())->addStretch();
        connect(clearSearch, &QPushButton::clicked, this, [this] {
            if (window_) window_->setSearchText({});
        });
        connect(clearFilters, &QPushButton::clicked, this, [this] {
            if (window_ && model_->isAttached()) window_->setFilterState(MediaFilterState{});
        });
    }
    QLabel* scopeMessage = nullptr;
    scopeEmptyPage_ = centredMessage(this, QStringLiteral("No Items"), &scopeMessage);
    scopeMessage->setText(QStringLiteral("Nothing here yet."));
    static_cast<QVBoxLayout*>(scopeEmptyPage_->layout())->addStretch();
    emptyArea_ = new EmptyFolderDropArea(this);
    connect(emptyArea_, &EmptyFolderDropArea::importRequested, this, [this] {
        if (window_) importIntoFolder(window_->effectiveSubfolder());
    });
    emptyArea_->setDropHandler([this](const QMimeData& data) {
        if (!window_) return false;
        const auto files = MediaDragProvider::readFileURLs(data);
        std::optional<std::vector<QUuid>> own;
        if (auto drag = MediaDragProvider::takeActiveDrag(data, files)) own = drag->ids;
        const GridDropPlan plan = planGridDrop(!data.formats().isEmpty(), files, own, window_->effectiveSubfolder(),
                                               !window_->libraryScope().has_value());
        if (plan.kind == GridDropPlan::Kind::refuse) return false;
        QPointer<ProjectWindowState> w(window_);
        QTimer::singleShot(0, this, [w, plan, project = project_, stack = undoStack_] {
            if (w) w->handleDroppedFiles(plan.mediaFiles, plan.movingIDs, plan.destination, project,
                                         plan.isFolderView, stack);
        });
        return true;
    });
    for (QWidget* page : {blankPage_, gridPage_, noResultsPage_, scopeEmptyPage_, static_cast<QWidget*>(emptyArea_)})
        stack_->addWidget(page);

    grid_->setMenuBuilder([this](const QModelIndex& index, QWidget* parent) { return menuFor(index, parent); });
    importPanel_ = [this](const std::optional<std::string>& folder) {
        QPointer<ProjectWindowState> w(window_);
        chooseFiles(this, QStringLiteral("Add Images"),
                    [w, folder, project = project_](std::vector<std::filesystem::path> files) {
                        if (w) w->importFiles(files, folder, project);
                    });
    };

    connect(model_, &MediaGridViewModel::changed, this, &MediaGridView::scheduleRefresh);
    connect(&window, &ProjectWindowState::changed, this, &MediaGridView::scheduleRefresh);
    connect(&window.selection(), &SelectionModel::shownChange, this, &MediaGridView::scheduleRefresh);
    if (!model_->isAttached() && project_) model_->attach(window, project_);
    openProjectFolder();
    refresh();
}

void MediaGridView::setUndoStack(QUndoStack* stack) {
    undoStack_ = stack;
    grid_->setUndoStack(stack);
}

void MediaGridView::openProjectFolder() {
    if (!window_ || !project_) return;
    QPointer<MediaGridView> self(this);
    thenQueued(window_->openProjectFolder(project_), this, [self](const std::shared_ptr<ProjectFolderAccess>& access) {
        if (!self || !access) return;
        self->folderAccess_ = access;
        self->grid_->setProjectFolder(access->url());
    });
}

void MediaGridView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

void MediaGridView::refresh() {
    if (!window_) return;
    ProjectWindowState& window = *window_;
    const MediaGridViewModel& m = *model_;

    // A media selection and a folder-tile selection never stand together, and a folder tile that
    // left the result, or a new folder or scope, leaves no folder tile selected.
    if (window.selectedFolderPath()) {
        bool keep = window.selection().selectedMediaIDs().isEmpty();
        if (keep && seenSubfolder_ != window.selectedSubfolder()) keep = false;
        if (keep && seenScopeSet_ && seenScopeKey_ != scopeKey(window.libraryScope())) keep = false;
        if (keep && !items_->folderRow(*window.selectedFolderPath())) keep = false;
        if (!keep) window.setSelectedFolderPath(std::nullopt);
    }
    seenSubfolder_ = window.selectedSubfolder();
    seenScopeKey_ = scopeKey(window.libraryScope());
    seenScopeSet_ = true;

    if (!m.hasShownResult()) content_ = Content::blank;
    else if (!m.groups().empty()) content_ = Content::grid;
    else if (m.isNarrowed()) content_ = Content::noResults;
    else if (window.libraryScope()) content_ = Content::libraryScopeEmpty;
    else content_ = Content::emptyFolder;
    QWidget* page = blankPage_;
    switch (content_) {
    case Content::blank: page = blankPage_; break;
    case Content::grid: page = gridPage_; break;
    case Content::noResults: page = noResultsPage_; break;
    case Content::libraryScopeEmpty: page = scopeEmptyPage_; break;
    case Content::emptyFolder: page = emptyArea_; break;
    }
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
    if (content_ == Content::noResults) {
        const std::string& text = window.searchText();
        noResultsText_->setText(text.empty() ? QStringLiteral("No items match the filters.")
                                             : QStringLiteral("No items match \u201C%1\u201D.")
                                                   .arg(QString::fromStdString(text)));
    }

    const auto gates = window.gates();
    sizeBar_->setEnabledSteps(gates.canDecreaseTileSize, gates.canIncreaseTileSize);
    sizeBar_->setVisible(!m.groups().empty());
    grid_->setTileSize(window.gridTileSize());
    const bool fills = window.services().defaults.boolValue(QStringLiteral("grid.fillsThumbnails"), true);
    if (fills != grid_->tileDelegate().fillsThumbnails()) {
        grid_->tileDelegate().setFillsThumbnails(fills);
        grid_->viewport()->update();
    }
    placeSizeBar();

    if (m.shownVersion() != seenShownVersion_) {
        seenShownVersion_ = m.shownVersion();
        if (m.hasShownResult()) {
            restoreLastBrowsedItem();
            window.setLastBrowsedMediaID(std::nullopt);
        }
    }
    grid_->consumeScrollTargets();
}

void MediaGridView::restoreLastBrowsedItem() {
    if (!window_) return;
    const auto id = window_->lastBrowsedMediaID();
    if (!id) return;
    const auto row = items_->row(*id);
    if (!row) return;
    window_->setLastBrowsedMediaID(std::nullopt);
    QPointer<MediaTileGrid> grid(grid_);
    const QUuid wanted = *id;
    QTimer::singleShot(0, this, [this, grid, wanted] {
        if (!grid) return;
        if (auto r = items_->row(wanted)) grid->scrollTo(items_->index(*r), QAbstractItemView::PositionAtCenter);
    });
}

void MediaGridView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    restoreLastBrowsedItem();
    if (window_ && content_ == Content::grid) grid_->setFocus(Qt::OtherFocusReason);
}

void MediaGridView::hideEvent(QHideEvent* event) { QWidget::hideEvent(event); }

void MediaGridView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeSizeBar();
}

void MediaGridView::placeSizeBar() {
    if (!gridPage_) return;
    sizeBar_->move(12, gridPage_->height() - 12 - sizeBar_->height());
}

// MARK: folder commands

FolderMenuActions MediaGridView::folderActions(const MediaGroup& group) {
    FolderMenuActions a;
    if (!window_) return a;
    const std::string path = group.path;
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
    a.onTrash = [this, path] { requestTrashFolder(path); };
    return a;
}

FolderMenuActions MediaGridView::backgroundMenuActions() {
    MediaGroup current;
    if (window_) current.path = window_->effectiveSubfolder().value_or(std::string());
    FolderMenuActions a = folderActions(current);
    if (current.path.empty()) a.onTrash = nullptr;  // never the project folder itself
    return a;
}

void MediaGridView::importIntoFolder(const std::optional<std::string>& folder) {
    if (importPanel_) importPanel_(folder && !folder->empty() ? folder : std::nullopt);
}

void MediaGridView::revealFolder(const std::string& path) {
    if (!window_ || !project_) return;
    QPointer<ProjectWindowState> w(window_);
    const std::string name = project_->name();
    thenQueued(window_->revealInFileManager(path, project_), this, [w, name](std::optional<bool> shown) {
        if (w && !shown) w->setActiveAlert(AppAlert{AppAlert::FolderAccessFailed{name}});
    });
}

void MediaGridView::requestTrashFolder(const std::string& path) {
    if (!window_ || !project_) return;
    window_->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashFolder{project_->id(), path}});
}

// MARK: menus

QMenu* MediaGridView::menuFor(const QModelIndex& index, QWidget* parent) {
    if (!window_) return nullptr;
    ContextMenuArea& area = grid_->menus();
    if (!index.isValid()) return makeFolderMenu(backgroundMenuActions(), area, parent);
    if (items_->isFolder(index.row())) return makeFolderMenu(folderActions(items_->folder(index.row())), area, parent);
    auto media = items_->media(index.row());
    if (!media) return nullptr;
    const auto url = grid_->fileURL(media->id());
    MediaMenuHooks hooks;
    hooks.toggleQuickLook = [] { QuickLookCoordinator::toggle(); };
    hooks.openFile = [](const std::filesystem::path& file) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    };
    QPointer<ProjectWindowState> w(window_);
    hooks.revealFile = [w, media, project = project_](const std::filesystem::path&) {
        if (w) w->revealInFileManager(media->relativePath(), project);
    };
    hooks.chooseApplication = [this](const std::filesystem::path& file) {
        ApplicationChooser::present({file}, this, {});
    };
    const auto content = MediaGridContextMenuContent::make(media, url, MediaMenuSurface::grid, *window_, hooks);
    return makeMediaMenu(content, area, parent);
}

}  // namespace vardel
