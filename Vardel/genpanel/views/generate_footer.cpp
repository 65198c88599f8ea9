/*
 * Shows a GenerateFooterState in the stepper, button and tooltip, and turns clicks and key presses
 * back into signals. A new state enters through setState, which stores a corrected copy in state_
 * and updates the widgets from it. The click and shortcut handlers read state_ again when they
 * fire, so they act on the latest state. The folder line has its own path: setDestination keeps
 * the full text and resizeEvent cuts it to the width at hand.
 */
#include "Vardel/genpanel/views/generate_footer.h"

#include "Vardel/components/row_button.h"
#include "Vardel/components/steppers.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QShortcut>

namespace vardel {

// Submitting wins over queueing: with both flags set and the comfyUI backend the title is
// "Sending…", not "Add to Queue".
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
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    destinationRow_ = new QWidget;
    auto* line = new QHBoxLayout(destinationRow_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    line->addWidget(new SymbolView("folder", SymbolTint::secondary, 11));
    destination_ = new QLabel;
    destination_->setFont(textFont(TextStyle::caption));
    destination_->setForegroundRole(QPalette::PlaceholderText);
    destination_->setTextFormat(Qt::PlainText);
    // Ignored lets the label become narrower than its text, so a long path cannot widen the form;
    // resizeEvent fits the text to the label instead.
    destination_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(destination_, 1);
    destinationRow_->hide();
    column->addWidget(destinationRow_);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    column->addLayout(row);
    stepper_ = new BarStepper(QStringLiteral("Images"), 1, 1, 8, QStringLiteral("Images to generate, one after another"), 32);
    stepper_->setFixedWidth(96);
    stepper_->setToolTip(QStringLiteral(
        "Images to generate, one after another. With a Fixed seed, each image uses the next seed so they differ."));
    row->addWidget(stepper_);
    button_ = new RowButton(QStringLiteral("Generate"), RowButton::Style::prominent, 32);
    row->addWidget(button_, 1);
    connect(stepper_, &BarStepper::valueChanged, this, [this](std::int64_t value) {
        const int count = static_cast<int>(std::clamp<std::int64_t>(value, 1, 8));
        // setState stores the count before it moves the stepper, so a change it causes stops here
        // and is not reported as the user's.
        if (count == state_.imageCount) return;
        state_.imageCount = count;
        emit imageCountChanged(count);
    });
    connect(button_, &QAbstractButton::clicked, this, [this] {
        if (buttonEnabled(state_)) emit generate();
    });
    // Return and the keypad's Enter are different keys in Qt, so each needs its own shortcut.
    shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    enterShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    for (QShortcut* shortcut : {shortcut_, enterShortcut_}) {
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (isVisible() && buttonEnabled(state_)) emit generate();
        });
    }
    // The default state is not enabled, so the button and both shortcuts start off.
    setState(state_);
}

void GenerateFooter::setState(const GenerateFooterState& state) {
    state_ = state;
    // A count of 0 becomes 1 and 12 becomes 8, so state() can differ from what the caller passed
    // in.
    state_.imageCount = std::clamp(state.imageCount, 1, 8);
    if (stepper_->value() != state_.imageCount) stepper_->setValue(state_.imageCount);
    button_->setText(buttonTitle(state_));
    button_->setEnabled(buttonEnabled(state_));
    // A disabled form's shortcut stands aside, so another form of the window may take the keys.
    shortcut_->setEnabled(buttonEnabled(state_));
    enterShortcut_->setEnabled(buttonEnabled(state_));
    button_->setToolTip(helpText(state_));
    button_->setAccessibleName(buttonTitle(state_));
    button_->updateGeometry();
}

void GenerateFooter::setDestination(const QString& text, const QString& folder) {
    destinationText_ = text.isEmpty() ? QString() : QStringLiteral("Saves to ") + text;
    destination_->setToolTip(folder.isEmpty() ? destinationText_ : QStringLiteral("Images are saved in ") + folder);
    destination_->setAccessibleName(destinationText_);
    destinationRow_->setVisible(!text.isEmpty());
    // New text alone brings no resize, so the cut is redone by hand; the null event makes
    // resizeEvent skip the base class.
    resizeEvent(nullptr);
}

// Cuts the stored full text, not the text on show, so a wider footer brings letters back. The
// middle goes, which keeps "Saves to" and the last folder. A label narrower than 60 pixels is
// treated as 60 wide.
void GenerateFooter::resizeEvent(QResizeEvent* event) {
    if (event) QWidget::resizeEvent(event);
    // The end of a long path stays visible.
    destination_->setText(QFontMetrics(destination_->font())
                              .elidedText(destinationText_, Qt::ElideMiddle, std::max(60, destination_->width())));
}

}  // namespace vardel

#include "moc_generate_footer.cpp"
