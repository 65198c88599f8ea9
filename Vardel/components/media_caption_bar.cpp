#include "Vardel/components/media_caption_bar.h"

#include "Vardel/components/appearance.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace vardel {

namespace {

QFont titleFont() { return textFont(TextStyle::callout, QFont::Medium); }
qreal symbolSide() { return QFontMetricsF(textFont(TextStyle::body)).height(); }

}  // namespace

qreal MediaCaptionBar::contentWidth() const {
    qreal width = symbolSide() + kSpacing + QFontMetricsF(titleFont()).horizontalAdvance(title);
    if (trailingSize.width() > 0) width += kSpacing + trailingSize.width();
    return width;
}

QSizeF MediaCaptionBar::size(qreal availableWidth) const {
    const qreal rowHeight = std::max({symbolSide(), QFontMetricsF(titleFont()).height(), trailingSize.height()});
    switch (style) {
    case Style::inlineRow: return QSizeF(availableWidth, kInlineHeight);
    case Style::glassFillingWidth: return QSizeF(availableWidth, rowHeight + 2 * kGlassPadding);
    case Style::glass: break;
    }
    return QSizeF(std::min(availableWidth, contentWidth() + 2 * kGlassPadding), rowHeight + 2 * kGlassPadding);
}

qreal MediaCaptionBar::titleSpace(qreal availableWidth) const {
    const qreal padding = style == Style::inlineRow ? 4 : kGlassPadding;
    qreal space = size(availableWidth).width() - 2 * padding - symbolSide() - kSpacing;
    if (trailingSize.width() > 0) space -= kSpacing + trailingSize.width();
    return std::max<qreal>(0, space);
}

QString MediaCaptionBar::shownTitle(qreal availableWidth) const {
    // One line, cut in the middle; the symbol and the trailing part keep their size.
    return QFontMetricsF(titleFont()).elidedText(title, Qt::ElideMiddle, titleSpace(availableWidth));
}

void MediaCaptionBar::paint(QPainter& painter, const QRectF& bounds, const QPalette& palette,
                            bool reduceTransparency) const {
    const QSizeF barSize = size(bounds.width());
    const QRectF bar(bounds.topLeft(), barSize);
    if (bar.isEmpty()) return;
    const bool glass = style != Style::inlineRow;
    // The glass bar is dark in every look: its texts take their colours on a dark background.
    const Appearance look = glass ? Appearance::dark : appearanceOf(palette);
    const SystemColors& colors = systemColors(look);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (glass) {
        paintGlassOverlay(painter, bar, std::nullopt, reduceTransparency);
        painter.setClipPath(glassOverlayPath(bar), Qt::IntersectClip);
    }
    const qreal padding = glass ? kGlassPadding : 4;
    const QRectF row = bar.adjusted(padding, glass ? padding : 0, -padding, glass ? -padding : 0);
    const qreal side = symbolSide();
    SymbolIcons::paint(painter, QRectF(row.left(), row.center().y() - side / 2, side, side), symbol, iconTint);
    const QFont font = titleFont();
    painter.setFont(font);
    painter.setPen(isEmphasized ? colors.label : colors.secondaryLabel);
    const QString shown = shownTitle(bounds.width());
    const qreal titleLeft = row.left() + side + kSpacing;
    const qreal titleWidth = QFontMetricsF(font).horizontalAdvance(shown);
    painter.drawText(QRectF(titleLeft, row.top(), titleWidth + 1, row.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    if (paintTrailing && trailingSize.width() > 0) {
        // Right after the title in a fitted glass bar; at the trailing edge otherwise.
        const qreal x = style == Style::glass ? titleLeft + titleWidth + kSpacing : row.right() - trailingSize.width();
        paintTrailing(painter, QRectF(x, row.center().y() - trailingSize.height() / 2, trailingSize.width(),
                                      trailingSize.height()));
    }
    painter.restore();
}

MediaCaptionBarView::MediaCaptionBarView(MediaCaptionBar bar, QWidget* parent) : QWidget(parent), bar_(std::move(bar)) {
    setSizePolicy(bar_.style == MediaCaptionBar::Style::glass ? QSizePolicy::Maximum : QSizePolicy::Expanding,
                  QSizePolicy::Fixed);
    setAccessibleName(bar_.title);
}

void MediaCaptionBarView::setBar(MediaCaptionBar bar) {
    bar_ = std::move(bar);
    setAccessibleName(bar_.title);
    updateGeometry();
    update();
}

QSize MediaCaptionBarView::sizeHint() const {
    return bar_.size(bar_.style == MediaCaptionBar::Style::glass ? 100000 : 200).toSize();
}

QSize MediaCaptionBarView::minimumSizeHint() const { return QSize(40, sizeHint().height()); }

void MediaCaptionBarView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    bar_.paint(p, QRectF(rect()), palette(), accessibilityPreferences().reduceTransparency());
}

}  // namespace vardel

#include "moc_media_caption_bar.cpp"
