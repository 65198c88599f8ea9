#include "Vardel/generation/views/activity_widgets.h"

#include "Vardel/components/symbol_icons.h"
#include "Vardel/generation/views/activity_look.h"

#include <QPainter>
#include <QPainterPath>

namespace vardel {

ThumbnailFrame::ThumbnailFrame(int size, int cornerRadius, QWidget* parent) : QWidget(parent), radius_(cornerRadius) {
    setFixedSize(size, size);
}

void ThumbnailFrame::setImage(std::optional<QImage> image) {
    if (!image && !image_) return;
    image_ = std::move(image);
    if (image_ && image_->isNull()) image_.reset();
    update();
}

void ThumbnailFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.setClipPath(clip);
    painter.fillRect(rect(), activity_look::quaternaryFill(palette()));
    if (image_) {
        // Scaled to fill: the shorter side fits, the longer one is cut at both ends.
        const QSizeF source = image_->size();
        const qreal scale = std::max(width() / source.width(), height() / source.height());
        const QSizeF drawn = source * scale;
        painter.drawImage(QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn), *image_);
        return;
    }
    const int side = std::max(12, width() / 2);
    const QPixmap photo =
        SymbolIcons::pixmap("photo", side, activity_look::tertiaryText(palette()), devicePixelRatioF());
    painter.drawPixmap((width() - side) / 2, (height() - side) / 2, photo);
}

ActivityBar::ActivityBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Progress"));
    timer_.setInterval(40);
    connect(&timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 100;
        update();
    });
}

void ActivityBar::setFraction(std::optional<double> fraction) {
    if (fraction == fraction_) return;
    fraction_ = fraction;
    setAccessibleDescription(fraction_ ? QString::number(qRound(*fraction_ * 100)) + QLatin1Char('%') : QString());
    updateTimer();
    update();
}

void ActivityBar::updateTimer() {
    if (!fraction_ && isVisible()) timer_.start();
    else timer_.stop();
}

void ActivityBar::showEvent(QShowEvent*) { updateTimer(); }
void ActivityBar::hideEvent(QHideEvent*) { timer_.stop(); }

void ActivityBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    activity_look::paintActivityBar(painter, QRectF(rect()), palette(), fraction_, phase_);
}

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setAccessibleName(tr("In progress"));
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void BusyIndicator::showEvent(QShowEvent*) { timer_.start(); }
void BusyIndicator::hideEvent(QHideEvent*) { timer_.stop(); }

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    QPen track(activity_look::quaternaryFill(palette()), 2.0);
    painter.setPen(track);
    painter.drawEllipse(ring);
    QPen arc(activity_look::secondaryText(palette()), 2.0, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    painter.drawArc(ring, -angle_ * 16, 100 * 16);
}

}  // namespace vardel

#include "moc_activity_widgets.cpp"
