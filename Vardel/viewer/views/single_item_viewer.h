#pragma once

// What the project window shows in its viewer area while at most one item is selected: the
// full-size view with round step buttons over its left and right edges. The buttons and the zoom
// bar fade in while the pointer is over the viewer. Left and Right Arrow (and the buttons) ask the
// window for a step; the filmstrip performs it. Space plays or pauses a video or audio item.
//
// Hosting: construct with the window's state and the service container (or the viewer services)
// and put it in the viewer area; it stops playback when it is hidden or destroyed.

#include <QWidget>

namespace vardel {

class FullSizeMediaView;
class ProjectWindowState;
class ServiceContainer;
class ViewerStepButton;
struct ViewerServices;

class SingleItemViewer : public QWidget {
    Q_OBJECT
public:
    SingleItemViewer(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr);
    SingleItemViewer(ProjectWindowState& window, ViewerServices services, QWidget* parent = nullptr);

    FullSizeMediaView& mediaView() const { return *view_; }
    ViewerStepButton& previousButton() const { return *previous_; }
    ViewerStepButton& nextButton() const { return *next_; }
    bool isPointerOver() const { return pointerOver_; }
    void setPointerOver(bool over);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ProjectWindowState& window_;
    FullSizeMediaView* view_;
    ViewerStepButton* previous_;
    ViewerStepButton* next_;
    bool pointerOver_ = false;
};

}  // namespace vardel
