#pragma once

// The zoom controls in the viewer's corner: zoom out, a fit button that shows the scale on screen
// (its context menu switches between fit and original size), zoom in. It writes the window's zoom
// and scaling mode. It shows while the pointer is over the viewer or a control has focus, and
// whenever the view is zoomed or at original size; hidden it takes no clicks.

#include <QString>
#include <QWidget>

class QGraphicsOpacityEffect;
class QMenu;
class QPushButton;

namespace vardel {

class OverlayBarButton;
class ProjectWindowState;

class ViewerZoomBar : public QWidget {
    Q_OBJECT
public:
    ViewerZoomBar(ProjectWindowState& window, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const;
    void setPointerOver(bool over);
    bool isShown() const;
    void refresh();

    void zoomIn();
    void zoomOut();
    void fitToWindow();
    void showOriginalSize();

    OverlayBarButton* zoomOutButton() const { return zoomOut_; }
    OverlayBarButton* zoomInButton() const { return zoomIn_; }
    QPushButton* fitButton() const { return fit_; }
    // The fit button's context menu as it would open now.
    QMenu* buildMenu(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ProjectWindowState& window_;
    OverlayBarButton* zoomOut_;
    QPushButton* fit_;
    OverlayBarButton* zoomIn_;
    bool pointerOver_ = false;
    QGraphicsOpacityEffect* opacity_;
};

}  // namespace vardel
