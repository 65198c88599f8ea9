#include "Vardel/browser/views/media_list_item_model.h"

#include "Vardel/browser/media_list_view_model.h"
#include "Vardel/browser/media_tile_texts.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

MediaListItemModel::MediaListItemModel(MediaListViewModel& model, ProjectWindowState& window, QObject* parent)
    : QAbstractListModel(parent), model_(model), window_(&window) {
    connect(&model_, &MediaListViewModel::changed, this, [this] {
        if (model_.resultSerial() != seenResult_) rebuild();
        selectionChanged();
    });
    connect(&window, &ProjectWindowState::changed, this, [this] {
        if (!window_ || window_->isListSelectMode() == selectMode_) return;
        selectMode_ = window_->isListSelectMode();
        if (count_ > 0) Q_EMIT dataChanged(index(0), index(count_ - 1), {SelectModeRole});
    });
    selected_ = window.selection().selectedMediaIDs();
    selectMode_ = window.isListSelectMode();
    rebuild();
}

void MediaListItemModel::rebuild() {
    beginResetModel();
    count_ = static_cast<int>(model_.order().size());
    seenResult_ = model_.resultSerial();
    endResetModel();
    Q_EMIT rebuilt();
}

int MediaListItemModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

QUuid MediaListItemModel::mediaID(int row) const {
    if (row < 0 || row >= count_ || row >= static_cast<int>(model_.order().size())) return {};
    return model_.order()[static_cast<std::size_t>(row)];
}

QVariant MediaListItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const QUuid id = mediaID(index.row());
    switch (role) {
    case IDRole: return id;
    case SelectedRole: return selected_.contains(id);
    case SelectModeRole: return window_ && window_->isListSelectMode();
    case ContextMenuRole: return contextMenuMediaID_ == id;
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
    case Qt::AccessibleDescriptionRole: {
        auto m = model_.media(id);
        if (!m) return QString();
        if (role == Qt::AccessibleTextRole) return mediaAccessibilityLabel(*m);
        if (role == Qt::AccessibleDescriptionRole) return upscaleAccessibilityValue(*m).value_or(QString());
        return QString::fromStdString(m->fileName());
    }
    default: return {};
    }
}

Qt::ItemFlags MediaListItemModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsDragEnabled : Qt::NoItemFlags;
}

void MediaListItemModel::announce(const QUuid& id, int role) {
    if (auto p = model_.position(id)) {
        const QModelIndex i = index(*p);
        Q_EMIT dataChanged(i, i, {role});
    }
}

void MediaListItemModel::selectionChanged() {
    if (!window_) return;
    const QSet<QUuid>& now = window_->selection().selectedMediaIDs();
    QSet<QUuid> flipped = now - selected_;
    flipped.unite(selected_ - now);
    selected_ = now;
    for (const QUuid& id : flipped) announce(id, SelectedRole);
}

void MediaListItemModel::setContextMenuMediaID(const std::optional<QUuid>& id) {
    if (id == contextMenuMediaID_) return;
    const auto before = std::exchange(contextMenuMediaID_, id);
    if (before) announce(*before, ContextMenuRole);
    if (id) announce(*id, ContextMenuRole);
}

}  // namespace vardel

#include "moc_media_list_item_model.cpp"
