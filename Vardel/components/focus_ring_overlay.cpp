#include "Vardel/components/focus_ring_overlay.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/surface_painting.h"

#include <QEvent>
#include <QPainter>

namespace vardel {

FocusRingOverlay::FocusRingOverlay(QWidget& stop, int inset) : QWidget(&stop), stop_(stop), inset_(inset) {
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(stop.rect());
    stop.installEventFilter(this);
    hide();
}

bool FocusRingOverlay::isRingShown() const {
    return stop_.hasFocus() && stop_.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

bool FocusRingOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &stop_) {
        switch (event->type()) {
        case QEvent::Resize: setGeometry(stop_.rect()); break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            // Over whatever the stop shows now: its pages and overlays may have been raised since.
            setVisible(isRingShown());
            if (isVisible()) raise();
            update();
            break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRingOverlay::paintEvent(QPaintEvent*) {
    if (!isRingShown()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    strokeInside(painter, QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_), 8, systemColors(palette()).accent, 2);
}

}  // namespace vardel
