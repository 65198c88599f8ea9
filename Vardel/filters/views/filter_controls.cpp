/*
 * Draws the small controls of a filter panel: a count, a checkbox row, a chip, a star and a colour
 * swatch. The on or off state is given at construction and nothing here changes it; a click only
 * runs the caller's callback or emits clicked(), and the owner decides what the new state is.
 * Custom-painted buttons read the palette on each paint, while the label-based ones set their
 * colours again when the palette changes. The state is also put into the accessible description.
 */
#include "Vardel/filters/views/filter_controls.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/app/accessibility_labels.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

namespace vardel {

// Spoken as the accessible description, since the chip, star and swatch are not made checkable and
// so have no checked state of their own to report.
QString checkedValue(bool on) { return on ? QStringLiteral("checked") : QStringLiteral("not checked"); }

// The fill comes from the caller's palette, and the box keeps its other colours.
void styleCheckBox(QCheckBox* box, const QPalette& palette) {
    QPalette p = box->palette();
    p.setColor(QPalette::Base, SharedColors::mediumFill(palette));
    box->setPalette(p);
}

namespace {

// Sets both text roles, and for every colour group, so a disabled widget gets the same colour.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

}  // namespace

// FilterCountText

FilterCountText::FilterCountText(std::int64_t count, QWidget* parent) : QLabel(parent) {
    setFont(textFont(TextStyle::subheadline));
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setCount(count);
}

// The number is written without group separators: 1234 gives "1234".
void FilterCountText::setCount(std::int64_t count) {
    count_ = count;
    setText(QString::number(count));
    // The same plural for every count, one included.
    setAccessibleName(QString::number(count) + QStringLiteral(" items"));
    restyle();
}

void FilterCountText::restyle() {
    // Setting the colour is itself a palette change: it is not answered again.
    if (restyling_) return;
    // setPalette() below sends a PaletteChange, which leads back here through changeEvent(). The
    // flag must be cleared afterwards, or later theme changes would be ignored.
    restyling_ = true;
    setTextColor(this, symbolTintColor(SymbolTint::secondary, palette()));
    restyling_ = false;
}

void FilterCountText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

// FilterCheckboxRow

namespace {

// A label that shortens its text in the middle when the row is too narrow for it (long model names
// keep their start and their file suffix); the whole text stays in the row's tooltip.
class ElidingLabel final : public QLabel {
public:
    // The parameter has been moved from by the time the body runs, so the label is filled from
    // full_.
    ElidingLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) { setText(full_); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Shortens full_ and not the text now shown, so the letters come back when the row grows
        // wider.
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        // A new font changes the text's width without any resize.
        if (event->type() == QEvent::FontChange) setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }

private:
    QString full_;
};

}  // namespace

FilterCheckboxRow::FilterCheckboxRow(QString label, bool isSelected, std::function<void()> action,
                                     std::optional<QColor> color, std::optional<std::int64_t> count,
                                     std::optional<QString> spokenLabel, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), isSelected_(isSelected), action_(std::move(action)), count_(count) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    check_ = new QCheckBox(this);
    check_->setChecked(isSelected_);
    // Reached with the Tab key; a click does not move the focus here.
    check_->setFocusPolicy(Qt::TabFocus);
    // A click shows the caller's answer, not the box's own toggle.
    connect(check_, &QCheckBox::clicked, this, [this] {
        // The box has already toggled itself when clicked() arrives, so it is set back first.
        // setChecked() does not emit clicked(), so this handler is not entered again.
        check_->setChecked(isSelected_);
        if (action_) action_();
    });
    row->addWidget(check_);
    if (color) {
        auto* dot = new QWidget(this);
        dot->setFixedSize(10, 10);
        // The radius is half of the 10 pixel side, which makes the square a circle.
        dot->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 5px;").arg(color->name()));
        row->addWidget(dot);
    }
    text_ = new ElidingLabel(label_, this);
    text_->setFont(textFont(TextStyle::callout));
    // Labels can come from stored data such as model names; anything in them that looks like
    // markup is shown as typed.
    text_->setTextFormat(Qt::PlainText);
    text_->setMinimumWidth(0);
    // Ignored keeps a long label from widening the row through its size hint; the layout gives the
    // label what is left, and it shortens itself to that.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(text_, 1);
    // No count means no number at all, while a count of zero is shown as 0.
    if (count_) {
        countText_ = new FilterCountText(*count_, this);
        row->addWidget(countText_);
    }
    const QString title = spokenLabel.value_or(label_);
    const std::optional<int> spokenCount = count_ ? std::optional<int>(static_cast<int>(*count_)) : std::nullopt;
    setAccessibleName(filterOptionAccessibilityLabel(title, spokenCount));
    setAccessibleDescription(checkedValue(isSelected_));
    // The keyboard focus lands on the inner box, so it needs the row's name as well.
    check_->setAccessibleName(accessibleName());
    setToolTip(label_);
    restyle();
}

