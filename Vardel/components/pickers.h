#pragma once

// Two pickers that fill the width they are offered and sit on the input surface, so a form's
// choices line up with its text fields: a pop-up menu of options with its own chevron and an
// optional action item at the end of the menu ("Import Model…"), and a row of equal-width text
// segments. The selection belongs to the caller: the pickers show what they are given and report
// what the user chose.

#include <QComboBox>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QHBoxLayout;

namespace vardel {

struct PickerOption {
    QString title;
    QVariant value;
    // A mark of the option's state in the menu (a symbol's name; none: no mark), and the words
    // that say it to a screen reader.
    QString symbol = {};
    QString symbolMeaning = {};
};

// An extra menu item that runs an action instead of choosing an option.
struct PickerAction {
    QString title;
    std::function<void()> perform;
};

class FillingPopUpPicker : public QComboBox {
    Q_OBJECT
public:
    // label: the accessibility label (the picker shows no caption of its own).
    FillingPopUpPicker(QString label, std::vector<PickerOption> options, QVariant selection,
                       std::optional<PickerAction> trailingAction = std::nullopt, QWidget* parent = nullptr);

    // Updates the picker; the menu is rebuilt only when its titles change.
    void setOptions(std::vector<PickerOption> options, std::optional<PickerAction> trailingAction);
    void setOptions(std::vector<PickerOption> options) { setOptions(std::move(options), trailingAction_); }
    void setSelection(const QVariant& selection);
    const QVariant& selection() const { return selection_; }
    const std::vector<PickerOption>& options() const { return options_; }
    // How often the menu's items were made anew.
    int menuRebuilds() const { return rebuilds_; }
    // The titles of the menu's items as they stand ("" for the separator).
    QStringList itemTitles() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int kHorizontalExtra = 28;  // 4 before the text, 24 for the chevron
    // Options past which a menu without a trailing action is a plain list of texts.
    static constexpr std::size_t kLongListOptions = 500;
    static constexpr int kVerticalExtra = 8;

Q_SIGNALS:
    // The user chose an option (the caller's selection is set to it already here).
    void selectionChosen(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    // Without focus a wheel turn scrolls whatever holds the picker and leaves its value alone.
    void wheelEvent(QWheelEvent* event) override;
    // A new palette paints the options' marks again in its colours.
    void changeEvent(QEvent* event) override;

private:
    void chosen(int index);
    void showSelection();
    void paintMarks();

    std::vector<PickerOption> options_;
    std::optional<PickerAction> trailingAction_;
    QVariant selection_;
    int rebuilds_ = 0;
    QStringList shownTitles_;
    mutable std::optional<int> widestTitle_;
    mutable QFont widestFont_;
};

class FillingSegmentedPicker : public QWidget {
    Q_OBJECT
public:
    FillingSegmentedPicker(QString label, std::vector<PickerOption> options, QVariant selection,
                           QWidget* parent = nullptr);

    void setOptions(std::vector<PickerOption> options);
    void setSelection(const QVariant& selection);
    const QVariant& selection() const { return selection_; }
    const std::vector<QAbstractButton*>& segments() const { return segments_; }
    // The segment shown as selected; none when the selection is not among the options.
    std::optional<int> selectedIndex() const;

Q_SIGNALS:
    // The user chose a segment (also the one that was selected).
    void selectionChosen(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();
    void refresh();

    std::vector<PickerOption> options_;
    QVariant selection_;
    std::vector<QAbstractButton*> segments_;
    QHBoxLayout* row_;
};

}  // namespace vardel
