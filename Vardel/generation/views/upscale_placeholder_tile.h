#pragma once

// One placeholder tile of the filmstrip: 72 × 72, the source's thumbnail dimmed over the quaternary
// fill, a circular indicator in the middle (the job's progress, or a turning arc while it waits or
// loads), clipped to a rounded rectangle; its tooltip and accessible name say "Upscaling <name>".

#include "Vardel/generation/upscale_placeholders.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

namespace vardel {

class UpscalePlaceholderTile : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 72;

    UpscalePlaceholderTile(UpscalePlaceholder placeholder, QImage thumbnail, QWidget* parent = nullptr);

    const UpscalePlaceholder& placeholder() const { return placeholder_; }
    void setPlaceholder(UpscalePlaceholder placeholder);
    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    UpscalePlaceholder placeholder_;
    QImage thumbnail_;
    QTimer spin_;
    int angle_ = 0;
};

}  // namespace vardel
