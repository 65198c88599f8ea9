#pragma once

// Paints the library table's cells from the band's row data: the Name column with the record's
// thumbnail (28 points, rounded) and its file name shortened in the middle, or a folder symbol
// ("folder.badge.plus" while a drag hovers the row) and the folder's name; the other columns as one
// line of secondary text; the Label column as the label's dot and name. Selected rows are drawn in
// the accent while the table has the keyboard focus and in the quiet unemphasised colour while it
// does not. Nothing is read from the library while painting, and a text already shown is not
// shaped again.

#include "Vardel/browser/views/cell_text_cache.h"

#include <QStyledItemDelegate>

namespace vardel {

class MediaTableItemModel;
class ThumbnailTiles;

class MediaTableDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 36;
    static constexpr int kThumbnail = 28;

    MediaTableDelegate(MediaTableItemModel& items, ThumbnailTiles& tiles, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    MediaTableItemModel& items_;
    ThumbnailTiles& tiles_;
    // The media rows' texts, shortened and laid out once per text and cell width.
    mutable CellTextCache texts_;
};

}  // namespace vardel
