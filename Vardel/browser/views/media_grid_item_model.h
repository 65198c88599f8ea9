#pragma once

// The item model of the media grid: the subfolder tiles of the grid model first, then the base
// folder's media in display order. Rows are ids and paths only; records are resolved by the view
// for the rows near the screen. The flags a tile shows (selected, new, context menu open, drop
// target) come from the window; when one changes, only the rows whose flag flipped are announced.

#include "Vardel/window/project_window_state.h"
#include "Vardel/browser/media_grid_groups.h"
#include "Vardel/browser/views/browser_item_rows.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <optional>
#include <string>
#include <vector>

namespace vardel {

class MediaEntity;
class MediaGridViewModel;

class MediaGridItemModel : public QAbstractListModel, public BrowserItemRows {
    Q_OBJECT
public:
    enum Role {
        IsFolderRole = Qt::UserRole + 1,
        IDRole,           // QUuid of a media row
        PathRole,         // QString: a folder row's path
        SelectedRole,     // bool
        ContextMenuRole,  // bool: its menu is open
        NewRole,          // bool
        DropTargetRole,   // bool
        CountRole,        // int: a folder row's item count
    };

    MediaGridItemModel(MediaGridViewModel& model, ProjectWindowState& window, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    std::optional<int> row(const QUuid& mediaID) const;
    std::optional<int> folderRow(const std::string& path) const;
    std::shared_ptr<MediaEntity> media(int row) const;

    const std::optional<QUuid>& contextMenuMediaID() const { return contextMenuMediaID_; }
    void setContextMenuMediaID(const std::optional<QUuid>& id);
    const std::optional<std::string>& contextMenuFolderPath() const { return contextMenuFolderPath_; }
    void setContextMenuFolderPath(const std::optional<std::string>& path);
    const std::optional<std::string>& dropTargetPath() const { return dropTargetPath_; }
    void setDropTargetPath(const std::optional<std::string>& path);

    // Announcements of flipped flags since the model was made (for tests of the view's updates).
    int flagAnnouncements() const { return flagAnnouncements_; }

Q_SIGNALS:
    // The rows were replaced by a new result.
    void rebuilt();

private:
    void rebuild();
    void selectionChanged();
    void badgesChanged();
    void announceMedia(const QSet<QUuid>& ids, int role);
    void announceFolder(const std::optional<std::string>& path, int role);

    QSet<QUuid> selected_;
    QSet<QUuid> newIDs_;
    std::optional<std::string> selectedFolder_;
    std::optional<QUuid> contextMenuMediaID_;
    std::optional<std::string> contextMenuFolderPath_;
    std::optional<std::string> dropTargetPath_;
    int flagAnnouncements_ = 0;
};

}  // namespace vardel
