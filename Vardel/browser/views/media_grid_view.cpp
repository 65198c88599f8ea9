#include "Vardel/browser/views/media_grid_view.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/media_grid_tile_delegate.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/browser/views/tile_size_bar.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/project_window_state.h"

#include <QMenu>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

static_assert(static_cast<int>(MediaGridView::Content::grid) == static_cast<int>(MediaBrowserView::Page::content) &&
              static_cast<int>(MediaGridView::Content::emptyFolder) ==
                  static_cast<int>(MediaBrowserView::Page::emptyFolder));

MediaGridView::MediaGridView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent,
                             MediaGridViewModel* model)
    : MediaGridView(window, serviceTileSource(container), parent, model) {}

MediaGridView::MediaGridView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                             QWidget* parent, MediaGridViewModel* model, ThumbnailImageCache* imageCache)
    : MediaBrowserView(window, std::move(thumbnails), parent) {
    beginConstruction(model, imageCache);
    // The grid is laid out for any width it gets, down to a single point wide.
    stack().setSizeConstraint(QLayout::SetNoConstraint);
    items_ = new MediaGridItemModel(*model_, window, this);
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
    grid_->setMenuBuilder([this](const QModelIndex& index, QWidget* parent) { return menuFor(index, parent); });
    grid_->setCommandsBuilder([this](const QModelIndex& index) { return commandsFor(index); });
    seenFocusRequest_ = window.browserFocusRequest();
    finishConstruction(gridPage_);
}

MediaGridView::~MediaGridView() {
    // The grid lets go of its band before the tiles go.
    delete grid_;
    grid_ = nullptr;
    delete items_;
    items_ = nullptr;
}

void MediaGridView::setUndoStack(QUndoStack* stack) {
    MediaBrowserView::setUndoStack(stack);
    grid_->setUndoStack(stack);
}

void MediaGridView::projectFolderOpened(const std::filesystem::path& folder) { grid_->setProjectFolder(folder); }

void MediaGridView::refresh() {
    if (!window_) return;
    ProjectWindowState& window = *window_;
    const MediaGridViewModel& m = *model_;

    dropStaleFolderSelection([this](const std::string& path) { return items_->folderRow(path).has_value(); });
    content_ = static_cast<Content>(showPageForState(!m.groups().empty()));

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
    if (window.browserFocusRequest() != seenFocusRequest_) {
        seenFocusRequest_ = window.browserFocusRequest();
        if (content_ == Content::grid && isVisible()) grid_->setFocus(Qt::OtherFocusReason);
    }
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

void MediaGridView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeSizeBar();
}

void MediaGridView::placeSizeBar() {
    if (!gridPage_) return;
    sizeBar_->move(12, gridPage_->height() - 12 - sizeBar_->height());
}

// MARK: folder commands

FolderMenuActions MediaGridView::folderActions(const MediaGroup& group) { return folderActions(group.path, true); }

FolderMenuActions MediaGridView::backgroundMenuActions() {
    // Never the project folder itself goes to the trash.
    const std::string current = window_ ? window_->effectiveSubfolder().value_or(std::string()) : std::string();
    return folderActions(current, !current.empty());
}

// MARK: menus

QMenu* MediaGridView::menuFor(const QModelIndex& index, QWidget* parent) {
    if (!window_) return nullptr;
    ContextMenuArea& area = grid_->menus();
    if (!index.isValid()) return makeFolderMenu(backgroundMenuActions(), area, parent);
    if (items_->isFolder(index.row())) return makeFolderMenu(folderActions(items_->folder(index.row())), area, parent);
    const auto content = mediaMenuContent(index.row());
    return content ? makeMediaMenu(*content, area, parent) : nullptr;
}

std::optional<MediaGridContextMenuContent> MediaGridView::mediaMenuContent(int row) {
    if (!window_) return std::nullopt;
    auto media = items_->media(row);
    if (!media) return std::nullopt;
    const auto url = grid_->fileURL(media->id());
    MediaMenuHooks hooks = mediaFileHooks(*window_, media, project_, this);
    hooks.toggleQuickLook = [] { QuickLookCoordinator::toggle(); };
    return MediaGridContextMenuContent::make(media, url, MediaMenuSurface::grid, *window_, hooks);
}

std::vector<MediaGridContextMenuCommand> MediaGridView::commandsFor(const QModelIndex& index) {
    std::vector<MediaGridContextMenuCommand> out;
    if (!window_ || !index.isValid()) return out;
    if (items_->isFolder(index.row())) {
        for (auto& entry : FolderMenuItems::enabledEntries(folderActions(items_->folder(index.row()))))
            out.push_back({entry.title, std::move(entry.run)});
        return out;
    }
    if (const auto content = mediaMenuContent(index.row())) out = content->commands();
    return out;
}

}  // namespace vardel

#include "moc_media_grid_view.cpp"
