/*
 * Builds the program's labelled inputs: a one-line field, a field for formatted values, a
 * multi-line editor and a read-only value, each a column with a title above its content. The
 * editable ones place a frameless, transparent Qt input inside a surface widget, which paints the
 * background and the focus ring. Text lives in the Qt input, except in the formatted field, which
 * holds a value and parses the text when editing finishes. The editable fields announce a change
 * only while they are visible, so filling a form before it is shown stays silent. Colours are set
 * again whenever the palette changes.
 */
#include "Vardel/components/text_inputs.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/copy_button.h"
#include "Vardel/components/hint_icon.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/text_styles.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <cmath>

namespace vardel {

void applyValueTextColors(QWidget* input) {
    // The look is read from the application's palette, because the input's own already carries the
    // colours set below.
    const Appearance a = appearanceOf(QApplication::palette());
    const QColor text = SharedColors::valueText(a), placeholder = systemColors(a).tertiaryLabel;
    QPalette p = input->palette();
    // Setting a palette sends the input a PaletteChange, which leads back here. Returning when the
    // colours already match is what stops that from going round forever.
    if (p.color(QPalette::Text) == text && p.color(QPalette::PlaceholderText) == placeholder &&
        p.color(QPalette::Base) == QColor(Qt::transparent))
        return;
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, placeholder);
    p.setColor(QPalette::Base, Qt::transparent);
    input->setPalette(p);
}

bool changesValueTextColors(const QEvent* event) {
    return event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange;
}

namespace {

// Looks at the code points from the given index on. An index at the end gives false, so a
// one-letter word has no further capital.
bool hasUpperCase(const QList<uint>& scalars, qsizetype from) {
    for (qsizetype i = from; i < scalars.size(); ++i)
        if (QChar::isUpper(char32_t(scalars[i]))) return true;
    return false;
}

// The input fields draw no frame or background of their own: the surface behind them does.
void makePlain(QWidget* input) {
    input->setAutoFillBackground(false);
    // Turns off the focus ring macOS would draw, since InputSurfaceFrame strokes its own.
    input->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette p = input->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    input->setPalette(p);
}

// A plain text edit draws its text in its viewport, a widget with a palette of its own, so both
// need the colours.
void applyValueTextColor(QPlainTextEdit* input) {
    applyValueTextColors(input);
    applyValueTextColors(input->viewport());
}

// The overload for the line edit. ValueTextInput calls applyValueTextColor(this), and a text edit
// prefers the overload above because QPlainTextEdit is its nearer base class.
void applyValueTextColor(QWidget* input) { applyValueTextColors(input); }

// An input whose typed text keeps the value colour of the look the application shows. A new
// application palette reaches a child widget as its own PaletteChange (only windows are sent
// ApplicationPaletteChange), so both are followed; the colours set here resolve to no change the
// second time and end the round.
template <typename Input>
class ValueTextInput : public Input {
public:
    using Input::Input;

protected:
    void changeEvent(QEvent* event) override {
        Input::changeEvent(event);
        if (changesValueTextColors(event)) applyValueTextColor(this);
    }
};

// A line too long for its field shows its start, not its end, whenever the user is not typing in
// it: a seed or a model path read by eye must not lose its first digits or folders.
class PlainLineEdit : public ValueTextInput<QLineEdit> {
public:
    using ValueTextInput<QLineEdit>::ValueTextInput;

protected:
    void focusOutEvent(QFocusEvent* event) override {
        // The base class goes first because it may emit editingFinished, on which a formatted
        // field rewrites its text. Moving the cursor afterwards shows whatever text is left from
        // its start.
        ValueTextInput<QLineEdit>::focusOutEvent(event);
        // A menu of the field (its context menu) keeps the place.
        if (event->reason() != Qt::PopupFocusReason) setCursorPosition(0);
    }
};
using PlainTextEdit = ValueTextInput<QPlainTextEdit>;

// Text set from outside while the user is not in the field starts at its beginning.
void setShownText(QLineEdit* edit, const QString& text) {
    // setText leaves the cursor at the end, which would scroll a long text to its tail. It also
    // emits textChanged, so a visible TextField reports the change.
    edit->setText(text);
    if (!edit->hasFocus()) edit->setCursorPosition(0);
}

// The column of a labelled input: the title row, then the input, 4 points apart.
QVBoxLayout* inputColumn(QWidget* owner) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    return column;
}

