#include "Vardel/genpanel/views/generate_footer.h"

#include "Vardel/components/row_button.h"
#include "Vardel/components/steppers.h"

#include <QHBoxLayout>
#include <QShortcut>

namespace vardel {

QString GenerateFooter::buttonTitle(const GenerateFooterState& state) {
    if (state.isSubmitting)
        return state.backend == GenerationBackendID::comfyUI ? QStringLiteral("Sending\u2026")
                                                             : QStringLiteral("Generating\u2026");
    return state.isQueueing ? QStringLiteral("Add to Queue") : QStringLiteral("Generate");
}

QString GenerateFooter::helpText(const GenerateFooterState& state) {
    if (state.isEnabled)
        return (state.isQueueing ? QStringLiteral("Add to Queue") : QStringLiteral("Generate")) +
               QStringLiteral(" (Ctrl+\u21A9)");
    return state.unavailableReason.value_or(QStringLiteral("Generate"));
}

GenerateFooter::GenerateFooter(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    stepper_ = new BarStepper(QStringLiteral("Images"), 1, 1, 8, QStringLiteral("Images to generate, one after another"), 32);
    stepper_->setFixedWidth(96);
    stepper_->setToolTip(QStringLiteral(
        "Images to generate, one after another. With a Fixed seed, each image uses the next seed so they differ."));
    row->addWidget(stepper_);
    button_ = new RowButton(QStringLiteral("Generate"), RowButton::Style::prominent, 32);
    row->addWidget(button_, 1);
    connect(stepper_, &BarStepper::valueChanged, this, [this](std::int64_t value) {
        const int count = static_cast<int>(std::clamp<std::int64_t>(value, 1, 8));
        if (count == state_.imageCount) return;
        state_.imageCount = count;
        emit imageCountChanged(count);
    });
    connect(button_, &QAbstractButton::clicked, this, [this] {
        if (buttonEnabled(state_)) emit generate();
    });
    shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    shortcut_->setContext(Qt::WindowShortcut);
    connect(shortcut_, &QShortcut::activated, this, [this] {
        if (isVisible() && buttonEnabled(state_)) emit generate();
    });
    setState(state_);
}

void GenerateFooter::setState(const GenerateFooterState& state) {
    state_ = state;
    state_.imageCount = std::clamp(state.imageCount, 1, 8);
    if (stepper_->value() != state_.imageCount) stepper_->setValue(state_.imageCount);
    button_->setText(buttonTitle(state_));
    button_->setEnabled(buttonEnabled(state_));
    // A disabled form's shortcut stands aside, so another form of the window may take the keys.
    shortcut_->setEnabled(buttonEnabled(state_));
    button_->setToolTip(helpText(state_));
    button_->setAccessibleName(buttonTitle(state_));
    button_->updateGeometry();
}

}  // namespace vardel
