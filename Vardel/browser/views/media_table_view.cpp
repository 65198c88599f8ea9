#include "Vardel/browser/views/media_table_view.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_drops.h"
#include "Vardel/browser/media_grid_model.h"
#include "Vardel/browser/views/empty_folder_drop_area.h"
#include "Vardel/browser/views/library_browser_scope_empty_view.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/browser/views/media_table_grid.h"
#include "Vardel/browser/views/media_table_item_model.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/open_with.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/thumbnail_image_cache.h"
#include "Vardel/components/thumbnail_tiles.h"
#include "Vardel/indexing/folder_operation_tracker.h"
#include "Vardel/indexing/thumbnail_service.h"
#include "Vardel/library/contained_path.h"
#include "Vardel/library/library_scope.h"
#include "Vardel/library/media_drag_provider.h"
#include "Vardel/library/media_entity.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/shell/service_container.h"
#include "Vardel/shell/service_names.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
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

std::optional<std::string> scopeKey(const std::optional<LibraryScope>& scope) {
    if (!scope) return std::nullopt;
    BrowsingQuery q;
    q.scope = scope;
    return gridBasePath(q);
}

bool acceptsDrag(const QMimeData& data) { return data.hasUrls() || data.hasFormat(MediaDragProvider::tokenMimeType); }

}  // namespace

MediaTableView::MediaTableView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent,
                               MediaGridViewModel* model)
    : QWidget(parent), window_(&window), thumbnails_(serviceSource(container)) {
    construct(model, nullptr);
}

MediaTableView::MediaTableView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                               QWidget* parent, MediaGridViewModel* model, ThumbnailImageCache* imageCache)
    : QWidget(parent), window_(&window), thumbnails_(std::move(thumbnails)) {
    construct(model, imageCache);
}

MediaTableView::~MediaTableView() {
    // The table lets go of its band before the tiles go.
    delete table_;
    table_ = nullptr;
    delete items_;
    items_ = nullptr;
}

void MediaTableView::construct(MediaGridViewModel* model, ThumbnailImageCache* imageCache) {
    ProjectWindowState& window = *window_;
    project_ = windowProject(window);
    if (!model) {
        ownModel_ = std::make_unique<MediaGridViewModel>();
        model = ownModel_.get();
    }
    model_ = model;
    setAcceptDrops(true);
    menus_ = new ContextMenuArea(nullptr, {});
    menus_->setParent(this);
    tiles_ = new ThumbnailTiles(thumbnails_, imageCache ? imageCache : &ThumbnailImageCache::shared(), this);
    items_ = new MediaTableItemModel(*model_, window, this);

    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    blankPage_ = new QWidget(this);
    blankPage_->setAccessibleName(QString());
    table_ = new MediaTableGrid(*items_, *tiles_, *this, this);

    noResultsPage_ = new QWidget(this);
    {
        auto* column = new QVBoxLayout(noResultsPage_);
        column->addStretch();
        auto* heading = new QLabel(QStringLiteral("No Results"), noResultsPage_);
        QFont f = heading->font();
        f.setPointSizeF(f.pointSizeF() * 1.4);
        f.setBold(true);
        heading->setFont(f);
        heading->setAlignment(Qt::AlignCenter);
        column->addWidget(heading);
        noResultsText_ = new QLabel(noResultsPage_);
        noResultsText_->setAlignment(Qt::AlignCenter);
        noResultsText_->setWordWrap(true);
        column->addWidget(noResultsText_);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* clearSearch = new QPushButton(QStringLiteral("Clear Search"), noResultsPage_);
        auto* clearFilters = new QPushButton(QStringLiteral("Clear Filters"), noResultsPage_);
        buttons->addWidget(clearSearch);
        buttons->addWidget(clearFilters);
        buttons->addStretch();
        column->addLayout(buttons);
        column->addStretch();
        column->setSpacing(8);
        connect(clearSearch, &QPushButton::clicked, this, [this] {
            if (window_) window_->setSearchText({});
        });
        connect(clearFilters, &QPushButton::clicked, this, [this] {
            if (window_ && model_->isAttached()) window_->setFilterState(MediaFilterState{});
        });
    }
    scopeEmptyPage_ = new LibraryScopeEmptyView(LibraryScope::all(), this);
    emptyArea_ = new EmptyFolderDropArea(this);
    connect(emptyArea_, &EmptyFolderDropArea::importRequested, this, [this] {
        if (window_) importIntoFolder(window_->effectiveSubfolder());
    });
    emptyArea_->setDropHandler([this](const QMimeData& data) { return dropInto(data, std::nullopt); });
    for (QWidget* page : {blankPage_, static_cast<QWidget*>(table_), noResultsPage_,
                          static_cast<QWidget*>(scopeEmptyPage_), static_cast<QWidget*>(emptyArea_)})
        stack_->addWidget(page);

    importPanel_ = [this](const std::optional<std::string>& folder) {
        QPointer<ProjectWindowState> w(window_);
        chooseFiles(this, QStringLiteral("Add Images"),
                    [w, folder, project = project_](std::vector<std::filesystem::path> files) {
                        if (w) w->importFiles(files, folder, project);
                    });
    };

    connect(model_, &MediaGridViewModel::changed, this, &MediaTableView::scheduleRefresh);
    connect(&window, &ProjectWindowState::changed, this, &MediaTableView::scheduleRefresh);
    connect(&window.selection(), &SelectionModel::shownChange, this, &MediaTableView::scheduleRefresh);
    seenFocusRequest_ = window.browserFocusRequest();
    if (!model_->isAttached() && project_) model_->attach(window, project_);
    openProjectFolder();
    refresh();
}

