#include "Vardel/components/video_surface.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

namespace vardel {

VideoSurface::VideoSurface(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QVideoSink* VideoSurface::sink() {
    if (!sink_) {
        sink_ = new QVideoSink(this);
        connect(sink_, &QVideoSink::videoFrameChanged, this, &VideoSurface::takeFrame);
    }
    return sink_;
}

void VideoSurface::clear() {
    frame_ = QImage();
    update();
}

void VideoSurface::takeFrame(const QVideoFrame& frame) {
    if (!frame.isValid() || frame.size().isEmpty()) return;
    QImage image = frame.toImage();
    if (image.isNull() || image.size().isEmpty()) return;
    frame_ = std::move(image);
    ++frames_;
    update();
    Q_EMIT frameShown();
}

QRectF VideoSurface::fittedRect(const QSizeF& frame, const QRectF& box) {
    if (frame.isEmpty() || box.isEmpty()) return {};
    const QSizeF fitted = frame.scaled(box.size(), Qt::KeepAspectRatio);
    return QRectF(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2, fitted.width(),
                  fitted.height());
}

void VideoSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (frame_.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(fittedRect(QSizeF(frame_.size()), QRectF(rect())), frame_);
}

}  // namespace vardel

#include "moc_video_surface.cpp"
