#pragma once

// One placeholder tile of the filmstrip: 72 × 72, the source's thumbnail dimmed over the quaternary
// fill, a circular indicator in the middle (the job's progress, or a turning arc while it waits or
// loads), clipped to a rounded rectangle; its tooltip and accessible name say "Upscaling <name>".
// The filmstrip, which paints its tiles itself, draws each of its placeholders with paint().

#include "Vardel/generation/upscale_placeholders.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>

class QPainter;

namespace vardel {

class UpscalePlaceholderTile : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 72;
    static constexpr qreal cornerRadius = 8;
    static constexpr qreal sourceOpacity = 0.35;
    // Draws the source's picture over the rectangle.
    using SourcePainter = std::function<void(QPainter&, const QRectF&)>;

    UpscalePlaceholderTile(UpscalePlaceholder placeholder, QImage thumbnail, QWidget* parent = nullptr);

    const UpscalePlaceholder& placeholder() const { return placeholder_; }
    void setPlaceholder(UpscalePlaceholder placeholder);
    QSize sizeHint() const override { return {side, side}; }

    // A placeholder in r: the fill, the source dimmed (none: the fill alone) and the indicator at
    // the turning angle.
    static void paint(QPainter& painter, const QRectF& r, const QPalette& palette, const UpscalePlaceholder& placeholder,
                      int angle, const SourcePainter& source);
    // The picture filled into the rectangle, cropped around its centre.
    static SourcePainter imageSource(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    UpscalePlaceholder placeholder_;
    QImage thumbnail_;
    QTimer spin_;
    int angle_ = 0;
};

}  // namespace vardel
