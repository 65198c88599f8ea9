#include "Vardel/upscale/views/upscale_placeholder_tile.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"

#include <QPainter>
#include <QPainterPath>

namespace vardel {

UpscalePlaceholderTile::UpscalePlaceholderTile(UpscalePlaceholder placeholder, QImage thumbnail, QWidget* parent)
    : QWidget(parent), thumbnail_(std::move(thumbnail)) {
    setFixedSize(side, side);
    spin_.setInterval(50);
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
        const QRect target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height());
        p.setOpacity(0.35);
        p.drawImage(target, thumbnail_);
        p.setOpacity(1.0);
    }
    p.setClipping(false);
    paintProgressRing(p, QRectF(rect()), palette(), placeholder_.progress, angle_);
}

}  // namespace vardel
