#pragma once

// The image the export sheet previews and, while the recipe lets the user crop, its crop rectangle:
// moved by dragging inside, resized by corner and edge handles (no edge handles while a ratio is
// locked), nudged by the arrow keys (10 source pixels with Shift). Every change goes out at once
// through onChange; the view draws the crop its owner gives it back.

#include "Vardel/export/export_crop_math.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

namespace vardel {

class ExportCropView : public QWidget {
    Q_OBJECT
public:
    explicit ExportCropView(QWidget* parent = nullptr);

    void setInputs(QImage image, ExportPixelSize sourceSize, std::optional<ExportRect> crop, std::optional<double> ratio);
    std::function<void(const ExportRect&)> onChange;

    const std::optional<ExportRect>& crop() const { return crop_; }
    // The canvas in widget coordinates.
    QRectF canvasRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class Grip { none, move, edge, corner };
    struct Hit {
        Grip grip = Grip::none;
        ExportGeometry::Side side{};
        ExportGeometry::Corner corner{};
    };
    Hit hitTest(QPointF p) const;
    bool edgesShown() const { return !ratio_; }

    QImage image_;
    ExportPixelSize sourceSize_;
    std::optional<ExportRect> crop_;
    std::optional<double> ratio_;
    std::optional<ExportRect> dragStart_;
    Hit dragHit_;
    QPointF pressAt_;
};

}  // namespace vardel
