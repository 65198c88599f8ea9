#include "Vardel/components/field_edit_badge.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QMenu>
#include <QPainter>
#include <QTextBoundaryFinder>

namespace vardel {

namespace {

constexpr int kMaxShownCharacters = 80;
constexpr int kHorizontalPadding = 4;
constexpr int kVerticalPadding = 2;
constexpr int kSpacing = 2;

QFont badgeFont() { return textFont(TextStyle::caption2, QFont::DemiBold); }

}  // namespace

QString editMarkDisplayValue(const QString& fileValue) {
    QString shown = fileValue;
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, shown);
    int count = 0;
    qsizetype cut = -1;
    while (graphemes.toNextBoundary() != -1) {
        ++count;
        if (count == kMaxShownCharacters) cut = graphemes.position();
        if (count > kMaxShownCharacters) return shown.left(cut) + QChar(0x2026);
    }
    return shown;
}

FieldEditBadge::FieldEditBadge(QString title, FieldEditMark mark, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), mark_(std::move(mark)) {
    setFocusPolicy(Qt::TabFocus);
    setText(tr("Edited"));
    setToolTip(tr("%1 was edited in Vardel, so scans keep it. Click to revert it to the file's value.").arg(title_));
    setAccessibleName(tr("%1 edited").arg(title_));
    connect(this, &QAbstractButton::clicked, this, &FieldEditBadge::showMenu);
}

void FieldEditBadge::setMark(FieldEditMark mark) { mark_ = std::move(mark); }

void FieldEditBadge::fillMenu(QMenu& menu) const {
    if (mark_.fileValue) {
        const QString line = mark_.fileValue->isEmpty() ? tr("File value: none")
                                                        : tr("File value: %1").arg(editMarkDisplayValue(*mark_.fileValue));
        QAction* value = menu.addAction(line);
        value->setEnabled(false);
        menu.addSeparator();
    }
    QAction* revert = menu.addAction(tr("Revert to File Metadata"));
    const std::function<void()> action = mark_.revert;
    connect(revert, &QAction::triggered, &menu, [action] {
        if (action) action();
    });
}

void FieldEditBadge::showMenu() {
    if (menu_) menu_->deleteLater();
    menu_ = new QMenu(this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    fillMenu(*menu_);
    connect(menu_, &QObject::destroyed, this, [this] { menu_ = nullptr; });
    menu_->popup(mapToGlobal(QPoint(0, height())));
}

QSize FieldEditBadge::sizeHint() const {
    const QFontMetrics fm(badgeFont());
    const int symbol = fm.height() - 2;
    return QSize(kHorizontalPadding * 2 + symbol + kSpacing + fm.horizontalAdvance(text()),
                 kVerticalPadding * 2 + fm.height());
}

void FieldEditBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const SystemColors& s = systemColors(palette());
    QColor fill = s.accent;
    fill.setAlphaF(isDown() ? 0.35f : 0.25f);
    p.fillPath(capsulePath(QRectF(rect())), fill);
    if (hasFocus()) {
        p.setPen(QPen(s.accent, 1.5));
        p.drawPath(capsulePath(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75)));
    }
    const QFont font = badgeFont();
    const QFontMetrics fm(font);
    const int symbol = fm.height() - 2;
    const QSize content(symbol + kSpacing + fm.horizontalAdvance(text()), fm.height());
    const QPoint origin((width() - content.width()) / 2, (height() - content.height()) / 2);
    SymbolIcons::paint(p, QRectF(origin.x(), origin.y() + 1, symbol, symbol), "pencil", s.label);
    p.setFont(font);
    p.setPen(s.label);
    p.drawText(QRect(origin.x() + symbol + kSpacing, origin.y(), content.width() - symbol - kSpacing, fm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace vardel

#include "moc_field_edit_badge.cpp"
