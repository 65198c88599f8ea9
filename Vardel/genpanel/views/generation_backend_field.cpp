/*
 * Offers the backends in a pop-up picker and passes the user's choice to the onSelect callback.
 * The constructor builds an empty picker and lets set() fill it, so first use and later updates
 * take the same path. available_ decides both visibility and the size hints, which fall to zero
 * below two backends.
 */
#include "Vardel/genpanel/views/generation_backend_field.h"

#include "Vardel/components/pickers.h"
#include "Vardel/components/text_inputs.h"

#include <QVBoxLayout>

namespace vardel {

namespace {

// A backend travels through the picker as an int; the selection and the choice handler use the
// same conversion, so all three must change together.
std::vector<PickerOption> optionsOf(const std::vector<GenerationBackendID>& available) {
    std::vector<PickerOption> options;
    for (GenerationBackendID backend : available)
        options.push_back({GenerationBackendField::title(backend), QVariant(static_cast<int>(backend))});
    return options;
}

}  // namespace

QString GenerationBackendField::title(GenerationBackendID backend) {
    return backend == GenerationBackendID::comfyUI ? QStringLiteral("ComfyUI") : QStringLiteral("This Computer");
}

GenerationBackendField::GenerationBackendField(std::vector<GenerationBackendID> available, GenerationBackendID selection,
                                               std::function<void(GenerationBackendID)> onSelect, QWidget* parent)
    : QWidget(parent), onSelect_(std::move(onSelect)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new FieldLabel(QStringLiteral("Runs on")));
    picker_ = new FillingPopUpPicker(QStringLiteral("Runs on"), {}, QVariant(static_cast<int>(selection)));
    picker_->setToolTip(QStringLiteral("Generate on this computer or with your ComfyUI server"));
    column->addWidget(picker_);
    connect(picker_, &FillingPopUpPicker::selectionChosen, this, [this](const QVariant& value) {
        // The callback may be empty; a choice then changes the picker alone.
        if (onSelect_) onSelect_(static_cast<GenerationBackendID>(value.toInt()));
    });
    set(std::move(available), selection);
}

void GenerationBackendField::set(std::vector<GenerationBackendID> available, GenerationBackendID selection) {
    available_ = std::move(available);
    // The options are replaced before the selection is set, so the selection is looked up among
    // the new ones.
    picker_->setOptions(optionsOf(available_), std::nullopt);
    picker_->setSelection(QVariant(static_cast<int>(selection)));
    setVisible(available_.size() >= 2);
    updateGeometry();
}

// Depends on available_, which is why set() ends with updateGeometry(): a layout would otherwise
// keep the old hint.
QSize GenerationBackendField::sizeHint() const {
    return available_.size() < 2 ? QSize(0, 0) : QWidget::sizeHint();
}

QSize GenerationBackendField::minimumSizeHint() const {
    return available_.size() < 2 ? QSize(0, 0) : QWidget::minimumSizeHint();
}

}  // namespace vardel

#include "moc_generation_backend_field.cpp"
