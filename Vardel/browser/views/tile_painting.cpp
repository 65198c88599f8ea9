/*
 * Draws small fixed-size decorations with a caller's QPainter and computes the sizes a caller
 * needs to place them. Each size function uses the constants or caption font of its matching paint
 * function, so the two must change together or the reserved space and the drawing drift apart. The
 * functions keep no state between calls. Those that change pen, brush, font or render hints do so
 * between save and restore.
 */
#include "Vardel/browser/views/tile_painting.h"

#include "Vardel/browser/media_tile_texts.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace vardel {

namespace {
// Star side, gap between stars and dot diameter, shared by the measuring and the painting of the
// rating row.
constexpr qreal kStar = 11;
constexpr qreal kStarGap = 1;
constexpr qreal kDot = 10;

// The font both for measuring and for drawing the badge texts; a different font in one of them
// would make the text overflow or sit loosely in its capsule.
QFont captionFont() {
    QFont f;
    f.setPixelSize(11);
    f.setWeight(QFont::DemiBold);
    return f;
}
}  // namespace

// Three stars and a label give 3 * 11 + 2 * 1 = 35, then 4 + 10 for the dot, 49 in all. The 4 is
// added only when stars precede the dot. The height is that of a star even for a lone dot, and
// with neither stars nor label the size is 0 by 0.
QSizeF ratingBadgesSize(int rating, const std::optional<ColorLabel>& label) {
    qreal w = 0;
    if (rating > 0) w += rating * kStar + (rating - 1) * kStarGap;
    if (label) w += (w > 0 ? 4 : 0) + kDot;
    return {w, w > 0 ? kStar : 0};
}

// Starts at the left edge of rect and centres on its height; the width of rect is not consulted,
// so nothing is clipped or shrunk to fit.
void paintRatingBadges(QPainter& painter, const QRectF& rect, int rating, const std::optional<ColorLabel>& label) {
    qreal x = rect.left();
    const qreal y = rect.center().y();
    const QColor star(255, 204, 0);
    for (int i = 0; i < rating; ++i) {
        SymbolIcons::paint(painter, QRectF(x, y - kStar / 2, kStar, kStar), "star.fill", star);
        x += kStar + kStarGap;
    }
    if (label) {
        // The loop has already added a gap of 1 after the last star, so only 3 more are needed to
        // reach the 4 that ratingBadgesSize counts: after three stars x is 36, the dot starts at
        // 39 and ends at 49.
        if (rating > 0) x += 4 - kStarGap;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(255, 255, 255, 200), 1));
        painter.setBrush(colorLabelColor(*label));
        painter.drawEllipse(QRectF(x, y - kDot / 2, kDot, kDot));
        painter.restore();
    }
}

QSizeF newBadgeSize() {
    const QFontMetricsF fm(captionFont());
    // The text is drawn centred, so the extra 16 and 4 become 8 points on each side and 2 above
    // and below.
    return {fm.horizontalAdvance(QStringLiteral("New")) + 16, fm.height() + 4};
}

QSizeF upscaleBadgeSize(double factor) {
    const QFontMetricsF fm(captionFont());
    return {fm.horizontalAdvance(upscaleFactorText(factor)) + 16, fm.height() + 4};
}

void fillOpaqueRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color) {
    // Also keeps the clamp below valid, since a negative width or height would put its upper bound
    // under its lower one.
    if (rect.isEmpty()) return;
    // A radius beyond half the shorter side would make the rectangles below negative: 30 on a 90
    // by 40 rect becomes 20.
    const qreal r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    painter.save();
    // Antialiased edges at fractional positions would each blend only partly where the rectangles
    // meet and leave faint seams.
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (r <= 0) {
        painter.fillRect(rect, color);
        painter.restore();
        return;
    }
    // A full-height centre and two side strips shortened by r at both ends leave just the four
    // corner squares open. For 250.5 by 61.25 with radius 12, the centre is 226.5 wide and the
    // strips are 37.25 high.
    painter.fillRect(QRectF(rect.left() + r, rect.top(), rect.width() - 2 * r, rect.height()), color);
    painter.fillRect(QRectF(rect.left(), rect.top() + r, r, rect.height() - 2 * r), color);
    painter.fillRect(QRectF(rect.right() - r, rect.top() + r, r, rect.height() - 2 * r), color);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Whole discs overlap the rectangles already filled. That changes nothing for an opaque
    // colour, while a translucent one would be blended twice there.
    const QSizeF d(2 * r, 2 * r);
    painter.drawEllipse(QRectF(rect.topLeft(), d));
    painter.drawEllipse(QRectF(QPointF(rect.right() - 2 * r, rect.top()), d));
    painter.drawEllipse(QRectF(QPointF(rect.left(), rect.bottom() - 2 * r), d));
    painter.drawEllipse(QRectF(QPointF(rect.right() - 2 * r, rect.bottom() - 2 * r), d));
    painter.restore();
}

QRectF paintNewBadge(QPainter& painter, QPointF origin, const QPalette& palette) {
    const QFont font = captionFont();
    const QString text = QStringLiteral("New");
    const QRectF r(origin, newBadgeSize());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.color(QPalette::Highlight));
    painter.drawPath(capsulePath(r));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(r, Qt::AlignCenter, text);
    painter.restore();
    return r;
}

QRectF paintUpscaleBadge(QPainter& painter, QPointF topRight, double factor, bool reduceTransparency) {
    const QFont font = captionFont();
    const QString text = upscaleFactorText(factor);
    const QSizeF size = upscaleBadgeSize(factor);
    // The capsule grows leftwards from the given corner, so a longer factor text leaves the right
    // edge in place.
    const QRectF r(QPointF(topRight.x() - size.width(), topRight.y()), size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(reduceTransparency ? QColor(41, 41, 41) : QColor(20, 20, 20, 170));
    painter.drawPath(capsulePath(r));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(r, Qt::AlignCenter, text);
    painter.restore();
    return r;
}

void paintCountBadge(QPainter& painter, const QRectF& rect, int count) {
    // A single item gets no badge, nor does a zero or negative count.
    if (count < 2) return;
    const QRectF circle(rect.right() - 8 - 28, rect.top() + 8, 28, 28);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 153));
    painter.drawEllipse(circle);
    QFont f;
    f.setPixelSize(15);
    f.setBold(true);
    painter.setFont(f);
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter, QString::number(count));
    painter.restore();
}

int dragImageSide(double tileSize) {
    constexpr double largest = 120;
    constexpr double smallest = 64;
    // Eight points less than the tile, within the limits: 100 gives 92, 200 gives 120, and 60
    // gives 64, which is larger than the tile itself. The cast drops any fraction.
    return static_cast<int>(std::clamp(tileSize - 8, smallest, largest));
}

// A hot spot outside the image puts the image beside the pointer: 12 points down and right.
QPoint dragImageHotSpot() { return QPoint(-12, -12); }

}  // namespace vardel