void MediaTableView::openProjectFolder() {
    if (!window_ || !project_) return;
    QPointer<MediaTableView> self(this);
    window_->openProjectFolder(project_).then(this, [self](const std::shared_ptr<ProjectFolderAccess>& access) {
        if (!self || !access) return;
        self->folderAccess_ = access;
        self->folder_ = access->url();
        self->tiles_->setProjectFolder(access->url());
    });
}

void MediaTableView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

void MediaTableView::refresh() {
    if (!window_) return;
    ProjectWindowState& window = *window_;
    const MediaGridViewModel& m = *model_;

    // Selecting media ends a folder-row selection; so do another folder, another scope, and the
    // folder row leaving the result.
    if (window.selectedFolderPath()) {
        bool keep = window.selection().selectedMediaIDs().isEmpty();
        if (keep && seenSubfolder_ != window.selectedSubfolder()) keep = false;
        if (keep && seenScopeSet_ && seenScopeKey_ != scopeKey(window.libraryScope())) keep = false;
        if (keep && m.hasShownResult() && !items_->rowOf(LibraryRow::Key::folder(*window.selectedFolderPath())))
            keep = false;
        if (!keep) window.setSelectedFolderPath(std::nullopt);
    }
    seenSubfolder_ = window.selectedSubfolder();
    seenScopeKey_ = scopeKey(window.libraryScope());
    seenScopeSet_ = true;

    if (!m.hasShownResult()) content_ = Content::blank;
    else if (items_->rowCount() > 0) content_ = Content::table;
    else if (m.isNarrowed()) content_ = Content::noResults;
    else if (window.libraryScope()) content_ = Content::libraryScopeEmpty;
    else content_ = Content::emptyFolder;
    QWidget* page = blankPage_;
    switch (content_) {
    case Content::blank: page = blankPage_; break;
    case Content::table: page = table_; break;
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
    if (content_ == Content::libraryScopeEmpty && window.libraryScope()) scopeEmptyPage_->setScope(*window.libraryScope());

    table_->syncFromWindow();
    if (m.shownVersion() != seenShownVersion_ && m.hasShownResult()) {
        seenShownVersion_ = m.shownVersion();
        // Another folder starts at its top and takes the keyboard, unless text is being typed.
        if (!seenBasePath_ || *seenBasePath_ != m.basePath()) {
            seenBasePath_ = m.basePath();
            table_->scrollToTop();
            if (isVisible() && content_ == Content::table) focusTableUnlessEditingText();
        }
        scrollToLastBrowsed();
    }
    if (window.browserFocusRequest() != seenFocusRequest_) {
        seenFocusRequest_ = window.browserFocusRequest();
        if (content_ == Content::table) table_->setFocus(Qt::OtherFocusReason);
    }
}

void MediaTableView::scrollToLastBrowsed() {
    if (!window_) return;
    const auto id = window_->lastBrowsedMediaID();
    if (!id) return;
    const auto row = items_->rowOf(LibraryRow::Key::media(*id));
    if (!row) return;
    window_->setLastBrowsedMediaID(std::nullopt);
    QPointer<MediaTableGrid> table(table_);
    const QUuid wanted = *id;
    QTimer::singleShot(0, this, [this, table, wanted] {
        if (!table) return;
        if (auto r = items_->rowOf(LibraryRow::Key::media(wanted)))
            table->scrollTo(items_->index(*r, 0), QAbstractItemView::EnsureVisible);
    });
}

void MediaTableView::focusTableUnlessEditingText() {
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
        return;
    table_->setFocus(Qt::OtherFocusReason);
}

void MediaTableView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scrollToLastBrowsed();
    if (content_ == Content::table) focusTableUnlessEditingText();
}

