/*
 * Draws a sidebar row from the roles its model supplies, and provides the line edit for renaming.
 * The symbol sits at the left, trailingWidth() reserves room at the right for a count or a running
 * operation, and the name and note share what remains. paint() and shownTexts() measure with the
 * same rectangle, fonts and trailing width, so the texts reported are the texts drawn. The spinner
 * phase is the one piece of state, set from outside before a repaint.
 */
#include "Vardel/sidebar/views/sidebar_row_delegate.h"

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

// The text starts 28 px in (6 before the symbol, 16 for it, 6 after) and ends 8 px before the
// right edge: a row 200 px wide leaves 164 px.
QRect textRect(const QStyleOptionViewItem& option) {
    return option.rect.adjusted(6 + symbolSize + 6, 0, -8, 0);
}

// The digits are slightly smaller than the body: 10 pt becomes 9.2 pt. Measuring and drawing must
// both use this font, or the count would not fit its reserved width.
QFont digitFont(const QFont& body) {
    QFont digits = body;
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("DejaVu Sans Mono"));
    digits.setPointSizeF(body.pointSizeF() * 0.92);
    return digits;
}

// Demi-bold letters are wider, so measuring a project's name in the plain body font would put the
// note in the wrong place.
QFont nameFontOf(Kind kind, const QFont& body) {
    QFont font = body;
    if (kind == Kind::project) font.setWeight(QFont::DemiBold);
    return font;
}

QFont noteFontOf(const QFont& body) { return textFont(TextStyle::subheadline, QFont::Normal, body); }

QString brokenNote() { return QStringLiteral("Folder not found"); }

constexpr int spinnerSize = 12;

// The width the trailing part (the count, or a running operation's spinner and verb) takes at
// the row's right, with its gap.
int trailingWidth(const QModelIndex& index, const QFont& body) {
    const QVariant verb = index.data(Role::BusyVerbRole);
    // Any valid verb value replaces the count, even an empty one, which shows the spinner alone
    // and takes 12 + 4 = 16 px. Words 40 px wide bring it to 60 px.
    if (verb.isValid()) {
        int w = spinnerSize + 4;
        const QString words = verb.toString();
        if (!words.isEmpty())
            w += QFontMetrics(textFont(TextStyle::footnote, QFont::Normal, body)).horizontalAdvance(words) + 4;
        return w;
    }
    const QString count = index.data(Role::CountTextRole).toString();
    return count.isEmpty() ? 0 : QFontMetrics(digitFont(body)).horizontalAdvance(count) + 8;
}

}  // namespace

// For example, with a width of 100, a name 60 px wide and a gap of 6, the note has 34 px. "Folder
// not found" then appears, cut as needed, if "Folder…" measures 34 px or less; otherwise the note
// stays empty.
SidebarRowDelegate::ShownTexts SidebarRowDelegate::fitNameAndNote(const QString& name, const QFont& nameFont,
                                                                  const QString& note, const QFont& noteFont,
                                                                  int width, int gap) {
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics noteMetrics(noteFont);
    ShownTexts shown;
    shown.name = nameMetrics.elidedText(name, Qt::ElideRight, std::max(width, 0));
    // A name that came back changed was elided and has used up the width.
    if (shown.name != name || note.isEmpty()) return shown;
    const int left = width - nameMetrics.horizontalAdvance(name) - gap;
    const QString firstWord = note.section(QLatin1Char(' '), 0, 0);
    // A note of a single word must fit whole; a longer one needs its first word plus the ellipsis.
    const int least = noteMetrics.horizontalAdvance(firstWord == note ? note : firstWord + QChar(0x2026));
    if (left >= least) shown.note = noteMetrics.elidedText(note, Qt::ElideRight, left);
    return shown;
}

SidebarRowDelegate::ShownTexts SidebarRowDelegate::shownTexts(const QStyleOptionViewItem& option,
                                                              const QModelIndex& index) const {
    const Kind kind = kindOf(index);
    const QString name = index.data(Qt::DisplayRole).toString();
    // Headers are painted in their own rectangle without eliding, so the full name is reported.
    if (isHeader(kind)) return {name, {}};
    const QFont nameFont = nameFontOf(kind, option.font);
    const int width = textRect(option).width() - trailingWidth(index, option.font);
    if (index.data(Role::BrokenRole).toBool())
        return fitNameAndNote(name, nameFont, brokenNote(), noteFontOf(option.font), width, noteGap);
    return {QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, std::max(width, 0)), {}};
}

// Headers are 2 px taller than rows, so a view using this delegate must not assume uniform
// heights.
QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return {option.rect.width(), isHeader(kindOf(index)) ? headerHeight : rowHeight};
}

