#pragma once

// The widget that shows a player's frames: it owns a video sink, keeps the latest frame as an
// image and paints it fitted into its rectangle (letterboxed, keeping the proportions). Frames
// without pixels are ignored; until the first frame it paints its background only. The sink is
// made when it is first asked for: making one starts Qt's media backend (FFmpeg and its codec
// libraries), which a window that never plays anything should not wait for.

#include <QImage>
#include <QWidget>

class QVideoFrame;
class QVideoSink;

namespace vardel {

class VideoSurface : public QWidget {
    Q_OBJECT
public:
    explicit VideoSurface(QWidget* parent = nullptr);

    QVideoSink* sink();
    bool hasSink() const { return sink_ != nullptr; }
    const QImage& currentFrame() const { return frame_; }
    int framesShown() const { return frames_; }
    // Forgets the shown frame (a new item comes).
    void clear();

    // The rectangle a frame of this size takes in a box, centred and fitted.
    static QRectF fittedRect(const QSizeF& frame, const QRectF& box);

Q_SIGNALS:
    void frameShown();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takeFrame(const QVideoFrame& frame);

    QVideoSink* sink_ = nullptr;
    QImage frame_;
    int frames_ = 0;
};

}  // namespace vardel
