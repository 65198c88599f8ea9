#include "Vardel/window/views/window_announcer.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QLabel>

namespace vardel {

AccessibleAnnouncer::AccessibleAnnouncer(QWidget* window) : label_(new QLabel(window)) {
    label_->setObjectName(QStringLiteral("announcement"));
    label_->setFixedSize(1, 1);
    label_->move(-10, -10);
    // Shown (so that it has an accessible object) but off the window's visible area.
    label_->lower();
}

void AccessibleAnnouncer::announce(const QString& text) {
    label_->setText(text);
    label_->setAccessibleName(text);
    QAccessibleEvent event(label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

}  // namespace vardel
