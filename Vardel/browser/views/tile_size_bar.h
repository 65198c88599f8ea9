#pragma once

// The floating bar over the grid's bottom-left corner: "Smaller Thumbnails" and "Larger
// Thumbnails", each a step of 40 points of the window's tile size, enabled while the window can
// take the step.

#include <QWidget>

namespace vardel {

class OverlayBarButton;

class TileSizeBar : public QWidget {
    Q_OBJECT
public:
    explicit TileSizeBar(QWidget* parent = nullptr);
    OverlayBarButton* smaller() const { return smaller_; }
    OverlayBarButton* larger() const { return larger_; }
    void setEnabledSteps(bool canDecrease, bool canIncrease);
    QSize sizeHint() const override;

Q_SIGNALS:
    void stepRequested(int direction);  // -1 smaller, +1 larger

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OverlayBarButton* smaller_;
    OverlayBarButton* larger_;
};

}  // namespace vardel
