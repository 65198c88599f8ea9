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

}  // namespace vardel
