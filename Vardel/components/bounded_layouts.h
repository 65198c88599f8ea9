#pragma once

// One-child layouts that keep their child from growing the container along one axis: the
// container decides that axis, the child the other. A child that would like more room than it is
// given is laid out at the given size and cut off by its container.

#include <QLayout>

namespace vardel {

class BoundedLayout : public QLayout {
public:
    explicit BoundedLayout(Qt::Orientation boundedAxis, QWidget* parent = nullptr);
    ~BoundedLayout() override;

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override { return item_ ? 1 : 0; }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    QSize maximumSize() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override;
    // The child gets exactly the rectangle, at its top-leading corner.
    void setGeometry(const QRect& rect) override;

private:
    Qt::Orientation bounded_;
    QLayoutItem* item_ = nullptr;
};

// The width is the container's: a child's own minimum width never widens it.
class WidthBoundedLayout : public BoundedLayout {
public:
    explicit WidthBoundedLayout(QWidget* parent = nullptr) : BoundedLayout(Qt::Horizontal, parent) {}
};

// The height is the container's.
class HeightBoundedLayout : public BoundedLayout {
public:
    explicit HeightBoundedLayout(QWidget* parent = nullptr) : BoundedLayout(Qt::Vertical, parent) {}
};

// The child inside a new container with a WidthBoundedLayout (which clips it).
QWidget* widthBounded(QWidget* child, QWidget* parent = nullptr);

}  // namespace vardel