// A title row holding the label and, later, a copy button at its end.
QHBoxLayout* headerRow(QVBoxLayout* column, FieldLabel* label) {
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // The stretch gives the label all the free width, which pushes a button added later to the far
    // end.
    header->addWidget(label, 1);
    column->addLayout(header);
    return header;
}

// Made without a parent; the layout of the surface it is put in adopts it.
QLineEdit* plainLineEdit(const QString& text, const QString& accessibleName) {
    auto* edit = new PlainLineEdit(text);
    edit->setCursorPosition(0);
    edit->setFrame(false);
    makePlain(edit);
    // Needed once by hand, since changeEvent only hears of later palette changes.
    applyValueTextColor(edit);
    edit->setAccessibleName(accessibleName);
    return edit;
}

// Replaces the copy button at the end of a title row; none without an action.
CopyButton* replaceCopyButton(CopyButton* old, QHBoxLayout* header, const QString& title,
                              std::function<bool()> action, std::optional<AppShortcut> shortcut) {
    // Deleting the old button also takes it out of the row, so the row never holds two. The
    // caller's pointer is dead from here on and must be replaced by the result; a null pointer is
    // fine on the first call.
    delete old;
    if (!action) return nullptr;
    auto* button = new CopyButton(title, std::move(shortcut), std::move(action));
    header->addWidget(button);
    return button;
}

// The hint icon of a slot: made, given a new text or removed.
void setHint(HintIcon*& slot, const std::optional<QString>& text, HintIcon::Kind kind, QHBoxLayout* group, int index) {
    // The slot is the caller's own pointer, passed by reference, so it is null again once the icon
    // is gone. FieldLabel relies on that to see whether an icon is there.
    if (!text) {
        delete slot;
        slot = nullptr;
    } else if (slot) {
        // An icon that exists keeps its kind and place; both arguments matter only when one is
        // made.
        slot->setHintText(*text);
    } else {
        slot = new HintIcon(*text, kind);
        group->insertWidget(index, slot);
    }
}

}  // namespace

// Lowers the words after the first that have a capital only at their start: "Output GIF File Name"
// becomes "Output GIF file name". The first word and words with a further capital, such as "GIF",
// stay as written.
QString sentenceCaseTitle(const QString& title) {
    // Empty pieces are kept, so two spaces in a row survive the join at the end. They do not count
    // as the first word either.
    const QStringList pieces = title.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    QStringList out;
    out.reserve(pieces.size());
    bool seenFirst = false;
    for (const QString& piece : pieces) {
        if (piece.isEmpty()) {
            out << piece;
            continue;
        }
        if (!seenFirst) {
            seenFirst = true;
            out << piece;
            continue;
        }
        // Whole code points instead of UTF-16 units, so a letter stored as a surrogate pair is
        // judged as one letter.
        const QList<uint> scalars = piece.toUcs4();
        // "File" has one capital at the front and becomes "file", and the single letter "A"
        // becomes "a". "GIF" has capitals after the first letter and is kept.
        if (!scalars.isEmpty() && QChar::isUpper(char32_t(scalars[0])) && !hasUpperCase(scalars, 1)) out << piece.toLower();
        else out << piece;
    }
    return out.join(QLatin1Char(' '));
}

// MARK: surface

InputSurfaceFrame::InputSurfaceFrame(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kHorizontalPadding, kVerticalPadding, kHorizontalPadding, kVerticalPadding);
    layout->setSpacing(0);
    layout->addWidget(content_);
    // The surface rings the field while it has the keyboard focus.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        const auto inside = [this](QWidget* w) { return w && (w == content_ || content_->isAncestorOf(w)); };
        // Repaints only when the focus enters or leaves the content. A move between two widgets
        // inside it changes nothing on screen, and a null widget, as when the program loses the
        // focus, counts as outside.
        if (inside(old) != inside(now)) update();
    });
}

// Asked anew at each paint instead of being stored, so there is no flag that could get out of
// step. The content's children count too, such as an editor's viewport.
bool InputSurfaceFrame::contentHasFocus() const {
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == content_ || content_->isAncestorOf(focus));
}

void InputSurfaceFrame::setTint(std::optional<QColor> tint) {
    tint_ = tint;
    update();
}

void InputSurfaceFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintInputSurface(p, QRectF(rect()), palette(), tint_);
    // Painted after the surface so that it lies on top, and inside the edge because anything
    // beyond the widget's rectangle would be cut off.
    if (contentHasFocus()) strokeInside(p, QRectF(rect()), kInputCornerRadius, systemColors(palette()).accent, 2);
}

// MARK: label

