#pragma once

// A round button over the viewer's left or right edge that asks the window to step to the
// previous or next item (the filmstrip performs the step). It shows while the pointer is over the
// viewer or it has focus, dimmed when there is nowhere to step.

#include <QAbstractButton>

class QGraphicsOpacityEffect;

namespace vardel {

class ProjectWindowState;

class ViewerStepButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSize = 36;

    ViewerStepButton(ProjectWindowState& window, bool forward, QWidget* parent = nullptr);

    bool forward() const { return forward_; }
    void setPointerOver(bool over);
    double shownOpacity() const { return opacity_; }
    void step();
    void refresh();
    QSize sizeHint() const override { return QSize(kSize, kSize); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    ProjectWindowState& window_;
    bool forward_;
    bool pointerOver_ = false;
    double opacity_ = 0;
    QGraphicsOpacityEffect* effect_;
};

}  // namespace vardel
