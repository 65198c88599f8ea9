/*
 * Presents the browser's folders and media as a flat table, folders first, and produces the text
 * of each cell. A change of the grid's view model triggers a full reset, after which rebuilt tells
 * the view to restore its selection and band. Cell texts come from a cache that the view fills for
 * the rows near the screen, and rows outside it are worked out from their record on demand. The
 * cache is keyed by media id rather than by row and is not emptied by a reset, so the view has to
 * remove the entries it added.
 */
#include "Vardel/browser/views/media_table_item_model.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/media_tile_texts.h"
#include "Vardel/support/color_label.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/app_menus.h"
#include "Vardel/window/project_window_state.h"

namespace vardel {

MediaTableRowData MediaTableRowData::from(const MediaEntity& media, const QTimeZone& zone) {
    return MediaTableRowData{TileRecord::from(media), MediaTableCells::from(media, QLocale(), zone)};
}

MediaTableItemModel::MediaTableItemModel(MediaGridViewModel& model, ProjectWindowState& window, QObject* parent)
    : QAbstractTableModel(parent), BrowserItemRows(model, window) {
    connect(&model_, &MediaGridViewModel::changed, this, &MediaTableItemModel::rebuild);
    rebuild();
}

// Rows and the folder index change together between the begin and end of the reset, so no view
// sees one without the other.
void MediaTableItemModel::rebuild() {
    beginResetModel();
    takeRows();
    folderRows_.clear();
    // A folder's position in folders_ is also its table row, as folders come before media. That
    // makes the map from path to row a plain index, and if a path occurred twice the first row
    // would be kept.
    for (std::size_t i = 0; i < folders_.size(); ++i) folderRows_.emplace(folders_[i].path, static_cast<int>(i));
    endResetModel();
    // Sent after the reset has ended, because listeners select rows and read records by their new
    // numbers at once.
    Q_EMIT rebuilt();
}

int MediaTableItemModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a view is asking for a cell's children, and a table's cells have none.
    return parent.isValid() ? 0 : rowTotal();
}

int MediaTableItemModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(mediaTableColumns().size());
}

const std::vector<QUuid>& MediaTableItemModel::displayOrder() const { return model_.shownOrder(); }

LibraryRow MediaTableItemModel::row(int r) const {
    if (isFolder(r)) return LibraryRow{LibraryRow::Key::folder(folder(r).path), folder(r), std::nullopt};
    const QUuid id = mediaID(r);
    return LibraryRow{LibraryRow::Key::media(id), std::nullopt, id};
}

// Gives nothing for a key that is not shown, such as a selected record that a filter leaves out,
// so callers have to check.
std::optional<int> MediaTableItemModel::rowOf(const LibraryRow::Key& key) const {
    if (key.isFolder()) {
        const auto it = folderRows_.find(key.path());
        if (it == folderRows_.end()) return std::nullopt;
        return it->second;
    }
    return mediaRow(key.mediaID());
}

std::shared_ptr<MediaEntity> MediaTableItemModel::media(int row) const {
    const QUuid id = mediaID(row);
    return id.isNull() ? nullptr : model_.media(id);
}

// Passing no data removes the entry. Either way, pointers from cachedData must not be used
// afterwards, since changing the hash can move its entries.
void MediaTableItemModel::setCachedData(const QUuid& id, std::optional<MediaTableRowData> data) {
    if (data) cached_.insert(id, std::move(*data));
    else cached_.remove(id);
}

const MediaTableRowData* MediaTableItemModel::cachedData(int row) const {
    const QUuid id = mediaID(row);
    if (id.isNull()) return nullptr;
    const auto it = cached_.constFind(id);
    return it == cached_.cend() ? nullptr : &it.value();
}

std::optional<MediaTableCells> MediaTableItemModel::cells(int row) const {
    if (const MediaTableRowData* d = cachedData(row)) {
        // The record was deleted while its row was still shown. The cached texts are still there
        // but are withheld, so the row reads as empty.
        if (!d->record.live) return std::nullopt;
        return d->cells;
    }
    auto m = media(row);
    if (!m) return std::nullopt;
    return MediaTableCells::from(*m);
}

QString MediaTableItemModel::text(int r, MediaTableColumn column, bool accessible) const {
    if (isFolder(r)) {
        const MediaGroup& g = folder(r);
        if (column == MediaTableColumn::name) return QString::fromStdString(g.name);
        // A folder has no file size, so this column shows how many media it holds. Its other
        // columns, apart from the name, are blank.
        if (column == MediaTableColumn::size) return itemCountText(static_cast<long long>(g.mediaIDs.size()));
        return {};
    }
    const auto c = cells(r);
    if (!c) return {};
    switch (column) {
    case MediaTableColumn::name: return c->fileName;
    case MediaTableColumn::dimensions: return c->dimensions;
    case MediaTableColumn::dateModified: return c->dateModified;
    case MediaTableColumn::size: return c->size;
    // The stars are drawn for the eye, while assistive tools get a separate text for the same
    // rating.
    case MediaTableColumn::rating: return accessible ? c->ratingAccessibility : c->stars;
    case MediaTableColumn::label:
        if (!c->colorLabel) return {};
        return colorLabelTitle(*colorLabelFromRaw(*c->colorLabel));
    }
    return {};
}

QVariant MediaTableItemModel::data(const QModelIndex& index, int role) const {
    // An index kept from before a reset can point past the present rows, so both bounds are
    // checked before the row is used.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const int r = index.row();
    const auto column = static_cast<MediaTableColumn>(index.column());
    switch (role) {
    case Qt::DisplayRole: return text(r, column, false);
    case Qt::AccessibleTextRole: return text(r, column, true);
    case Qt::ToolTipRole:
        if (column == MediaTableColumn::name) return text(r, column, false);
        return {};
    case IsFolderRole: return isFolder(r);
    case KeyRole: return QVariant::fromValue(row(r).id);
    // With no drop target the optional is empty and equals no path, so every folder answers false.
    case DropTargetRole: return isFolder(r) && dropTargetPath_ == folder(r).path;
    default: return {};
    }
}

QVariant MediaTableItemModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    const auto& info = mediaTableColumns()[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole) return info.title;
    if (role == Qt::InitialSortOrderRole) return static_cast<int>(Qt::AscendingOrder);
    return {};
}

Qt::ItemFlags MediaTableItemModel::flags(const QModelIndex& index) const {
    // The empty space around the rows has no valid index, and allowing drops there lets files be
    // dropped into the shown folder.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (isFolder(index.row())) f |= Qt::ItemIsDropEnabled;
    else f |= Qt::ItemIsDragEnabled;
    return f;
}

void MediaTableItemModel::setDropTargetPath(const std::optional<std::string>& path) {
    // Called for each mouse move of a drag, so it returns early while the pointer stays over the
    // same folder.
    if (path == dropTargetPath_) return;
    const auto before = std::exchange(dropTargetPath_, path);
    // The folder left and the folder entered both need repainting. Going from one to another
    // announces two cells, and going from none to one announces a single cell.
    for (const auto& p : {before, dropTargetPath_}) {
        if (!p) continue;
        const auto it = folderRows_.find(*p);
        // The earlier target may have disappeared in a rebuild during the drag, and then it has no
        // row to repaint.
        if (it == folderRows_.end()) continue;
        const QModelIndex i = index(it->second, static_cast<int>(MediaTableColumn::name));
        Q_EMIT dataChanged(i, i, {DropTargetRole});
    }
}

}  // namespace vardel

#include "moc_media_table_item_model.cpp"
