#pragma once

// The number formatter of the inspector's batch fields: a negative number (the batch's mixed
// marker) shows as the empty text; everything else, and all parsing, is the base formatter's.

#include "Vardel/components/text_inputs.h"

#include <memory>

namespace vardel {

class MixedBlankFormatter final : public ValueFormatter {
public:
    explicit MixedBlankFormatter(std::shared_ptr<const ValueFormatter> base) : base_(std::move(base)) {}
    QString text(const QVariant& value) const override {
        bool isNumber = false;
        const double number = value.toDouble(&isNumber);
        const bool numeric = value.metaType().id() != QMetaType::QString && isNumber;
        if (numeric && number < 0) return {};
        return base_->text(value);
    }
    std::optional<QVariant> value(const QString& text) const override { return base_->value(text); }

private:
    std::shared_ptr<const ValueFormatter> base_;
};

// The number formatter of the inspector's edit fields of steps, CFG scale and denoise, whose 0 is
// the record's "none" (the file holds no such value, and the display shows none): 0 shows as the
// empty text, so that editing shows no value the file does not hold (an emptied field is 0 again,
// as every emptied field is); every other number, and all parsing, is the base formatter's.
class UnsetBlankFormatter final : public ValueFormatter {
public:
    explicit UnsetBlankFormatter(std::shared_ptr<const ValueFormatter> base) : base_(std::move(base)) {}
    QString text(const QVariant& value) const override {
        bool isNumber = false;
        const double number = value.toDouble(&isNumber);
        const bool numeric = value.metaType().id() != QMetaType::QString && isNumber;
        if (numeric && number == 0) return {};
        return base_->text(value);
    }
    std::optional<QVariant> value(const QString& text) const override { return base_->value(text); }

private:
    std::shared_ptr<const ValueFormatter> base_;
};

}  // namespace vardel
