#pragma once

// The twelve editable values of the metadata inspector at one moment: the nine generation fields
// (steps twice: the single-record value and the batch value, where -1 means mixed), the rating and
// the colour label. Equal when every field is equal; a NaN number never equals anything.

#include "Vardel/store/schema/metadata_field.h"

#include <cstdint>
#include <string>

namespace vardel {

struct EditFieldValues {
    std::string prompt;
    std::string negativePrompt;
    std::string sampler;
    std::string scheduler;
    std::string seed;
    std::string model;
    int steps = 0;
    int stepsBatch = 0;
    double guidanceScale = 0;
    double denoise = 0;
    int rating = 0;
    std::string colorLabel;

    // The text of one of the six text fields; null for the three numbers.
    const std::string* text(MetadataField field) const;
    std::string* text(MetadataField field);

    friend bool operator==(const EditFieldValues&, const EditFieldValues&) = default;
};

// The six text fields in field order.
inline constexpr MetadataField kTextFields[] = {MetadataField::prompt,  MetadataField::negativePrompt,
                                                MetadataField::sampler, MetadataField::scheduler,
                                                MetadataField::seed,    MetadataField::model};

}  // namespace vardel
