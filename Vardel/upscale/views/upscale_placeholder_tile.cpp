/*
 * Paints a fixed square tile with a dimmed thumbnail under a ring that shows how far an upscale
 * has come. setPlaceholder() takes each new state and decides whether the timer runs: known
 * progress stops it, unknown progress starts it. The timer only advances the angle and asks for a
 * repaint, and paintEvent() draws from the stored state.
 */
#include "Vardel/upscale/views/upscale_placeholder_tile.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"

#include <QPainter>
#include <QPainterPath>

namespace vardel {

UpscalePlaceholderTile::UpscalePlaceholderTile(UpscalePlaceholder placeholder, QImage thumbnail, QWidget* parent)
    : QWidget(parent), thumbnail_(std::move(thumbnail)) {
    setFixedSize(side, side);
    spin_.setInterval(50);
    // Twelve steps of 30 degrees at 50 ms make one turn in 600 ms; the remainder keeps the angle
    // between 0 and 330.
    connect(&spin_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
    setPlaceholder(std::move(placeholder));
}

void UpscalePlaceholderTile::setPlaceholder(UpscalePlaceholder placeholder) {
    placeholder_ = std::move(placeholder);
    setToolTip(placeholder_.label());
    setAccessibleName(placeholder_.label());
    if (placeholder_.progress) spin_.stop();
    else spin_.start();
    update();
}

void UpscalePlaceholderTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Appearance look = appearanceOf(palette());
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    p.setClipPath(clip);
    p.fillRect(rect(), SharedColors::subtleFill(look));
    if (!thumbnail_.isNull()) {
        // Filled: the picture covers the tile, cropped around its centre.
        const QSize scaled = thumbnail_.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        // In a tile 100 wide, a 200 by 100 picture starts at x = -50, and the clip cuts both
        // sides.
        const QRect target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height());
        p.setOpacity(0.35);
        p.drawImage(target, thumbnail_);
        p.setOpacity(1.0);
    }
    const QRectF ring(width() / 2.0 - 12, height() / 2.0 - 12, 24, 24);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.2);
    p.setPen(QPen(track, 3));
    p.drawEllipse(ring);
    p.setPen(QPen(palette().color(QPalette::Highlight), 3, Qt::SolidLine, Qt::RoundCap));
    // Qt counts sixteenths of a degree anticlockwise from three o'clock. 90 * 16 is therefore the
    // top and a negative span runs clockwise: progress 0.25 gives -1440, a quarter turn.
    if (placeholder_.progress) p.drawArc(ring, 90 * 16, -static_cast<int>(*placeholder_.progress * 360 * 16));
    else p.drawArc(ring, (90 - angle_) * 16, -90 * 16);
}

}  // namespace vardel
