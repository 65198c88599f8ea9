#pragma once

// An element that a view draws, with no object or children of its own, for the accessibility of
// tiles and rows: its window and parent are the view's, and its text cannot be set. Subclasses
// give its validity, role, state, rectangle and texts.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QWidget>

namespace vardel {

template <typename View>
class ViewLeafAccessible : public QAccessibleInterface {
public:
    explicit ViewLeafAccessible(View* view) : view_(view) {}
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}

protected:
    QPointer<View> view_;
};

}  // namespace vardel
