#pragma once

// Small pieces of the task item and its popovers: the rounded thumbnail frame with a preview or
// the photo symbol, and the spinning indicator of running work.

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace vardel {

class ThumbnailFrame : public QWidget {
    Q_OBJECT
public:
    ThumbnailFrame(int size, int cornerRadius, QWidget* parent = nullptr);
    // An image scaled to fill the frame, or none for the photo symbol.
    void setImage(std::optional<QImage> image);
    bool showsImage() const { return image_.has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int radius_;
    std::optional<QImage> image_;
};

// A thin progress track: filled to a fraction, or with a travelling segment while the end is not
// known.
class ActivityBar : public QWidget {
    Q_OBJECT
public:
    explicit ActivityBar(QWidget* parent = nullptr);
    void setFraction(std::optional<double> fraction);
    bool isDeterminate() const { return fraction_.has_value(); }
    double fraction() const { return fraction_.value_or(0); }
    QSize sizeHint() const override { return {120, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();
    std::optional<double> fraction_;
    QTimer timer_;
    int phase_ = 30;
};

class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace vardel