// Only a known count of zero or less dims a row, and never a selected one, so a choice that
// matches nothing stays readable.
bool FilterCheckboxRow::isDimmed() const { return count_ && *count_ <= 0 && !isSelected_; }

// Changes the palettes of the children and not the row's own, so unlike FilterCountText it needs
// no guard against being called again.
void FilterCheckboxRow::restyle() {
    styleCheckBox(check_, palette());
    setTextColor(text_, symbolTintColor(isDimmed() ? SymbolTint::tertiary : SymbolTint::label, palette()));
}

void FilterCheckboxRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

// The labels and the dot pass their mouse events up to the row, while the box handles its own. A
// release outside the row, after dragging away, does nothing.
void FilterCheckboxRow::mouseReleaseEvent(QMouseEvent* event) {
    // The whole line is the checkbox's label.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && action_) action_();
}

// FilterChip

FilterChip::FilterChip(QString label, bool isOn, std::optional<QString> help, std::optional<QString> spokenLabel,
                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), isOn_(isOn) {
    setText(label);
    setFont(textFont(TextStyle::subheadline));
    setCursor(Qt::PointingHandCursor);
    setToolTip(help.value_or(label));
    setAccessibleName(spokenLabel.value_or(label));
    setAccessibleDescription(checkedValue(isOn));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The callback is moved into the connection and not kept as a member; an empty one is skipped.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

// Adds 8 pixels of padding and 1 of border on the left and right, and 2 and 1 above and below: a
// text 40 wide and 14 high gives 58 by 20.
QSize FilterChip::sizeHint() const {
    const QFontMetrics m(font());
    return {m.horizontalAdvance(text()) + 16 + 2, m.height() + 4 + 2};
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so that the 1 pixel outline falls on whole pixels and is not cut off
    // at the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    QColor fill = isOn_ ? symbolTintColor(SymbolTint::accent, palette()) : SharedColors::subtleFill(palette());
    if (isDown()) fill = fill.darker(110);
    p.fillPath(capsule, fill);
    p.setPen(QPen(SharedColors::hairline(palette()), 1));
    p.drawPath(capsule);
    p.setPen(isOn_ ? QColor(Qt::white) : symbolTintColor(SymbolTint::secondary, palette()));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

// FilterStarButton

FilterStarButton::FilterStarButton(bool filled, QString spoken, bool checked, QWidget* parent)
    : QAbstractButton(parent), filled_(filled) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(spoken);
    setAccessibleName(spoken);
    // Filled and checked are separate: with two stars chosen the first star is filled as well, but
    // it is not the chosen one.
    setAccessibleDescription(checkedValue(checked));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FilterStarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = symbolTintColor(filled_ ? SymbolTint::label : SymbolTint::tertiary, palette());
    SymbolIcons::paint(p, QRectF(rect()).adjusted(2, 2, -2, -2), filled_ ? "star.fill" : "star", color);
}

// FilterSwatch

FilterSwatch::FilterSwatch(QColor color, bool isSelected, bool isFaded, QString spoken, QWidget* parent)
    : QAbstractButton(parent), color_(color), selected_(isSelected), faded_(isFaded) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(spoken);
    setAccessibleName(spoken);
    setAccessibleDescription(checkedValue(isSelected));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FilterSwatch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The drawing has a fixed size: a dot 14 pixels across and a ring of diameter 20 around it,
    // which leaves a gap of 2 pixels between them.
    const QRectF box(0, 0, 22, 22);
    p.setOpacity(faded_ ? 0.35 : 1.0);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(box.adjusted(4, 4, -4, -4));
    // Full opacity again, so that the ring of a selected swatch stays clear when its colour is
    // faded.
    p.setOpacity(1.0);
    if (selected_) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(symbolTintColor(SymbolTint::label, palette()), 2));
        p.drawEllipse(box.adjusted(1, 1, -1, -1));
    }
}

}  // namespace vardel

#include "moc_filter_controls.cpp"