FieldLabel::FieldLabel(QString title, QWidget* parent) : QWidget(parent), title_(std::move(title)) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(8);
    // Two nested rows: the inner one holds the title at index 0 and then the hint icons, the outer
    // one this group, then the edit badge, then the stretch. The index numbers in the setters
    // below depend on this order.
    titleGroup_ = new QHBoxLayout;
    titleGroup_->setSpacing(4);
    titleLabel_ = new QLabel(shownTitle());
    titleLabel_->setFont(textFont(TextStyle::subheadline, QFont::DemiBold));
    // Plain text, so a title containing tags or an ampersand code is shown letter by letter.
    titleLabel_->setTextFormat(Qt::PlainText);
    titleGroup_->addWidget(titleLabel_);
    row_->addLayout(titleGroup_);
    row_->addStretch(1);
    applyColor();
}

QString FieldLabel::shownTitle() const { return sentenceCaseTitle(title_); }

// Index 1 is right after the title. If an error icon is already there it moves to index 2, so the
// information icon comes first whichever of the two is set first.
void FieldLabel::setInfo(std::optional<QString> info) { setHint(info_, info, HintIcon::Kind::info, titleGroup_, 1); }

void FieldLabel::setError(std::optional<QString> error) {
    // After the information icon when there is one.
    setHint(error_, error, HintIcon::Kind::error, titleGroup_, info_ ? 2 : 1);
}

// No mark removes the badge and clears the pointer; a mark updates the badge in place or makes
// one.
void FieldLabel::setEditMark(std::optional<FieldEditMark> mark) {
    if (!mark) {
        delete badge_;
        badge_ = nullptr;
        return;
    }
    if (badge_) {
        badge_->setMark(std::move(*mark));
        return;
    }
    badge_ = new FieldEditBadge(title_, std::move(*mark));
    // Index 1 lies between the title group and the stretch, so the badge stays next to the title.
    row_->insertWidget(1, badge_);
}

void FieldLabel::setColor(FieldLabelColor color) {
    color_ = color;
    applyColor();
}

void FieldLabel::applyColor() {
    QPalette p = titleLabel_->palette();
    // The look comes from this widget's palette and the colour goes to the child label. Writing it
    // therefore does not change this widget's own palette, and changeEvent is not called again for
    // it.
    const Appearance a = appearanceOf(palette());
    p.setColor(QPalette::WindowText,
               color_ == FieldLabelColor::fieldLabel ? SharedColors::fieldLabel(a) : SharedColors::infoKeyLabel(a));
    titleLabel_->setPalette(p);
}

void FieldLabel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyColor();
}

// A widget counts as visible only once it and its parents are shown. Text set while a form is
// being built is thus not reported, but text set by code in a visible field is, just like typing.
bool ChangeReporter::shouldReport() const { return owner_->isVisible(); }

// MARK: text field

TextField::TextField(QString title, QString text, QWidget* parent) : QWidget(parent) {
    QVBoxLayout* column = inputColumn(this);
    // The label comes first, because the input takes its accessible name from it.
    label_ = new FieldLabel(std::move(title));
    edit_ = plainLineEdit(text, label_->title());
    surface_ = new InputSurfaceFrame(edit_);
    column->addWidget(label_);
    column->addWidget(surface_);
    connect(edit_, &QLineEdit::textChanged, this, [this] {
        if (reporter_.shouldReport()) Q_EMIT changed();
    });
}

QString TextField::text() const { return edit_->text(); }

void TextField::setText(const QString& text) {
    // Setting equal text again would clear the undo history and move the cursor, so it is skipped.
    if (text != edit_->text()) setShownText(edit_, text);
}

void TextField::setPlaceholder(std::optional<QString> placeholder) { edit_->setPlaceholderText(placeholder.value_or(QString())); }

void TextField::setErrorMessage(std::optional<QString> message) {
    label_->setError(std::move(message));
    // The message has been moved away by now, so the text is read back from the icon. Without an
    // error there is no icon and the description becomes empty.
    edit_->setAccessibleDescription(label_->errorIcon() ? label_->errorIcon()->hintText() : QString());
}

void TextField::setEditMark(std::optional<FieldEditMark> mark) { label_->setEditMark(std::move(mark)); }

// MARK: formatters

IntegerFormatter::IntegerFormatter(QLocale locale) : locale_(std::move(locale)) {}

// An invalid or null value means "no value" and gives an empty field, which commit() turns back
// into an invalid value.
QString IntegerFormatter::text(const QVariant& value) const {
    if (!value.isValid() || value.isNull()) return {};
    return locale_.toString(value.toLongLong());
}

