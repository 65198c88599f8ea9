#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace vardel {

// The nine editable generation fields; the raw value is the field's bit in editedFields.
enum class MetadataField : std::int32_t {
    prompt = 0,
    negativePrompt = 1,
    sampler = 2,
    scheduler = 3,
    seed = 4,
    model = 5,
    steps = 6,
    guidanceScale = 7,
    denoise = 8,
};

using MetadataFieldSet = std::set<MetadataField>;

namespace metadata_field {

enum class Storage { text, integer, decimal };

// The field of a raw value 0 to 8; none otherwise.
std::optional<MetadataField> fromRaw(std::int32_t raw);
Storage storage(MetadataField field);
// All nine fields, in raw-value order.
const MetadataFieldSet& allFields();
// The bits of the fields' raw values, OR-ed; raw values of 32 and above add nothing.
std::int32_t mask(const MetadataFieldSet& fields);
// The fields of the set whose bit is set in the mask.
MetadataFieldSet filter(const MetadataFieldSet& fields, std::int32_t editedMask);

inline constexpr std::int32_t allFieldsMask = 511;

}  // namespace metadata_field

}  // namespace vardel
