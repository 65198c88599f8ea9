#include "Vardel/browser/views/media_table_delegate.h"

#include "Vardel/browser/media_table_columns.h"
#include "Vardel/browser/views/media_table_item_model.h"
#include "Vardel/browser/views/tile_painting.h"
#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/support/color_label.h"
#include "Vardel/app/app_menus.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

namespace vardel {

namespace {
// The cells' text starts where the header's titles do.
constexpr int kPadding = 4;
constexpr int kGap = 8;
constexpr qreal kDot = 10;
}  // namespace

MediaTableDelegate::MediaTableDelegate(MediaTableItemModel& items, ThumbnailTiles& tiles, QObject* parent)
    : QStyledItemDelegate(parent), items_(items), tiles_(tiles) {}

QSize MediaTableDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto column = static_cast<MediaTableColumn>(index.column());
    return {columnInfo(column).idealWidth, kRowHeight};
}

void MediaTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // The selection is drawn in the accent while the keyboard is on the table, and quietly, with the
    // rows' own text colours, while it is elsewhere: the table shows whether it has the focus.
    const bool emphasised = selected && (!widget || widget->hasFocus());
    if (selected && !emphasised)
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            opt.palette.setColor(group, QPalette::Highlight,
                                 systemColors(option.palette).unemphasizedSelectedContentBackground);
    // The row's background and selection as the style draws them.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    const QPalette& palette = option.palette;
    const QColor primary = palette.color(emphasised ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = emphasised ? primary : SharedColors::supportingCopy(palette);
    const int row = index.row();
    const auto column = static_cast<MediaTableColumn>(index.column());
    // The thumbnails keep a little more room from the table's edge.
    const int lead = column == MediaTableColumn::name ? kPadding + 4 : kPadding;
    const QRect cell = option.rect.adjusted(lead, 0, -kPadding, 0);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setFont(option.font);
    if (items_.isFolder(row)) {
        if (column == MediaTableColumn::name) {
            const bool target = index.data(MediaTableItemModel::DropTargetRole).toBool();
            const QRectF symbol(cell.left(), cell.center().y() - kThumbnail / 2.0 + 0.5, kThumbnail, kThumbnail);
            const QColor accent = emphasised ? primary : palette.color(QPalette::Highlight);
            SymbolIcons::paint(*painter, symbol.adjusted(3, 3, -3, -3), target ? "folder.badge.plus" : "folder",
                               accent);
            const QRect text = cell.adjusted(kThumbnail + kGap, 0, 0, 0);
            painter->setPen(primary);
            painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                              option.fontMetrics.elidedText(QString::fromStdString(items_.folder(row).name),
                                                            Qt::ElideMiddle, text.width()));
        } else if (column == MediaTableColumn::size) {
            painter->setPen(secondary);
            painter->drawText(cell, Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
        }
        painter->restore();
        return;
    }

    const MediaTableRowData* data = items_.cachedData(row);
    std::optional<MediaTableCells> cells;
    if (data) {
        if (data->record.live) cells = data->cells;
    } else {
        cells = items_.cells(row);
    }
    if (!cells) {
        painter->restore();
        return;
    }
    switch (column) {
    case MediaTableColumn::name: {
        const QRectF thumb(cell.left(), cell.center().y() - kThumbnail / 2.0 + 0.5, kThumbnail, kThumbnail);
        if (data) {
            tiles_.paint(*painter, thumb, data->record, palette, true, 6);
        } else {
            painter->setPen(Qt::NoPen);
            painter->setBrush(SharedColors::subtleFill(palette));
            painter->drawRoundedRect(thumb, 6, 6);
        }
        const QRect text = cell.adjusted(kThumbnail + kGap, 0, 0, 0);
        painter->setPen(primary);
        texts_.draw(*painter, text, cells->fileName, Qt::ElideMiddle);
        break;
    }
    case MediaTableColumn::label: {
        if (!cells->colorLabel) break;
        const ColorLabel label = *colorLabelFromRaw(*cells->colorLabel);
        const QRectF dot(cell.left(), cell.center().y() - kDot / 2 + 0.5, kDot, kDot);
        painter->setPen(QPen(emphasised ? primary : QColor(0, 0, 0, 40), 1));
        painter->setBrush(colorLabelColor(label));
        painter->drawEllipse(dot);
        const QRect text = cell.adjusted(static_cast<int>(kDot) + 6, 0, 0, 0);
        painter->setPen(secondary);
        texts_.draw(*painter, text, colorLabelTitle(label), Qt::ElideRight);
        break;
    }
    default: {
        QString text;
        if (column == MediaTableColumn::dimensions) text = cells->dimensions;
        else if (column == MediaTableColumn::dateModified) text = cells->dateModified;
        else if (column == MediaTableColumn::size) text = cells->size;
        else if (column == MediaTableColumn::rating) text = cells->stars;
        painter->setPen(secondary);
        texts_.draw(*painter, cell, text, Qt::ElideRight);
        break;
    }
    }
    painter->restore();
}

}  // namespace vardel

#include "moc_media_table_delegate.cpp"
