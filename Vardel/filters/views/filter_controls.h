#pragma once

// The small controls the Filters panel is made of. None keeps state of its own: each shows the
// values it is given and, when clicked, only runs its action; the panel sets new values.
// - FilterCountText: an option's count, secondary, in the subheadline font.
// - FilterCheckboxRow: one option as a checkbox line with an optional colour dot and its count; an
//   unselected option with a known count of 0 or less is dimmed.
// - FilterChip: a capsule on/off button ("& up", "Unrated", "No label").
// - FilterStarButton and FilterSwatch: one star of the rating row, one colour label swatch.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;

namespace vardel {

class FilterCountText : public QLabel {
    Q_OBJECT
public:
    explicit FilterCountText(std::int64_t count, QWidget* parent = nullptr);
    void setCount(std::int64_t count);
    std::int64_t count() const { return count_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    std::int64_t count_ = 0;
    bool restyling_ = false;
};

class FilterCheckboxRow : public QWidget {
    Q_OBJECT
public:
    FilterCheckboxRow(QString label, bool isSelected, std::function<void()> action,
                      std::optional<QColor> color = std::nullopt, std::optional<std::int64_t> count = std::nullopt,
                      std::optional<QString> spokenLabel = std::nullopt, QWidget* parent = nullptr);

    QString label() const { return label_; }
    bool isSelected() const { return isSelected_; }
    std::optional<std::int64_t> count() const { return count_; }
    // Dimmed: an unselected option whose known count is 0 or less.
    bool isDimmed() const;
    QCheckBox* checkBox() const { return check_; }
    QLabel* labelText() const { return text_; }
    FilterCountText* countText() const { return countText_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    QString label_;
    bool isSelected_;
    std::function<void()> action_;
    std::optional<std::int64_t> count_;
    QCheckBox* check_;
    QLabel* text_;
    FilterCountText* countText_ = nullptr;
};

class FilterChip : public QAbstractButton {
    Q_OBJECT
public:
    FilterChip(QString label, bool isOn, std::optional<QString> help, std::optional<QString> spokenLabel,
               std::function<void()> action, QWidget* parent = nullptr);
    bool isOn() const { return isOn_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool isOn_;
};

class FilterStarButton : public QAbstractButton {
    Q_OBJECT
public:
    FilterStarButton(bool filled, QString spoken, bool checked, QWidget* parent = nullptr);
    bool isFilled() const { return filled_; }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool filled_;
};

class FilterSwatch : public QAbstractButton {
    Q_OBJECT
public:
    FilterSwatch(QColor color, bool isSelected, bool isFaded, QString spoken, QWidget* parent = nullptr);
    bool isSelected() const { return selected_; }
    bool isFaded() const { return faded_; }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    bool selected_;
    bool faded_;
};

// "checked" or "not checked", the spoken value of every on/off control of the panel.
QString checkedValue(bool on);
// Gives a checkbox the input fill of the look, so that its box stands out in the dark one too.
void styleCheckBox(QCheckBox* box, const QPalette& palette);

}  // namespace vardel
