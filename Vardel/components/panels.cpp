#include "Vardel/components/panels.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/bounded_layouts.h"
#include "Vardel/components/component_accessibility.h"
#include "Vardel/components/popover.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

namespace vardel {

QColor panelBadgeFill(PanelBadgeTint tint, const QPalette& palette) {
    // Dark text sits on the attention badge: in high contrast its orange is a light one.
    if (tint == PanelBadgeTint::attention && appearanceOf(palette) == Appearance::highContrast)
        return QColor(0xF5, 0xA6, 0x23);
    static constexpr SymbolTint fills[] = {SymbolTint::accent, SymbolTint::gray, SymbolTint::orange, SymbolTint::red};
    return symbolTintColor(fills[static_cast<int>(tint)], palette);
}

QColor panelBadgeText(PanelBadgeTint tint) {
    return tint == PanelBadgeTint::attention ? QColor(0, 0, 0, 217) : QColor(Qt::white);
}

// MARK: badge

PanelCountBadge::PanelCountBadge(int count, PanelBadgeTint tint, QWidget* parent)
    : QAbstractButton(parent), count_(count), tint_(tint) {
    setFont(textFont(TextStyle::caption, QFont::Bold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    setText(QLocale().toString(count_));
}

void PanelCountBadge::set(int count, PanelBadgeTint tint) {
    count_ = count;
    tint_ = tint;
    setText(QLocale().toString(count_));
    updateGeometry();
    update();
}

QSize PanelCountBadge::sizeHint() const {
    const QFontMetrics fm(font());
    const int padding = count_ >= 10 ? 8 : 0;
    return QSize(std::max(kMinimumSide, fm.horizontalAdvance(text()) + 2 * padding), std::max(kMinimumSide, fm.height()));
}

void PanelCountBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSize hint = sizeHint();
    const QRectF box((width() - hint.width()) / 2.0, (height() - hint.height()) / 2.0, hint.width(), hint.height());
    QColor fill = panelBadgeFill(tint_, palette());
    if (isDown()) fill = fill.darker(115);
    p.fillPath(capsulePath(box), fill);
    if (hasFocus()) strokeInside(p, box, box.height() / 2, palette().color(QPalette::Window), 1.5);
    p.setFont(font());
    p.setPen(panelBadgeText(tint_));
    p.drawText(box, Qt::AlignCenter, text());
}

// MARK: header

PanelHeader::PanelHeader(QString title, int count, PanelBadgeTint tint, QWidget* parent)
    : QWidget(parent), titleText_(std::move(title)) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(16, 0, 16, 0);
    title_ = new QLabel(titleText_);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(textFont(TextStyle::headline));
    badge_ = new PanelCountBadge(count, tint);
    row_->addWidget(title_);
    row_->addWidget(badge_);
    row_->addStretch(1);
    connect(badge_, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
    refreshBadge();
}

Popover* PanelHeader::popover() const { return popover_.data(); }

void PanelHeader::setCount(int count, PanelBadgeTint tint) {
    badge_->set(count, tint);
    refreshBadge();
}

void PanelHeader::setBadgeAction(std::function<void()> action, std::optional<QString> help) {
    action_ = std::move(action);
    help_ = std::move(help);
    refreshBadge();
}

void PanelHeader::setBadgePopover(std::function<QWidget*()> makeContent) { makePopover_ = std::move(makeContent); }

bool PanelHeader::isPopoverPresented() const { return presented_ && popover_ && popover_->isVisible(); }

void PanelHeader::setPopoverPresented(bool presented) {
    presented_ = presented;
    if (!presented) {
        if (popover_) popover_->close();
        return;
    }
    // Without a popover the badge never opens one.
    if (!makePopover_ || !badge_->isVisible()) return;
    if (!popover_) {
        popover_ = new Popover(badge_);
        popover_->setContent(makePopover_());
        connect(popover_, &Popover::closed, this, [this] {
            if (!presented_) return;
            presented_ = false;
            Q_EMIT popoverDismissed();
        });
    }
    popover_->present();
}

void PanelHeader::addTrailing(QWidget* widget) { row_->addWidget(widget); }

void PanelHeader::refreshBadge() {
    const int count = badge_->count();
    badge_->setVisible(count >= 1);
    const bool isButton = static_cast<bool>(action_);
    badge_->setEnabled(true);
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents, !isButton);
    badge_->setFocusPolicy(isButton ? Qt::TabFocus : Qt::NoFocus);
    badge_->setCursor(isButton ? Qt::PointingHandCursor : Qt::ArrowCursor);
    badge_->setToolTip(isButton ? help_.value_or(QString()) : QString());
    badge_->setAccessibleName(help_ ? *help_ : tr("%1 count").arg(titleText_));
    badge_->setProperty(kAccessibleValueProperty, QLocale().toString(count));
}

// MARK: card

PanelCard::PanelCard(QWidget* content, QWidget* footer, QWidget* parent)
    : QWidget(parent), content_(content), footer_(footer) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(content_, 1, Qt::Alignment());
    if (footer_) {
        divider_ = new HairlineDivider;
        column->addWidget(divider_);
        auto* padded = new QWidget;
        auto* padding = new QVBoxLayout(padded);
        padding->setContentsMargins(16, 16, 16, 16);
        padding->addWidget(widthBounded(footer_));
        column->addWidget(padded);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// MARK: scroll content

PanelScrollContent::PanelScrollContent(int spacing, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setAutoFillBackground(false);
    column_ = new QVBoxLayout(inner);
    column_->setContentsMargins(16, 2, 16, 16);
    column_->setSpacing(spacing);
    column_->setAlignment(Qt::AlignTop);
    // The column is as wide as the viewport, never wider: its own width counts for nothing, so a
    // wide row is cut off at the viewport's edge.
    inner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWidget(inner);
}

void PanelScrollContent::addRow(QWidget* row) { column_->addWidget(row); }

}  // namespace vardel

#include "moc_panels.cpp"
