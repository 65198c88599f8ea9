#pragma once

// The item model of the library table: the subfolder rows of the browser model first, then the
// shown folder's media in display order, in six columns. Rows are keys only, made on demand from
// the browser model (nothing is copied per row); the texts of a media row come from the record,
// read once when the table's band takes the row in (cells()), or resolved when asked outside it.
// A folder row shows its name and its item count; a record that is gone shows empty cells.

#include "Vardel/browser/media_table_cells.h"
#include "Vardel/browser/media_table_columns.h"
#include "Vardel/browser/media_table_rows.h"
#include "Vardel/browser/views/browser_item_rows.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/window/project_window_state.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QPointer>

#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

namespace vardel {

class MediaEntity;
class MediaGridViewModel;

// What the table paints of a media row, read when the row enters the band or its record changes.
struct MediaTableRowData {
    TileRecord record;
    MediaTableCells cells;
    bool operator==(const MediaTableRowData& other) const {
        return record.id == other.record.id && record.contentKey == other.record.contentKey &&
               record.live == other.record.live && record.kind == other.record.kind && cells == other.cells;
    }
    // zone: the system's, taken once for a band of rows.
    static MediaTableRowData from(const MediaEntity& media, const QTimeZone& zone = QTimeZone::systemTimeZone());
};

class MediaTableItemModel : public QAbstractTableModel, public BrowserItemRows {
    Q_OBJECT
public:
    enum Role {
        IsFolderRole = Qt::UserRole + 1,
        KeyRole,         // QVariant of the row's LibraryRow::Key
        DropTargetRole,  // bool: a drag hovers this folder row
    };

    MediaTableItemModel(MediaGridViewModel& model, ProjectWindowState& window, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    LibraryRow row(int r) const;
    std::optional<int> rowOf(const LibraryRow::Key& key) const;
    std::shared_ptr<MediaEntity> media(int row) const;
    // The shown folder's media in display order.
    const std::vector<QUuid>& displayOrder() const;

    // The band's data of a media row, when the table holds it.
    void setCachedData(const QUuid& id, std::optional<MediaTableRowData> data);
    const MediaTableRowData* cachedData(int row) const;
    // The row's texts: the band's, else read now; none for a record that is gone.
    std::optional<MediaTableCells> cells(int row) const;

    const std::optional<std::string>& dropTargetPath() const { return dropTargetPath_; }
    void setDropTargetPath(const std::optional<std::string>& path);

Q_SIGNALS:
    // The rows were replaced by a new result.
    void rebuilt();

private:
    void rebuild();
    QString text(int row, MediaTableColumn column, bool accessible) const;

    std::unordered_map<std::string, int> folderRows_;
    QHash<QUuid, MediaTableRowData> cached_;
    std::optional<std::string> dropTargetPath_;
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::LibraryRow::Key)