// Paints from back to front: selection, drop highlight, symbol, trailing part, then name and note.
// The painter's state is saved once and must be restored on both ways out, the early one for
// headers included.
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
    // Either source is enough: a view may strip the state flag before it calls the delegate, as
    // SidebarTreeView::drawRow() does.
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
    // The highlight is translucent and drawn over the selection, so a selected row that is also a
    // drop target shows both. Collections fill the whole rectangle; other rows get a rounded one.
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
    // The highlighted text colour goes with the accent fill, which needs focus in the view. A
    // selected row without focus has the quieter fill and keeps the ordinary colours.
    const bool emphasised = selected && view && view->hasFocus();
    const bool broken = index.data(Role::BrokenRole).toBool();
    QColor text = emphasised ? option.palette.color(QPalette::HighlightedText) : colors.label;
    QColor secondary = emphasised ? option.palette.color(QPalette::HighlightedText) : colors.secondaryLabel;
    // On the accent fill the symbol takes the text's colour, so the orange of a broken folder
    // gives way there.
    QColor symbol = emphasised ? text : (broken ? colors.orange : colors.accent);

    const QRect symbolRect(option.rect.left() + 6, option.rect.center().y() - symbolSize / 2 + 1, symbolSize, symbolSize);
    SymbolIcons::paint(*painter, symbolRect, index.data(Role::SymbolRole).toString().toStdString(), symbol);

    QRect area = textRect(option);
    const QFont body = option.font;
    const QFont digits = digitFont(body);

    // The trailing part: a running operation's verb and spinner, else the count.
    const QVariant verb = index.data(Role::BusyVerbRole);
    if (verb.isValid()) {
        const QRectF spin(area.right() - spinnerSize, area.center().y() - spinnerSize / 2.0 + 1, spinnerSize,
                          spinnerSize);
        QPen pen(secondary, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter->setPen(pen);
        // drawArc() counts in sixteenths of a degree. Each phase turns the three-quarter arc by 30
        // degrees, so phase 3 starts at 90 degrees (1440 units) and twelve phases make a full
        // turn.
        painter->drawArc(spin, (phase_ * 30) * 16, 270 * 16);
        const QString words = verb.toString();
        if (!words.isEmpty()) {
            QFont small = textFont(TextStyle::footnote, QFont::Normal, body);
            painter->setFont(small);
            painter->setPen(secondary);
            const int w = QFontMetrics(small).horizontalAdvance(words);
            // The words end 4 px before the spinner, the same gap trailingWidth() counts; change
            // both together.
            painter->drawText(QRect(area.right() - spinnerSize - 4 - w, area.top(), w, area.height()),
                              Qt::AlignRight | Qt::AlignVCenter, words);
        }
    } else {
        const QString count = index.data(Role::CountTextRole).toString();
        if (!count.isEmpty()) {
            painter->setFont(digits);
            painter->setPen(secondary);
            const int w = QFontMetrics(digits).horizontalAdvance(count);
            painter->drawText(QRect(area.right() - w, area.top(), w, area.height()), Qt::AlignRight | Qt::AlignVCenter,
                              count);
        }
    }
    // The area loses what shownTexts() subtracts as well, so the name box and the elided text
    // agree.
    area.setRight(area.right() - trailingWidth(index, body));
    const QFont nameFont = nameFontOf(kind, body);
    painter->setFont(nameFont);
    painter->setPen(broken && !emphasised ? colors.orange : text);
    const ShownTexts shown = shownTexts(option, index);
    const int nameWidth = QFontMetrics(nameFont).horizontalAdvance(shown.name);
    // The box is clamped at both ends: it never passes the area, and a row too narrow for text
    // gives width 0 instead of a negative one.
    painter->drawText(QRect(area.left(), area.top(), std::min(nameWidth + 1, std::max(area.width(), 0)), area.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, shown.name);
    if (!shown.note.isEmpty()) {
        painter->setFont(noteFontOf(body));
        const int left = area.left() + nameWidth + noteGap;
        // QRect::right() is the last pixel inside, hence the + 1: an area from 28 with width 100
        // has right() 127, and 127 + 1 - 28 gives 100 again.
        painter->drawText(QRect(left, area.top(), area.right() + 1 - left, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          shown.note);
    }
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
    // The cast is unchecked and relies on createEditor() making a QLineEdit, as does
    // setModelData().
    auto* line = static_cast<QLineEdit*>(editor);
    // setText() does not emit textEdited, so filling the field is not taken for typing by whoever
    // listens to that signal.
    line->setText(index.data(Qt::EditRole).toString());
    line->selectAll();
}

void SidebarRowDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    model->setData(index, static_cast<QLineEdit*>(editor)->text(), Qt::EditRole);
}

// The field starts 3 px left of the painted name and reaches to 4 px before the row's right edge,
// so it covers the trailing count as well.
void SidebarRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                              const QModelIndex&) const {
    QRect r = textRect(option);
    r.setRight(option.rect.right() - 4);
    editor->setGeometry(r.adjusted(-3, 2, 0, -2));
}

}  // namespace vardel

#include "moc_sidebar_row_delegate.cpp"