// MARK: drops

void MediaTableView::dragEnterEvent(QDragEnterEvent* event) {
    if (acceptsDrag(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

void MediaTableView::dropEvent(QDropEvent* event) {
    if (dropInto(*event->mimeData(), std::nullopt)) event->acceptProposedAction();
    else event->ignore();
}

bool MediaTableView::dropInto(const QMimeData& data, const std::optional<std::string>& folderRow) {
    if (!window_) return false;
    std::optional<std::string> destination;
    bool inFolderView = true;
    if (folderRow) {
        destination = folderRow;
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

std::optional<std::filesystem::path> MediaTableView::fileURL(const QUuid& id) const {
    if (!folder_) return std::nullopt;
    auto media = model_->media(id);
    if (!media) return std::nullopt;
    return containedURLForRelativePath(*folder_, media->relativePath());
}

// MARK: selection and commands

void MediaTableView::applySelection(const TableSelection& selection) {
    if (!window_) return;
    if (selection.folderPath != window_->selectedFolderPath()) window_->setSelectedFolderPath(selection.folderPath);
    if (!window_) return;
    SelectionModel& model = window_->selection();
    if (selection.mediaIDs == model.selectedMediaIDs()) {
        table_->syncFromWindow(true);
        return;
    }
    const auto anchor = model.primaryID(selection.mediaIDs, items_->displayOrder());
    model.performBatch([&] {
        model.setSelectionAnchorID(anchor);
        model.setSelectedMediaIDs(selection.mediaIDs);
    });
}

void MediaTableView::openRows(const LibraryRowKeys& keys) {
    if (!window_) return;
    const TableOpenTarget target = tableOpenTarget(keys, items_->displayOrder());
    if (target.folderPath) {
        window_->setSelectedFolderPath(std::nullopt);
        model_->openFolder(*target.folderPath);
        return;
    }
    if (!target.mediaID) return;
    if (auto record = model_->media(*target.mediaID)) model_->openMedia(record);
}

void MediaTableView::openSelection() {
    if (!window_) return;
    openRows(tableSelectionKeys(window_->selection().selectedMediaIDs(), window_->selectedFolderPath()));
}

void MediaTableView::clearSelection() {
    if (!window_) return;
    window_->setSelectedFolderPath(std::nullopt);
    if (window_ && model_->isAttached()) window_->selection().clearSelection();
}

void MediaTableView::moveSelectionToTrash() {
    if (window_) window_->moveToTrash();
}

void MediaTableView::setRating(int rating) {
    if (window_) window_->setRating(static_cast<std::int16_t>(std::clamp(rating, 0, 5)), undoStack_);
}

void MediaTableView::runKeyCommand(const TableKeyCommand& command) {
    using Kind = TableKeyCommand::Kind;
    if (command.kind == Kind::toggleQuickLook) {
        QuickLookCoordinator::toggle();
        return;
    }
    QPointer<MediaTableView> self(this);
    // The work runs after the key event has returned, on the state of that moment.
    QTimer::singleShot(0, this, [self, command] {
        if (!self) return;
        switch (command.kind) {
        case Kind::openSelection: self->openSelection(); break;
        case Kind::setRating: self->setRating(command.rating); break;
        case Kind::clearSelection: self->clearSelection(); break;
        case Kind::moveToTrash: self->moveSelectionToTrash(); break;
        case Kind::toggleQuickLook: break;
        }
    });
}

// MARK: menus and folder commands

std::vector<std::shared_ptr<MediaEntity>> MediaTableView::menuRecords(const LibraryRowKeys& keys) const {
    std::vector<std::shared_ptr<MediaEntity>> records;
    if (!window_) return records;
    const TableMenuTargets targets = tableMenuTargets(keys, items_->displayOrder());
    if (targets.mediaIDs.empty()) return records;
    // The store returns the records in an order of its own: they are put back in display order.
    QHash<QUuid, std::shared_ptr<MediaEntity>> fetched;
    for (auto& m : window_->services().mediaService.fetchMedia(targets.mediaIDs))
        if (m && isLive(m.get())) fetched.insert(m->id(), std::move(m));
    for (const QUuid& id : targets.mediaIDs)
        if (auto it = fetched.constFind(id); it != fetched.cend()) records.push_back(it.value());
    return records;
}

QMenu* MediaTableView::rowMenu(const LibraryRowKeys& keys, QWidget* parent) {
    if (!window_) return nullptr;
    ContextMenuArea& area = *menus_;
    const TableMenuTargets targets = tableMenuTargets(keys, items_->displayOrder());
    const std::vector<std::shared_ptr<MediaEntity>> records = menuRecords(keys);
    if (!records.empty()) {
        const auto& first = records.front();
        MediaMenuHooks hooks;
        hooks.toggleQuickLook = [] { QuickLookCoordinator::toggle(); };
        hooks.openFile = [](const std::filesystem::path& file) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        };
        QPointer<ProjectWindowState> w(window_);
        hooks.revealFile = [w, first, project = project_](const std::filesystem::path&) {
            if (w) w->revealInFileManager(first->relativePath(), project);
        };
        hooks.chooseApplication = [this](const std::filesystem::path& file) {
            ApplicationChooser::present({file}, this, {});
        };
        const auto content = MediaGridContextMenuContent::make(first, fileURL(first->id()), MediaMenuSurface::table,
                                                               *window_, hooks, records);
        return makeMediaMenu(content, area, parent);
    }
    QMenu* menu = nullptr;
    if (targets.folderPath) {
        menu = makeFolderMenu(folderActions(*targets.folderPath, true), area, parent);
        QAction* open = new QAction(QStringLiteral("Open"), menu);
        const std::string path = *targets.folderPath;
        QPointer<MediaTableView> self(this);
        connect(open, &QAction::triggered, menu, [self, path] {
            if (self) self->openRows({LibraryRow::Key::folder(path)});
        });
        QAction* before = menu->actions().isEmpty() ? nullptr : menu->actions().front();
        menu->insertAction(before, open);
        menu->insertSeparator(before);
    } else {
        const std::string shown = window_->effectiveSubfolder().value_or(std::string());
        menu = makeFolderMenu(folderActions(shown, !shown.empty()), area, parent);
    }
    return menu;
}

FolderMenuActions MediaTableView::folderActions(const std::string& path, bool allowsTrash) {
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

void MediaTableView::importIntoFolder(const std::optional<std::string>& folder) {
    if (importPanel_) importPanel_(folder && !folder->empty() ? folder : std::nullopt);
}

void MediaTableView::revealFolder(const std::string& path) {
    if (!window_ || !project_) return;
    QPointer<ProjectWindowState> w(window_);
    const std::string name = project_->name();
    window_->revealInFileManager(path, project_).then(this, [w, name](std::optional<bool> shown) {
        if (w && !shown) w->setActiveAlert(AppAlert{AppAlert::FolderAccessFailed{name}});
    });
}

void MediaTableView::requestTrashFolder(const std::string& path) {
    if (!window_ || !project_) return;
    window_->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashFolder{project_->id(), path}});
}

}  // namespace vardel
