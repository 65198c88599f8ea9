#pragma once

// A small floating panel anchored under a control, with an arrow pointing at it: the hint icons'
// texts and the panel badges' details. It closes on Escape and on a click outside it; a click on
// its own anchor closes it without opening it again.

#include <QPointer>
#include <QWidget>

namespace vardel {

class Popover : public QWidget {
    Q_OBJECT
public:
    explicit Popover(QWidget* anchor);

    // The content, owned by the popover; laid out with 12 points of padding.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    QWidget* anchor() const { return anchor_; }

    // Shows it under the anchor, its arrow at the anchor's centre, kept on the anchor's screen.
    void present();

    static constexpr int kArrowHeight = 7;
    static constexpr int kPadding = 12;

Q_SIGNALS:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<QWidget> anchor_;
    QWidget* content_ = nullptr;
    int arrowX_ = 0;
};

}  // namespace vardel
