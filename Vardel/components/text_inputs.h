#pragma once

// The text inputs of the forms: a title row (sentence case, hint icons, edit badge) above an input
// on a rounded, bordered surface. Values belong to the caller: the widgets report changes through
// changed(), which fires for every change while the input is shown (typed or set from outside) and
// never for the value an input is first shown with.

#include "Vardel/app/base/app_shortcut.h"
#include "Vardel/components/field_edit_badge.h"

#include <QLocale>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QEvent;
class QLineEdit;
class QPlainTextEdit;
class QHBoxLayout;

namespace vardel {

class CopyButton;
class HintIcon;

// A title in sentence case: words after the first are lower-cased when they start with an
// upper-case letter and have no other upper-case letter ("CFG Scale" stays "CFG scale"); spaces
// are kept as they are.
QString sentenceCaseTitle(const QString& title);

// Gives an input (a line edit, a text editor's viewport) the value text and placeholder colours of
// the look the application shows, on a transparent base. An input that keeps them calls it again
// for every event changesValueTextColors() names: a change of look while the window is open.
void applyValueTextColors(QWidget* input);
bool changesValueTextColors(const QEvent* event);

// The padding and the input surface behind one child: 8 points left and right, 4 at top and
// bottom, on the input fill with a hairline inside an 8-point rounded edge.
class InputSurfaceFrame : public QWidget {
    Q_OBJECT
public:
    explicit InputSurfaceFrame(QWidget* content, QWidget* parent = nullptr);
    void setTint(std::optional<QColor> tint);
    QWidget* content() const { return content_; }
    // The content (or a widget inside it) has the keyboard focus: the surface draws its ring.
    bool contentHasFocus() const;
    static constexpr int kHorizontalPadding = 8;
    static constexpr int kVerticalPadding = 4;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_;
    std::optional<QColor> tint_;
};

// Which colour a field label's title takes.
enum class FieldLabelColor { fieldLabel, infoKeyLabel };

class FieldLabel : public QWidget {
    Q_OBJECT
public:
    explicit FieldLabel(QString title, QWidget* parent = nullptr);

    void setInfo(std::optional<QString> info);
    void setError(std::optional<QString> error);
    void setEditMark(std::optional<FieldEditMark> mark);
    void setColor(FieldLabelColor color);

    const QString& title() const { return title_; }
    QString shownTitle() const;
    HintIcon* infoIcon() const { return info_; }
    HintIcon* errorIcon() const { return error_; }
    FieldEditBadge* editBadge() const { return badge_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColor();

    QString title_;
    QLabel* titleLabel_;
    HintIcon* info_ = nullptr;
    HintIcon* error_ = nullptr;
    FieldEditBadge* badge_ = nullptr;
    QHBoxLayout* titleGroup_;
    QHBoxLayout* row_;
    FieldLabelColor color_ = FieldLabelColor::fieldLabel;
};

// Reports a value change only while the input is shown.
class ChangeReporter {
public:
    explicit ChangeReporter(QWidget* owner) : owner_(owner) {}
    bool shouldReport() const;

private:
    QWidget* owner_;
};

class TextField : public QWidget {
    Q_OBJECT
public:
    TextField(QString title, QString text = {}, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    void setPlaceholder(std::optional<QString> placeholder);
    void setErrorMessage(std::optional<QString> message);
    void setEditMark(std::optional<FieldEditMark> mark);

    FieldLabel* label() const { return label_; }
    QLineEdit* lineEdit() const { return edit_; }
    InputSurfaceFrame* surface() const { return surface_; }

Q_SIGNALS:
    void changed();

private:
    FieldLabel* label_;
    QLineEdit* edit_;
    InputSurfaceFrame* surface_;
    ChangeReporter reporter_{this};
};

// Turns values into text and back, as a formatted field edits them.
class ValueFormatter {
public:
    virtual ~ValueFormatter() = default;
    virtual QString text(const QVariant& value) const = 0;
    // None when the text is no value.
    virtual std::optional<QVariant> value(const QString& text) const = 0;
};

// Whole numbers (64-bit), in the given locale's digits and grouping.
class IntegerFormatter final : public ValueFormatter {
public:
    explicit IntegerFormatter(QLocale locale = QLocale());
    QString text(const QVariant& value) const override;
    std::optional<QVariant> value(const QString& text) const override;

private:
    QLocale locale_;
};

// Decimals with at most `decimals` fraction digits shown.
class DecimalFormatter final : public ValueFormatter {
public:
    explicit DecimalFormatter(int decimals = 2, QLocale locale = QLocale());
    QString text(const QVariant& value) const override;
    std::optional<QVariant> value(const QString& text) const override;

private:
    int decimals_;
    QLocale locale_;
};

// A one-line field that edits a value through a formatter. The value changes when the user
// commits the edit (Return, or leaving the field); a text that is no value is put back to the
// value's text.
class FormattedTextField : public QWidget {
    Q_OBJECT
public:
    FormattedTextField(QString title, QVariant value, std::shared_ptr<const ValueFormatter> formatter,
                       QWidget* parent = nullptr);

    const QVariant& value() const { return value_; }
    void setValue(const QVariant& value);
    void setPlaceholder(std::optional<QString> placeholder);
    void setEditMark(std::optional<FieldEditMark> mark);

    FieldLabel* label() const { return label_; }
    QLineEdit* lineEdit() const { return edit_; }

Q_SIGNALS:
    void changed();

private:
    void commit();

    FieldLabel* label_;
    QLineEdit* edit_;
    QVariant value_;
    std::shared_ptr<const ValueFormatter> formatter_;
    ChangeReporter reporter_{this};
};

// A multi-line editor that grows with its text from 60 to 400 points, then scrolls. Typing is kept
// as typed: no predictive text, no automatic capitals.
class TextEditor : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinimumHeight = 60;
    static constexpr int kMaximumHeight = 400;

    TextEditor(QString title, QString text = {}, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    void setPlaceholder(std::optional<QString> placeholder);
    void setEditMark(std::optional<FieldEditMark> mark);
    // The copy button in the title row; its action tells whether the copy succeeded.
    void setCopyAction(std::function<bool()> action, std::optional<AppShortcut> shortcut = std::nullopt);

    FieldLabel* label() const { return label_; }
    QPlainTextEdit* editor() const { return editor_; }
    CopyButton* copyButton() const { return copy_; }
    // The height of the editing area inside its padding.
    int editingAreaHeight() const;

Q_SIGNALS:
    void changed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void updateHeight();
    void updateCopyButton();

    FieldLabel* label_;
    QHBoxLayout* header_;
    QPlainTextEdit* editor_;
    InputSurfaceFrame* surface_;
    CopyButton* copy_ = nullptr;
    ChangeReporter reporter_{this};
};

// A labelled value the user can select and copy but not edit, without a surface.
class ReadOnlyField : public QWidget {
    Q_OBJECT
public:
    ReadOnlyField(QString title, QString value, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const;
    void setEditMark(std::optional<FieldEditMark> mark);
    void setCopyAction(std::function<bool()> action, std::optional<AppShortcut> shortcut = std::nullopt);

    FieldLabel* label() const { return label_; }
    QLabel* valueLabel() const { return value_; }
    CopyButton* copyButton() const { return copy_; }

private:
    FieldLabel* label_;
    QHBoxLayout* header_;
    QLabel* value_;
    CopyButton* copy_ = nullptr;
};

}  // namespace vardel
