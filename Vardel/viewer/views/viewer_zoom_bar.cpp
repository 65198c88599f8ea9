/*
 * Lays out three buttons whose clicks write the zoom or the scaling mode to the window; the bar
 * keeps no zoom of its own. The window's change signal comes back queued to refresh(), which works
 * out the enabled buttons, the opacity and the mouse handling from the window's state. Pointer and
 * focus changes take the same path. The text on the fit button is set from outside through
 * setLabel(), and refresh() leaves it alone.
 */
#include "Vardel/viewer/views/viewer_zoom_bar.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/viewer/viewer_layout.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>

namespace vardel {

ViewerZoomBar::ViewerZoomBar(ProjectWindowState& window, QWidget* parent) : QWidget(parent), window_(window) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);
    zoomOut_ = new OverlayBarButton("minus", QStringLiteral("Zoom Out"), AppShortcuts::zoomOut.displayText(), 28, this);
    zoomIn_ = new OverlayBarButton("plus", QStringLiteral("Zoom In"), AppShortcuts::zoomIn.displayText(), 28, this);
    fit_ = new QPushButton(QStringLiteral("Fit"), this);
    fit_->setFlat(true);
    fit_->setMinimumSize(44, 28);
    // Only the width can grow: a long label widens the button beyond 44 while the height stays at
    // 28.
    fit_->setFixedHeight(28);
    QFont digits = fit_->font();
    digits.setFamily(QStringLiteral("DejaVu Sans Mono"));
    fit_->setFont(digits);
    fit_->setToolTip(QStringLiteral("Fit to Window. Right-click for Original Size."));
    fit_->setAccessibleDescription(QStringLiteral("Fits the image to the window"));
    // With this policy a right-click on the button emits customContextMenuRequested, which opens
    // the menu below.
    fit_->setContextMenuPolicy(Qt::CustomContextMenu);
    row->addWidget(zoomOut_);
    row->addWidget(fit_);
    row->addWidget(zoomIn_);
    setFixedHeight(28);
    // The effect sits on the bar and covers its children too, so one opacity fades the background
    // and the buttons together.
    opacity_ = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(opacity_);
    connect(zoomOut_, &QAbstractButton::clicked, this, &ViewerZoomBar::zoomOut);
    connect(zoomIn_, &QAbstractButton::clicked, this, &ViewerZoomBar::zoomIn);
    connect(fit_, &QPushButton::clicked, this, &ViewerZoomBar::fitToWindow);
    connect(fit_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = buildMenu(this);
        // popup() returns while the menu is still open, so the menu has to delete itself on
        // closing; otherwise one would pile up under the bar with each right-click.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(fit_->mapToGlobal(at));
    });
    for (QWidget* w : {static_cast<QWidget*>(zoomOut_), static_cast<QWidget*>(fit_), static_cast<QWidget*>(zoomIn_)}) {
        w->setFocusPolicy(Qt::StrongFocus);
        // Focus events go to the buttons and not to the bar, so the bar has to watch them to learn
        // when to show itself.
        w->installEventFilter(this);
    }
    // Announced before the change is made: look once it is in.
    connect(&window_, &ProjectWindowState::changed, this, &ViewerZoomBar::refresh, Qt::QueuedConnection);
    refresh();
}

void ViewerZoomBar::setLabel(const QString& label) {
    fit_->setText(label);
    // A screen reader gets the purpose along with the figure: the label "50%" is named "Zoom 50%".
    fit_->setAccessibleName(QStringLiteral("Zoom ") + label);
}

QString ViewerZoomBar::label() const { return fit_->text(); }

void ViewerZoomBar::setPointerOver(bool over) {
    pointerOver_ = over;
    refresh();
}

bool ViewerZoomBar::isShown() const {
    const QWidget* focus = QApplication::focusWidget();
    const bool focused = focus && (focus == zoomOut_ || focus == fit_ || focus == zoomIn_);
    return viewer_layout::zoomBarShown(pointerOver_, focused, window_.viewerZoom(), window_.mediaScalingMode());
}

void ViewerZoomBar::refresh() {
    // The text in the look's own ink (a style sheet does not follow palette changes by itself).
    fit_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 6px; background: transparent; color: %1; }")
                            .arg(palette().color(QPalette::WindowText).name()));
    // At a limit the matching button is disabled. If it had the focus, Qt moves the focus on, and
    // eventFilter() then calls refresh() again from within this call; that is harmless to the
    // result, as both runs read the same window state.
    zoomOut_->setEnabled(window_.viewerZoom() > viewer_layout::kMinZoom);
    zoomIn_->setEnabled(window_.viewerZoom() < viewer_layout::kMaxZoom);
    // Faded out it takes no clicks; the controls keep their focus so a focused bar stays.
    const bool shown = isShown();
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    for (QWidget* w : findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    // A transparent bar still counts as visible to Qt, so Tab can reach its buttons and the focus
    // brings the bar back. hide() would take them out of the tab order.
    opacity_->setOpacity(shown ? 1.0 : 0.0);
    update();
}

void ViewerZoomBar::zoomIn() { window_.setViewerZoom(viewer_layout::zoomedIn(window_.viewerZoom())); }
void ViewerZoomBar::zoomOut() { window_.setViewerZoom(viewer_layout::zoomedOut(window_.viewerZoom())); }

// At original size this only switches the mode and leaves the zoom to toggleOriginalSize(). In the
// other case it sets the zoom to 1.0, and a view already at 1.0 causes no write.
void ViewerZoomBar::fitToWindow() {
    if (window_.mediaScalingMode() == MediaScalingMode::originalSize) {
        window_.toggleOriginalSize();
        return;
    }
    if (window_.viewerZoom() != 1.0) window_.setViewerZoom(1.0);
}

void ViewerZoomBar::showOriginalSize() {
    // The window offers a toggle, so calling it at original size would switch back; the check
    // makes repeated calls harmless.
    if (window_.mediaScalingMode() != MediaScalingMode::originalSize) window_.toggleOriginalSize();
}

QMenu* ViewerZoomBar::buildMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // The mode as the menu is built. The check marks and the Original Size action go by this
    // value, while Fit to Window reads the mode when it is chosen.
    const MediaScalingMode captured = window_.mediaScalingMode();
    QAction* fit = menu->addAction(QStringLiteral("Fit to Window"));
    fit->setCheckable(true);
    fit->setChecked(captured == MediaScalingMode::fit);
    connect(fit, &QAction::triggered, this, &ViewerZoomBar::fitToWindow);
    QAction* original = menu->addAction(QStringLiteral("Original Size (100%)"));
    original->setCheckable(true);
    original->setChecked(captured == MediaScalingMode::originalSize);
    // Original Size needs one selected picture in the library section; with two or more selected
    // the entry is greyed out.
    const bool single = window_.isLibrarySectionActive() && window_.selection().selectedMedia() &&
                        window_.selection().selectedMediaIDs().size() < 2;
    original->setEnabled(single);
    connect(original, &QAction::triggered, this, [this, captured] {
        if (captured != MediaScalingMode::originalSize) window_.toggleOriginalSize();
    });
    return menu;
}

bool ViewerZoomBar::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: it goes on to the base class, so the button still handles its
    // own focus change.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) refresh();
    return QWidget::eventFilter(watched, event);
}

void ViewerZoomBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintOverlayControl(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, palette(),
                        accessibilityPreferences().reduceTransparency());
}

}  // namespace vardel

#include "moc_viewer_zoom_bar.cpp"
