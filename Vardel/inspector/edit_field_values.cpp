#include "Vardel/inspector/edit_field_values.h"

namespace vardel {

const std::string* EditFieldValues::text(MetadataField field) const {
    return const_cast<EditFieldValues*>(this)->text(field);
}

std::string* EditFieldValues::text(MetadataField field) {
    switch (field) {
    case MetadataField::prompt: return &prompt;
    case MetadataField::negativePrompt: return &negativePrompt;
    case MetadataField::sampler: return &sampler;
    case MetadataField::scheduler: return &scheduler;
    case MetadataField::seed: return &seed;
    case MetadataField::model: return &model;
    case MetadataField::steps:
    case MetadataField::guidanceScale:
    case MetadataField::denoise: return nullptr;
    }
    return nullptr;
}

}  // namespace vardel
