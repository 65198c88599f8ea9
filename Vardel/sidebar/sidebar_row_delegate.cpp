#include "Vardel/sidebar/sidebar_row_delegate.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/sidebar/sidebar_item_model.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vardel {

namespace {

using Kind = SidebarItemModel::Kind;
using Role = SidebarItemModel::Role;

constexpr int rowHeight = 26;
constexpr int headerHeight = 28;
constexpr int symbolSize = 16;

Kind kindOf(const QModelIndex& index) { return Kind(index.data(Role::KindRole).toInt()); }
bool isHeader(Kind kind) { return kind == Kind::libraryHeader || kind == Kind::locationHeader; }

QRect textRect(const QStyleOptionViewItem& option) {
    return option.rect.adjusted(6 + symbolSize + 6, 0, -8, 0);
}

}  // namespace

QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return {option.rect.width(), isHeader(kindOf(index)) ? headerHeight : rowHeight};
}

void SidebarRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Kind kind = kindOf(index);
    const auto& colors = systemColors(option.palette);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (isHeader(kind)) {
        QFont font = textFont(TextStyle::subheadline, QFont::DemiBold, option.font);
        painter->setFont(font);
        painter->setPen(colors.secondaryLabel);
        const QRect r = option.rect.adjusted(4, 6, -8, 0);
        painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
        painter->restore();
        return;
    }
    // The view hides the selection from the style; the delegate asks its selection model.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const bool selected = (option.state & QStyle::State_Selected) ||
                          (view && view->selectionModel() && view->selectionModel()->isSelected(index));
    const bool dropTarget = index.data(Role::DropTargetRole).toBool();
    const QRectF rowRect = QRectF(option.rect).adjusted(1, 1, -2, -1);
    if (selected) {
        QPainterPath path;
        path.addRoundedRect(rowRect, 6, 6);
        const bool active = view && view->hasFocus();
        painter->fillPath(path, active ? colors.accent : colors.unemphasizedSelectedContentBackground);
    }
    if (dropTarget) {
        QColor accent = colors.accent;
        QPainterPath path;
        if (kind == Kind::collection) {
            accent.setAlphaF(0.25);
            path.addRect(QRectF(option.rect));
        } else {
            accent.setAlphaF(0.2);
            path.addRoundedRect(rowRect, 8, 8);
        }
        painter->fillPath(path, accent);
    }
    const bool emphasised = selected && view && view->hasFocus();
    const bool broken = index.data(Role::BrokenRole).toBool();
    QColor text = emphasised ? option.palette.color(QPalette::HighlightedText) : colors.label;
    QColor secondary = emphasised ? option.palette.color(QPalette::HighlightedText) : colors.secondaryLabel;
    QColor symbol = emphasised ? text : (broken ? colors.orange : colors.accent);

    const QRect symbolRect(option.rect.left() + 6, option.rect.center().y() - symbolSize / 2 + 1, symbolSize, symbolSize);
    SymbolIcons::paint(*painter, symbolRect, index.data(Role::SymbolRole).toString().toStdString(), symbol);

    QRect area = textRect(option);
    const QFont body = option.font;
    QFont digits = body;
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("DejaVu Sans Mono"));
    digits.setPointSizeF(body.pointSizeF() * 0.92);
    const QFontMetrics bodyMetrics(body);
    const QFontMetrics digitMetrics(digits);

    // The trailing part: a running operation's verb and spinner, else the count.
    const QVariant verb = index.data(Role::BusyVerbRole);
    int trailing = 0;
    if (verb.isValid()) {
        const int spinner = 12;
        const QRectF spin(area.right() - spinner, area.center().y() - spinner / 2.0 + 1, spinner, spinner);
        QPen pen(secondary, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter->setPen(pen);
        painter->drawArc(spin, (phase_ * 30) * 16, 270 * 16);
        trailing = spinner + 4;
        const QString words = verb.toString();
        if (!words.isEmpty()) {
            QFont small = textFont(TextStyle::footnote, QFont::Normal, body);
            painter->setFont(small);
            painter->setPen(secondary);
            const int w = QFontMetrics(small).horizontalAdvance(words);
            painter->drawText(QRect(area.right() - trailing - w, area.top(), w, area.height()),
                              Qt::AlignRight | Qt::AlignVCenter, words);
            trailing += w + 4;
        }
    } else {
        const QString count = index.data(Role::CountTextRole).toString();
        if (!count.isEmpty()) {
            painter->setFont(digits);
            painter->setPen(secondary);
            const int w = digitMetrics.horizontalAdvance(count);
            painter->drawText(QRect(area.right() - w, area.top(), w, area.height()), Qt::AlignRight | Qt::AlignVCenter,
                              count);
            trailing = w + 8;
        }
    }
    area.setRight(area.right() - trailing);
    QFont nameFont = body;
    if (kind == Kind::project) nameFont.setWeight(QFont::DemiBold);
    painter->setFont(nameFont);
    painter->setPen(broken && !emphasised ? colors.orange : text);
    const QString name = index.data(Qt::DisplayRole).toString();
    if (broken) {
        const QString note = QStringLiteral("Folder not found");
        QFont small = textFont(TextStyle::subheadline, QFont::Normal, body);
        const int noteWidth = QFontMetrics(small).horizontalAdvance(note);
        const int nameWidth = std::min(QFontMetrics(nameFont).horizontalAdvance(name), std::max(0, area.width() - noteWidth - 6));
        painter->drawText(QRect(area.left(), area.top(), nameWidth, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, nameWidth));
        painter->setFont(small);
        painter->drawText(QRect(area.left() + nameWidth + 6, area.top(), area.width() - nameWidth - 6, area.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(small).elidedText(note, Qt::ElideRight, area.width() - nameWidth - 6));
    } else {
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, area.width()));
    }
    (void)bodyMetrics;
    painter->restore();
}

QWidget* SidebarRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("folderNameEditor"));
    editor->setAccessibleName(QStringLiteral("Folder name"));
    editor->setFrame(true);
    return editor;
}

void SidebarRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* line = static_cast<QLineEdit*>(editor);
    line->setText(index.data(Qt::EditRole).toString());
    line->selectAll();
}

void SidebarRowDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    model->setData(index, static_cast<QLineEdit*>(editor)->text(), Qt::EditRole);
}

void SidebarRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                              const QModelIndex&) const {
    QRect r = textRect(option);
    r.setRight(option.rect.right() - 4);
    editor->setGeometry(r.adjusted(-3, 2, 0, -2));
}

}  // namespace vardel
