#pragma once

// The item model of the filmstrip: the list model's rows in order, with the flags a tile shows
// (selected, select mode, context menu open); a selection change announces only the rows whose
// flag flipped.

#include "Vardel/window/project_window_state.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <optional>

namespace vardel {

class MediaListViewModel;

class MediaListItemModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IDRole = Qt::UserRole + 1, SelectedRole, SelectModeRole, ContextMenuRole };

    MediaListItemModel(MediaListViewModel& model, ProjectWindowState& window, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    MediaListViewModel& listModel() const { return model_; }
    ProjectWindowState* window() const { return window_; }
    QUuid mediaID(int row) const;
    void setContextMenuMediaID(const std::optional<QUuid>& id);
    const std::optional<QUuid>& contextMenuMediaID() const { return contextMenuMediaID_; }

Q_SIGNALS:
    void rebuilt();

private:
    void rebuild();
    void selectionChanged();
    void announce(const QUuid& id, int role);

    MediaListViewModel& model_;
    QPointer<ProjectWindowState> window_;
    int count_ = 0;
    int seenResult_ = -1;
    QSet<QUuid> selected_;
    bool selectMode_ = false;
    std::optional<QUuid> contextMenuMediaID_;
};

}  // namespace vardel
