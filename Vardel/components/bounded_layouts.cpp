#include "Vardel/components/bounded_layouts.h"

#include <QWidget>

namespace vardel {

BoundedLayout::BoundedLayout(Qt::Orientation boundedAxis, QWidget* parent) : QLayout(parent), bounded_(boundedAxis) {
    setContentsMargins(0, 0, 0, 0);
}

BoundedLayout::~BoundedLayout() { delete item_; }

void BoundedLayout::addItem(QLayoutItem* item) {
    // One child only: a second one replaces the first.
    delete item_;
    item_ = item;
}

QLayoutItem* BoundedLayout::itemAt(int index) const { return index == 0 ? item_ : nullptr; }

QLayoutItem* BoundedLayout::takeAt(int index) {
    if (index != 0 || !item_) return nullptr;
    QLayoutItem* item = item_;
    item_ = nullptr;
    return item;
}

QSize BoundedLayout::sizeHint() const { return item_ ? item_->sizeHint() : QSize(0, 0); }

QSize BoundedLayout::minimumSize() const {
    if (!item_) return QSize(0, 0);
    const QSize child = item_->minimumSize();
    return bounded_ == Qt::Horizontal ? QSize(0, child.height()) : QSize(child.width(), 0);
}

QSize BoundedLayout::maximumSize() const { return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX); }

bool BoundedLayout::hasHeightForWidth() const { return item_ && bounded_ == Qt::Horizontal && item_->hasHeightForWidth(); }

int BoundedLayout::heightForWidth(int width) const { return item_ ? item_->heightForWidth(width) : 0; }

Qt::Orientations BoundedLayout::expandingDirections() const { return Qt::Horizontal | Qt::Vertical; }

void BoundedLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (!item_) return;
    if (QWidget* widget = item_->widget()) {
        // Exactly the offered rectangle, whatever the child's own limits say.
        widget->setGeometry(rect);
        return;
    }
    item_->setGeometry(rect);
}

QWidget* widthBounded(QWidget* child, QWidget* parent) {
    auto* container = new QWidget(parent);
    auto* layout = new WidthBoundedLayout(container);
    layout->addWidget(child);
    return container;
}

}  // namespace vardel
