/*
 * Turns the result of the grid model into list rows and tells the views which tile flags changed.
 * A new result resets the whole model through rebuild, while a flag change goes out as dataChanged
 * for single rows and one role. For the selection and the badges the class keeps the set it saw
 * last, so that a signal handler can compare it with the window's current set. The open-menu and
 * drop-target marks come in through the setters instead. Marks are held by id or path, not by row,
 * so a rebuild that moves the rows leaves them valid.
 */
#include "Vardel/browser/views/media_grid_item_model.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/media_tile_texts.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/window/new_media_badges.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

MediaGridItemModel::MediaGridItemModel(MediaGridViewModel& model, ProjectWindowState& window, QObject* parent)
    : QAbstractListModel(parent), BrowserItemRows(model, window) {
    connect(&model_, &MediaGridViewModel::changed, this, &MediaGridItemModel::rebuild);
    connect(&window.selection(), &SelectionModel::shownChange, this, &MediaGridItemModel::selectionChanged);
    connect(&window.newBadges(), &NewMediaBadges::shownChange, this, &MediaGridItemModel::badgesChanged);
    // The folder-tile selection is a plain field of the window.
    connect(&window, &ProjectWindowState::changed, this, [this] {
        // Other fields of the window raise the same signal, so an unchanged path ends here. data()
        // reads the selected folder straight from the window; selectedFolder_ only remembers which
        // tile has to lose the look. Going from folder A to B announces both rows, going from none
        // to B just the row of B.
        if (!window_ || window_->selectedFolderPath() == selectedFolder_) return;
        const auto before = std::exchange(selectedFolder_, window_->selectedFolderPath());
        announceFolder(before, SelectedRole);
        announceFolder(selectedFolder_, SelectedRole);
    });
    // Without these starting copies the first signal would count each selected or new tile as
    // flipped.
    selected_ = window.selection().selectedMediaIDs();
    newIDs_ = window.newBadges().mediaIDs();
    selectedFolder_ = window.selectedFolderPath();
    rebuild();
}

void MediaGridItemModel::rebuild() {
    beginResetModel();
    takeRows();
    endResetModel();
    // Sent after the reset has ended, so that a listener already reads the new rows.
    Q_EMIT rebuilt();
}

int MediaGridItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rowTotal();
}

std::optional<int> MediaGridItemModel::row(const QUuid& id) const { return mediaRow(id); }

std::optional<int> MediaGridItemModel::folderRow(const std::string& path) const {
    // Folder tiles come first in the list, so the position in folders_ is also the row.
    for (std::size_t i = 0; i < folders_.size(); ++i)
        if (folders_[i].path == path) return static_cast<int>(i);
    return std::nullopt;
}

std::shared_ptr<MediaEntity> MediaGridItemModel::media(int row) const {
    const QUuid id = mediaID(row);
    return id.isNull() ? nullptr : model_.media(id);
}

QVariant MediaGridItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int r = index.row();
    if (isFolder(r)) {
        const MediaGroup& g = folder(r);
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return QString::fromStdString(g.name);
        case Qt::AccessibleDescriptionRole: return itemCountText(static_cast<long long>(g.mediaIDs.size()));
        case IsFolderRole: return true;
        case PathRole: return QString::fromStdString(g.path);
        case SelectedRole: return window_ && window_->selectedFolderPath() == g.path;
        case ContextMenuRole: return contextMenuFolderPath_ == g.path;
        case DropTargetRole: return dropTargetPath_ == g.path;
        case CountRole: return static_cast<int>(g.mediaIDs.size());
        default: return {};
        }
    }
    const QUuid id = mediaID(r);
    switch (role) {
    case IsFolderRole: return false;
    case IDRole: return id;
    // Answered from the copy the last announcement was based on, so that views and announcements
    // agree.
    case SelectedRole: return selected_.contains(id);
    case ContextMenuRole: return contextMenuMediaID_ == id;
    case NewRole: return newIDs_.contains(id);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case Qt::AccessibleDescriptionRole: {
        // Resolved on demand: asked for the few rows an assistive tool reads.
        auto m = model_.media(id);
        // A record that can no longer be resolved reads as an empty text for all three roles.
        if (!m) return QString();
        if (role == Qt::DisplayRole) return QString::fromStdString(m->fileName());
        if (role == Qt::AccessibleTextRole) return mediaAccessibilityLabel(*m);
        return tileAccessibilityValue(newIDs_.contains(id), upscaleAccessibilityValue(*m));
    }
    default: return {};
    }
}

Qt::ItemFlags MediaGridItemModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Folders take drops and media can be dragged. Neither is selectable for Qt, since the
    // selection lives in the window and shows through SelectedRole.
    if (isFolder(index.row())) return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
}

void MediaGridItemModel::announceMedia(const QSet<QUuid>& ids, int role) {
    for (const QUuid& id : ids) {
        // Ids without a row in the current result are skipped, and the counter goes up per
        // announced row, not per call.
        if (auto r = row(id)) {
            ++flagAnnouncements_;
            const QModelIndex i = index(*r);
            Q_EMIT dataChanged(i, i, {role});
        }
    }
}

void MediaGridItemModel::announceFolder(const std::optional<std::string>& path, int role) {
    if (!path) return;
    if (auto r = folderRow(*path)) {
        ++flagAnnouncements_;
        const QModelIndex i = index(*r);
        Q_EMIT dataChanged(i, i, {role});
    }
}

void MediaGridItemModel::selectionChanged() {
    if (!window_) return;
    const QSet<QUuid>& now = window_->selection().selectedMediaIDs();
    // Collects what is in exactly one of the two sets: from {A, B} to {B, C} the ids C and A flip
    // and B stays quiet. The copy must be replaced after both differences are taken and before
    // announcing, because a view may ask data() at once.
    QSet<QUuid> flipped = now - selected_;
    flipped.unite(selected_ - now);
    selected_ = now;
    announceMedia(flipped, SelectedRole);
}

void MediaGridItemModel::badgesChanged() {
    if (!window_) return;
    const QSet<QUuid>& now = window_->newBadges().mediaIDs();
    QSet<QUuid> flipped = now - newIDs_;
    flipped.unite(newIDs_ - now);
    newIDs_ = now;
    announceMedia(flipped, NewRole);
}

void MediaGridItemModel::setContextMenuMediaID(const std::optional<QUuid>& id) {
    if (id == contextMenuMediaID_) return;
    QSet<QUuid> flipped;
    if (contextMenuMediaID_) flipped.insert(*contextMenuMediaID_);
    if (id) flipped.insert(*id);
    // Stored before announcing, so both the tile that loses the mark and the one that gains it
    // read the new state.
    contextMenuMediaID_ = id;
    announceMedia(flipped, ContextMenuRole);
}

void MediaGridItemModel::setContextMenuFolderPath(const std::optional<std::string>& path) {
    if (path == contextMenuFolderPath_) return;
    const auto before = std::exchange(contextMenuFolderPath_, path);
    announceFolder(before, ContextMenuRole);
    announceFolder(path, ContextMenuRole);
}

void MediaGridItemModel::setDropTargetPath(const std::optional<std::string>& path) {
    // Repeated calls for the same folder during a drag stop here and cause no repaint.
    if (path == dropTargetPath_) return;
    const auto before = std::exchange(dropTargetPath_, path);
    announceFolder(before, DropTargetRole);
    announceFolder(path, DropTargetRole);
}

}  // namespace vardel

#include "moc_media_grid_item_model.cpp"
