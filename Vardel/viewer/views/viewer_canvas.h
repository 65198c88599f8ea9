#pragma once

// The picture layers of the full-size viewer: the outgoing picture of a crossfade behind, the
// picture (or the current frame of an animation) in front. Fit mode unzoomed lays the picture out
// centred and fitted; otherwise at its zoomed size, centred while smaller than the area and
// scrollable (wheel, drag) while larger. Ctrl+wheel and pinch gestures ask for zoom changes;
// without a picture it shows the empty state. A still picture drawn smaller than it was decoded is
// scaled once to its exact size on screen, off the GUI thread, so that each paint (sixty a second
// during a crossfade) only copies pixels; until then it is scaled as it is painted.

#include "Vardel/support/toolbar_item_id.h"

#include <QImage>
#include <QPointF>
#include <optional>
#include <QWidget>

#include <utility>
#include <vector>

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
        // The picture is an animation's frame, replaced many times a second: never scaled ahead.
        bool animated = false;
    };
    // One picture as a paint draws it, back to front.
    struct Layer {
        QImage image;
        QRectF rect;
        double opacity = 0;
        bool still = true;
        friend bool operator==(const Layer& a, const Layer& b) {
            return a.image.cacheKey() == b.image.cacheKey() && a.rect == b.rect && a.opacity == b.opacity;
        }
    };
    // With withHiddenPicture also the picture that has yet to fade in from opacity 0.
    std::vector<Layer> layers(bool withHiddenPicture = false) const;
    // A copy of the layer's picture at its size on screen, once one has been made.
    const QImage* screenCopy(const Layer& layer) const;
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
    // The layer's size in device pixels when a copy at that size is worth making, else empty.
    QSize screenCopySize(const Layer& layer) const;
    void requestScreenCopies(const std::vector<Layer>& drawn);
    // Drops the copies of pictures that none of these layers shows.
    void dropScreenCopiesBut(const std::vector<Layer>& kept);

    struct ScreenCopy {
        qint64 source = 0;
        QImage image;
    };

    Content content_;
    QPointF offset_;  // of the content's centre from the area's centre
    double fade_ = 1.0;
    QVariantAnimation* fadeAnimation_;
    std::optional<QPoint> dragStart_;
    QPointF dragOffset_;
    bool dragged_ = false;
    double pinch_ = 1.0;
    std::vector<ScreenCopy> screenCopies_;
    std::vector<std::pair<qint64, QSize>> pendingCopies_;
};

}  // namespace vardel
