#include "Vardel/components/overlay_action_bar.h"

#include "Vardel/components/appearance.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QMenu>
#include <QPainter>
#include <QResizeEvent>

namespace vardel {

namespace {

QFont calloutFont() { return textFont(TextStyle::callout); }
int symbolSide() { return QFontMetrics(calloutFont()).height(); }

}  // namespace

OverlayActionButton::OverlayActionButton(QString title, std::string symbol, QString help, bool round, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), help_(std::move(help)), round_(round) {
    setText(title);
    setFont(calloutFont());
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title);
    setShowsTitle(!round_);
}

void OverlayActionButton::setShowsTitle(bool shows) {
    showsTitle_ = shows && !round_;
    if (!round_) setToolTip(showsTitle_ ? help_ : text());
    updateGeometry();
    update();
}

int OverlayActionButton::widthFor(bool showsTitle) const {
    if (round_) return kHeight;
    int width = 2 * kPadding + symbolSide();
    if (showsTitle && !round_) width += kSpacing + QFontMetrics(font()).horizontalAdvance(text());
    return width;
}

QSize OverlayActionButton::sizeHint() const { return QSize(widthFor(showsTitle_), kHeight); }

void OverlayActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -2);
    paintOverlayControl(p, box, box.height() / 2, palette(), accessibilityPreferences().reduceTransparency());
    const SystemColors& s = systemColors(palette());
    QColor color = s.label;
    if (!isEnabled()) color.setAlphaF(0.4f);
    if (isDown()) {
        QColor press = s.label;
        press.setAlphaF(0.1f);
        p.fillPath(capsulePath(box), press);
    }
    const int side = symbolSide();
    const int contentWidth = widthFor(showsTitle_) - (round_ ? 0 : 2 * kPadding);
    const qreal x = round_ ? (width() - side) / 2.0 : (width() - contentWidth) / 2.0;
    SymbolIcons::paint(p, QRectF(x, (box.height() - side) / 2.0 + box.top(), side, side), round_ ? "ellipsis" : symbol_,
                       color);
    if (showsTitle_) {
        p.setPen(color);
        p.setFont(font());
        p.drawText(QRectF(x + side + kSpacing, box.top(), width(), box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
    }
    if (hasFocus()) strokeInside(p, box, box.height() / 2, s.accent, 1.5);
}

OverlayActionBar::OverlayActionBar(QString label, std::vector<OverlayActionBarItem> items, QMenu* moreMenu,
                                   QWidget* parent)
    : QWidget(parent), items_(std::move(items)), menu_(moreMenu) {
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    for (const OverlayActionBarItem& item : items_) {
        auto* button = new OverlayActionButton(item.title, item.symbol, item.help, false, this);
        const std::function<void()> action = item.action;
        connect(button, &QAbstractButton::clicked, this, [action] {
            if (action) action();
        });
        buttons_.push_back(button);
    }
    if (menu_) {
        more_ = new OverlayActionButton(tr("More"), "ellipsis", QString(), true, this);
        more_->setToolTip(tr("More"));
        more_->setAccessibleName(tr("More Actions"));
        connect(more_, &QAbstractButton::clicked, this, [this] {
            if (menu_) menu_->popup(more_->mapToGlobal(QPoint(0, more_->height())));
        });
    }
    arrange();
}

int OverlayActionBar::rowWidth(bool titles) const {
    int width = 0;
    int count = 0;
    for (const OverlayActionButton* b : buttons_) {
        width += b->widthFor(titles);
        ++count;
    }
    if (more_) {
        width += more_->widthFor(false);
        ++count;
    }
    return width + std::max(0, count - 1) * kSpacing;
}

int OverlayActionBar::fullWidth() const { return rowWidth(true); }
int OverlayActionBar::compactWidth() const { return rowWidth(false); }

QSize OverlayActionBar::sizeHint() const { return QSize(fullWidth(), OverlayActionButton::kHeight); }
QSize OverlayActionBar::minimumSizeHint() const { return QSize(compactWidth(), OverlayActionButton::kHeight); }

void OverlayActionBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void OverlayActionBar::arrange() {
    // The row with titles when it fits the width offered, else the row of symbols.
    showsTitles_ = width() == 0 || fullWidth() <= width();
    int x = 0;
    const int rowWidth = this->rowWidth(showsTitles_);
    if (width() > rowWidth) x = (width() - rowWidth) / 2;
    for (OverlayActionButton* b : buttons_) {
        b->setShowsTitle(showsTitles_);
        const int w = b->widthFor(showsTitles_);
        b->setGeometry(x, 0, w, OverlayActionButton::kHeight);
        x += w + kSpacing;
    }
    if (more_) more_->setGeometry(x, 0, OverlayActionButton::kHeight, OverlayActionButton::kHeight);
}

OverlayBarButton::OverlayBarButton(std::string symbol, QString label, QString shortcut, int size, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), label_(std::move(label)), size_(size) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setToolTip(QStringLiteral("%1 (%2)").arg(label_, shortcut));
    setAccessibleName(label_);
    setText(label_);
}

void OverlayBarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const SystemColors& s = systemColors(palette());
    QColor color = s.label;
    if (!isEnabled()) color.setAlphaF(0.35f);
    else if (isDown()) color.setAlphaF(0.6f);
    const int side = QFontMetrics(textFont(TextStyle::callout, QFont::DemiBold)).height();
    SymbolIcons::paint(p, QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), symbol_, color);
    if (hasFocus()) strokeInside(p, QRectF(rect()), 6, s.accent, 1.5);
}

}  // namespace vardel

#include "moc_overlay_action_bar.cpp"
