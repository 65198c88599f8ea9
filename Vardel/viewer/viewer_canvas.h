#pragma once

// The picture layers of the full-size viewer: the outgoing picture of a crossfade behind, the
// picture (or the current frame of an animation) in front. Fit mode unzoomed lays the picture out
// centred and fitted; otherwise at its zoomed size, centred while smaller than the area and
// scrollable (wheel, drag) while larger. Ctrl+wheel and pinch gestures ask for zoom changes;
// without a picture it shows the empty state.

#include "Vardel/library/toolbar_item_id.h"

#include <QImage>
#include <QPointF>
#include <optional>
#include <QWidget>

class QVariantAnimation;

namespace vardel {

class ViewerCanvas : public QWidget {
    Q_OBJECT
public:
    explicit ViewerCanvas(QWidget* parent = nullptr);

    struct Content {
        QImage picture;
        QImage previous;
        double contentOpacity = 0;
        double previousOpacity = 0;
        MediaScalingMode mode = MediaScalingMode::fit;
        double zoom = 1.0;
        bool showsEmptyState = false;
    };
    void setContent(Content content);
    const Content& content() const { return content_; }
    // Fades the front layer in over the back one (at once when not animated).
    void startCrossfade(bool animated);
    // Puts the scroll position back to the centre (a new item).
    void recentre();

    // Where the picture is drawn, in widget coordinates.
    QRectF pictureRect() const;
    QPointF scrollOffset() const { return offset_; }
    bool isScrollable() const;
    void scrollBy(QPointF delta);

Q_SIGNALS:
    void clicked();
    // Ctrl+wheel: one zoom step in or out.
    void zoomStepRequested(bool zoomIn);
    // A pinch in progress (its scale so far) and its end.
    void pinchChanged(double scale);
    void pinchEnded();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QSizeF contentSize() const;
    void clampOffset();

    Content content_;
    QPointF offset_;  // of the content's centre from the area's centre
    double fade_ = 1.0;
    QVariantAnimation* fadeAnimation_;
    std::optional<QPoint> dragStart_;
    QPointF dragOffset_;
    bool dragged_ = false;
    double pinch_ = 1.0;
};

}  // namespace vardel
