#include "Vardel/generation/views/upscale_placeholder_tile.h"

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

void UpscalePlaceholderTile::paint(QPainter& p, const QRectF& r, const QPalette& palette,
                                   const UpscalePlaceholder& placeholder, int angle, const SourcePainter& source) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(r, cornerRadius, cornerRadius);
    p.setClipPath(clip, Qt::IntersectClip);
    p.fillRect(r, SharedColors::subtleFill(palette));
    if (source) {
        p.setOpacity(sourceOpacity);
        source(p, r);
    }
    p.restore();
    paintProgressRing(p, r, palette, placeholder.progress, angle);
}

UpscalePlaceholderTile::SourcePainter UpscalePlaceholderTile::imageSource(const QImage& image) {
    if (image.isNull()) return {};
    return [image](QPainter& p, const QRectF& r) {
        const QSizeF scaled = QSizeF(image.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(r.center().x() - scaled.width() / 2, r.center().y() - scaled.height() / 2, scaled.width(),
                            scaled.height());
        p.drawImage(target, image);
    };
}

void UpscalePlaceholderTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()), palette(), placeholder_, angle_, imageSource(thumbnail_));
}

}  // namespace vardel

#include "moc_upscale_placeholder_tile.cpp"