// Tries the user's locale first and then plain C notation. A fraction, other text or a number too
// large for 64 bits fails both and gives no value.
std::optional<QVariant> IntegerFormatter::value(const QString& text) const {
    bool ok = false;
    const qlonglong v = locale_.toLongLong(text.trimmed(), &ok);
    if (!ok) {
        const qlonglong plain = QLocale::c().toLongLong(text.trimmed(), &ok);
        if (!ok) return std::nullopt;
        return QVariant(plain);
    }
    return QVariant(v);
}

DecimalFormatter::DecimalFormatter(int decimals, QLocale locale) : decimals_(decimals), locale_(std::move(locale)) {}

QString DecimalFormatter::text(const QVariant& value) const {
    if (!value.isValid() || value.isNull()) return {};
    QString text = locale_.toString(value.toDouble(), 'f', decimals_);
    // Trailing zeros of the fraction are dropped ("7.50" shows "7.5", "8.00" shows "8").
    const QString point = locale_.decimalPoint();
    // Without this check whole numbers would lose their zeros: with no decimals, 100 is written
    // "100" and would be cut down to "1".
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    return text;
}

std::optional<QVariant> DecimalFormatter::value(const QString& text) const {
    bool ok = false;
    // The locale has the first word: in a German one "1.234" is read as 1234, because the dot
    // groups digits there. "1234.56" is not valid in it and is then read by the C locale as
    // 1234.56.
    double v = locale_.toDouble(text.trimmed(), &ok);
    if (!ok) v = QLocale::c().toDouble(text.trimmed(), &ok);
    // Qt also reads "inf" and "nan" as numbers, so they are refused here.
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return QVariant(v);
}

// MARK: formatted field

FormattedTextField::FormattedTextField(QString title, QVariant value, std::shared_ptr<const ValueFormatter> formatter,
                                       QWidget* parent)
    : QWidget(parent), value_(std::move(value)), formatter_(std::move(formatter)) {
    QVBoxLayout* column = inputColumn(this);
    label_ = new FieldLabel(std::move(title));
    // The formatter is used at once and in every later update, so it must not be null.
    edit_ = plainLineEdit(formatter_->text(value_), label_->title());
    column->addWidget(label_);
    column->addWidget(new InputSurfaceFrame(edit_));
    // Comes on Return and when the field loses the focus, so half-typed text is never parsed.
    connect(edit_, &QLineEdit::editingFinished, this, &FormattedTextField::commit);
}

void FormattedTextField::setValue(const QVariant& value) {
    // Compared before the value is overwritten. QVariant compares numbers by value, so a held int
    // 5 equals the 64-bit 5 the formatter parses, and no change is reported.
    const bool differs = value != value_;
    value_ = value;
    // Written even when the value is the same, which tidies what was typed: "007" in an integer
    // field becomes "7".
    setShownText(edit_, formatter_->text(value_));
    if (differs && reporter_.shouldReport()) Q_EMIT changed();
}

void FormattedTextField::setPlaceholder(std::optional<QString> placeholder) {
    edit_->setPlaceholderText(placeholder.value_or(QString()));
}

void FormattedTextField::setEditMark(std::optional<FieldEditMark> mark) { label_->setEditMark(std::move(mark)); }

void FormattedTextField::commit() {
    const QString text = edit_->text();
    // Blank text clears the value and is not treated as a mistake. Clearing a field that already
    // holds an invalid value reports nothing.
    if (text.trimmed().isEmpty()) {
        setValue(QVariant());
        return;
    }
    const std::optional<QVariant> parsed = formatter_->value(text);
    if (!parsed) {
        // Not a value: the field shows the value it holds again.
        setShownText(edit_, formatter_->text(value_));
        return;
    }
    setValue(*parsed);
}

// MARK: editor

TextEditor::TextEditor(QString title, QString text, QWidget* parent) : QWidget(parent) {
    QVBoxLayout* column = inputColumn(this);
    label_ = new FieldLabel(std::move(title));
    header_ = headerRow(column, label_);

    editor_ = new PlainTextEdit;
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setPlainText(text);
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Lines wrap at the width of the editor, so there is nothing to scroll sideways.
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab moves on to the next field instead of typing a tab character.
    editor_->setTabChangesFocus(true);
    // What the user types stays as typed.
    editor_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    editor_->setAccessibleName(label_->title());
    makePlain(editor_);
    makePlain(editor_->viewport());
    applyValueTextColor(editor_);
    // This margin is part of the height: updateHeight() adds it once above and once below the
    // text.
    editor_->document()->setDocumentMargin(4);
    surface_ = new InputSurfaceFrame(editor_);
    // The surface is as tall as the editor in it: the editor's height decides.
    surface_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(surface_);

    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        updateHeight();
        updateCopyButton();
        if (reporter_.shouldReport()) Q_EMIT changed();
    });
    // The text was set before the signal was connected, so the first height has to be worked out
    // here.
    updateHeight();
}

