#pragma once

// Two controls that change a whole number by one step. BarStepper is a minus / value / plus bar
// that edits its value inside a closed range. StepperField is a number field with small minus and
// plus buttons and arrow-key stepping that only reports steps: its owner writes the new text.
// Both are one adjustable element for assistive technology.

#include <QWidget>

#include <cstdint>
#include <optional>

class QLabel;
class QLineEdit;

namespace vardel {

class OverlayBarButton;

class BarStepper : public QWidget {
    Q_OBJECT
public:
    BarStepper(QString label, std::int64_t value, std::int64_t minimum, std::int64_t maximum,
               std::optional<QString> accessibilityHint, int height, QWidget* parent = nullptr);

    std::int64_t value() const { return value_; }
    // Set from outside; may lie outside the range (the next step snaps it in).
    void setValue(std::int64_t value);
    std::int64_t minimum() const { return minimum_; }
    std::int64_t maximum() const { return maximum_; }
    const QString& label() const { return label_; }
    // The value as shown and spoken: the user's locale, with grouping.
    QString valueText() const;
    std::optional<QString> accessibilityHint() const { return hint_; }

    bool canDecrement() const { return value_ > minimum_; }
    bool canIncrement() const { return value_ < maximum_; }
    // value + delta, clamped into the range.
    void step(int delta);

    OverlayBarButton* decreaseButton() const { return minus_; }
    OverlayBarButton* increaseButton() const { return plus_; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void valueChanged(std::int64_t value);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    QString label_;
    std::int64_t value_;
    std::int64_t minimum_;
    std::int64_t maximum_;
    std::optional<QString> hint_;
    int height_;
    OverlayBarButton* minus_;
    QLabel* valueLabel_;
    OverlayBarButton* plus_;
};

class StepperField : public QWidget {
    Q_OBJECT
public:
    StepperField(QString label, QString text, std::optional<QString> prompt, std::optional<QString> accessibilityHint,
                 QWidget* parent = nullptr);

    QString text() const;
    // The owner writes the text; the field never changes it on a step.
    void setText(const QString& text);
    void setCanDecrement(bool can);
    void setCanIncrement(bool can);
    bool canDecrement() const { return canDecrement_; }
    bool canIncrement() const { return canIncrement_; }
    const QString& label() const { return label_; }
    std::optional<QString> accessibilityHint() const { return hint_; }

    // What the keys, the buttons and assistive technology do: reports the step when it is allowed.
    void requestStep(int delta);

    QLineEdit* lineEdit() const { return edit_; }
    QWidget* decreaseButton() const { return minus_; }
    QWidget* increaseButton() const { return plus_; }

    static constexpr int kButtonSide = 20;
    static constexpr int kTrailingTextMargin = 42;

Q_SIGNALS:
    // The user asked for a step of -1 or +1.
    void stepRequested(int delta);
    void textEdited(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString label_;
    std::optional<QString> hint_;
    QLineEdit* edit_;
    QWidget* minus_;
    QWidget* plus_;
    bool canDecrement_ = true;
    bool canIncrement_ = true;
};

}  // namespace vardel
