#include "Vardel/components/steppers.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>

namespace vardel {

namespace {

QString decreaseLabel(const QString& label) { return QObject::tr("Decrease %1").arg(label); }
QString increaseLabel(const QString& label) { return QObject::tr("Increase %1").arg(label); }

void announceValue(QWidget* widget) {
    if (!QAccessible::isActive()) return;
    QAccessibleValueChangeEvent event(widget, QVariant());
    QAccessible::updateAccessibility(&event);
}

}  // namespace

BarStepper::BarStepper(QString label, std::int64_t value, std::int64_t minimum, std::int64_t maximum,
                       std::optional<QString> accessibilityHint, int height, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), value_(value), minimum_(std::min(minimum, maximum)),
      maximum_(std::max(minimum, maximum)), hint_(std::move(accessibilityHint)), height_(height) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The minus sign (U+2212), not a hyphen.
    minus_ = new OverlayBarButton("minus", decreaseLabel(label_), QString(QChar(0x2212)), height_);
    plus_ = new OverlayBarButton("plus", increaseLabel(label_), QStringLiteral("+"), height_);
    minus_->setFocusPolicy(Qt::NoFocus);
    plus_->setFocusPolicy(Qt::NoFocus);
    valueLabel_ = new QLabel;
    valueLabel_->setAlignment(Qt::AlignCenter);
    valueLabel_->setFont(textFont(TextStyle::callout));
    valueLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(minus_);
    row->addWidget(valueLabel_, 1);
    row->addWidget(plus_);
    connect(minus_, &QAbstractButton::clicked, this, [this] { step(-1); });
    connect(plus_, &QAbstractButton::clicked, this, [this] { step(1); });
    setAccessibleName(label_);
    setAccessibleDescription(hint_.value_or(QString()));
    setFixedHeight(height_);
    refresh();
}

QString BarStepper::valueText() const { return QLocale().toString(static_cast<qlonglong>(value_)); }

void BarStepper::setValue(std::int64_t value) {
    if (value == value_) return;
    value_ = value;
    refresh();
}

void BarStepper::step(int delta) {
    const std::int64_t wanted = delta < 0 ? (value_ <= minimum_ ? value_ : value_ - 1)
                                          : (value_ >= maximum_ ? value_ : value_ + 1);
    const std::int64_t next = std::min(maximum_, std::max(minimum_, wanted));
    if (next == value_) return;
    value_ = next;
    refresh();
    Q_EMIT valueChanged(value_);
}

void BarStepper::refresh() {
    valueLabel_->setText(valueText());
    minus_->setEnabled(canDecrement());
    plus_->setEnabled(canIncrement());
    announceValue(this);
}

QSize BarStepper::sizeHint() const { return QSize(height_ * 2 + valueLabel_->sizeHint().width() + 24, height_); }

void BarStepper::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right:
    case Qt::Key_Plus:
        step(1);
        event->accept();
        return;
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Minus:
        step(-1);
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void BarStepper::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(systemColors(palette()).accent, 1.5));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
}

// MARK: stepper field

StepperField::StepperField(QString label, QString text, std::optional<QString> prompt,
                           std::optional<QString> accessibilityHint, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), hint_(std::move(accessibilityHint)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    edit_ = new QLineEdit(text);
    edit_->setFrame(false);
    edit_->setTextMargins(0, 0, kTrailingTextMargin - InputSurfaceFrame::kHorizontalPadding, 0);
    edit_->setPlaceholderText(prompt.value_or(QString()));
    edit_->setAccessibleName(label_);
    edit_->setAccessibleDescription(hint_.value_or(QString()));
    applyValueTextColors(edit_);
    edit_->installEventFilter(this);
    auto* surface = new InputSurfaceFrame(edit_);
    row->addWidget(surface);

    auto* minus = new SymbolButton("minus", decreaseLabel(label_), kButtonSide, 10, surface);
    auto* plus = new SymbolButton("plus", increaseLabel(label_), kButtonSide, 10, surface);
    minus->setFocusPolicy(Qt::NoFocus);
    plus->setFocusPolicy(Qt::NoFocus);
    minus_ = minus;
    plus_ = plus;
    // Over the field's trailing edge, 2 points from it.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->setContentsMargins(0, 0, 2 - InputSurfaceFrame::kHorizontalPadding, 0);
    buttons->addWidget(minus);
    buttons->addWidget(plus);
    static_cast<QHBoxLayout*>(surface->layout())->addLayout(buttons);
    connect(minus, &QAbstractButton::clicked, this, [this] { requestStep(-1); });
    connect(plus, &QAbstractButton::clicked, this, [this] { requestStep(1); });
    connect(edit_, &QLineEdit::textEdited, this, &StepperField::textEdited);
    setAccessibleName(label_);
    setAccessibleDescription(hint_.value_or(QString()));
    setFocusProxy(edit_);
}

QString StepperField::text() const { return edit_->text(); }

void StepperField::setText(const QString& text) {
    if (text != edit_->text()) edit_->setText(text);
}

void StepperField::setCanDecrement(bool can) {
    canDecrement_ = can;
    minus_->setEnabled(can);
}

void StepperField::setCanIncrement(bool can) {
    canIncrement_ = can;
    plus_->setEnabled(can);
}

void StepperField::requestStep(int delta) {
    if (delta > 0 && canIncrement_) Q_EMIT stepRequested(1);
    else if (delta < 0 && canDecrement_) Q_EMIT stepRequested(-1);
}

bool StepperField::eventFilter(QObject* watched, QEvent* event) {
    // The number keeps the value colour of the look shown, also after a change of look.
    if (watched == edit_ && changesValueTextColors(event)) applyValueTextColors(edit_);
    if (watched == edit_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
            // Both arrows are taken even when the step is not allowed: they never move the caret
            // or the focus.
            if (event->type() == QEvent::KeyPress) requestStep(key->key() == Qt::Key_Up ? 1 : -1);
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace vardel

#include "moc_steppers.cpp"