QString TextEditor::text() const { return editor_->toPlainText(); }

void TextEditor::setText(const QString& text) {
    // setPlainText throws away the undo history and the cursor position, so equal text is left
    // alone.
    if (text != editor_->toPlainText()) editor_->setPlainText(text);
}

void TextEditor::setPlaceholder(std::optional<QString> placeholder) {
    editor_->setPlaceholderText(placeholder.value_or(QString()));
}

void TextEditor::setEditMark(std::optional<FieldEditMark> mark) { label_->setEditMark(std::move(mark)); }

void TextEditor::setCopyAction(std::function<bool()> action, std::optional<AppShortcut> shortcut) {
    copy_ = replaceCopyButton(copy_, header_, label_->title(), std::move(action), std::move(shortcut));
    if (!copy_) return;
    QSizePolicy policy = copy_->sizePolicy();
    // Keeps the button's space in the title row while it is hidden, so the row does not shift when
    // the first character is typed.
    policy.setRetainSizeWhenHidden(true);
    copy_->setSizePolicy(policy);
    updateCopyButton();
}

void TextEditor::updateCopyButton() {
    if (!copy_) return;
    // With nothing to copy the button keeps its place but cannot be seen, clicked or focused.
    const bool hasText = !editor_->document()->isEmpty();
    copy_->setEnabled(hasText);
    copy_->setVisible(hasText);
}

int TextEditor::editingAreaHeight() const { return editor_->height(); }

void TextEditor::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width wraps the lines differently and so changes the height. The round ends by itself,
    // because fixing the same height again does nothing.
    updateHeight();
}

void TextEditor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateHeight();
}

void TextEditor::updateHeight() {
    // Sum the laid-out height of the first blocks until the area is full: a long text is never
    // measured beyond the 400 points it can show.
    QTextDocument* document = editor_->document();
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    const qreal margin = document->documentMargin();
    // Starts with both margins, 8 in all. Three blocks 18 high give 8 + 54 = 62; with thirty of
    // them the loop stops after the 22nd, at 404, and the height is cut to 400.
    qreal height = 2 * margin;
    for (QTextBlock block = document->begin(); block.isValid() && height < kMaximumHeight; block = block.next())
        height += layout->blockBoundingRect(block).height();
    // An empty document gets the height of one line in the editor's font in place of the measured
    // sum.
    if (document->isEmpty()) height = 2 * margin + QFontMetricsF(editor_->font()).lineSpacing();
    // Rounded up so that a fraction of a pixel does not cut off the last line. Past the maximum
    // the editor scrolls.
    const int area = std::clamp(static_cast<int>(std::ceil(height)), kMinimumHeight, kMaximumHeight);
    editor_->setFixedHeight(area);
}

// MARK: read-only field

ReadOnlyField::ReadOnlyField(QString title, QString value, QWidget* parent) : QWidget(parent) {
    QVBoxLayout* column = inputColumn(this);
    label_ = new FieldLabel(std::move(title));
    label_->setColor(FieldLabelColor::infoKeyLabel);
    header_ = headerRow(column, label_);
    value_ = new QLabel(value);
    // Plain text, so a value containing markup is shown as it is and not formatted.
    value_->setTextFormat(Qt::PlainText);
    value_->setWordWrap(true);
    // The value cannot be edited, but part of it can be selected with the mouse or the keyboard.
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Leading is the left side, or the right one in a right-to-left layout.
    value_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    value_->setAccessibleName(label_->title());
    value_->setFont(textFont(TextStyle::body));
    column->addWidget(value_);
}

void ReadOnlyField::setValue(const QString& value) { value_->setText(value); }

QString ReadOnlyField::value() const { return value_->text(); }

void ReadOnlyField::setEditMark(std::optional<FieldEditMark> mark) { label_->setEditMark(std::move(mark)); }

void ReadOnlyField::setCopyAction(std::function<bool()> action, std::optional<AppShortcut> shortcut) {
    // Always shown, also for an empty value.
    copy_ = replaceCopyButton(copy_, header_, label_->title(), std::move(action), std::move(shortcut));
}

}  // namespace vardel

#include "moc_text_inputs.cpp"
