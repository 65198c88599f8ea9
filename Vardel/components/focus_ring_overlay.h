#pragma once

// The accent ring a large keyboard stop (a canvas, a list) wears while the keyboard brought the
// focus to it, drawn over its children along the inside of its edge: such a stop is covered by
// what it shows, so it cannot paint the ring itself. The overlay follows the stop's size, takes no
// focus and lets every mouse event through to what lies beneath it.

#include <QWidget>

namespace vardel {

class FocusRingOverlay : public QWidget {
public:
    // Made as a child of stop, over its whole area; inset moves the ring in from the edge.
    explicit FocusRingOverlay(QWidget& stop, int inset = 2);

    // Whether the ring is drawn now: the stop has the focus and the keyboard moved it there.
    bool isRingShown() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget& stop_;
    int inset_;
};

}  // namespace vardel
