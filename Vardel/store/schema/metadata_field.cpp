/*
 * Packs sets of generation fields into the bits of an edit mask and, in filter, narrows a set to
 * the fields whose bits a mask has.
 */
#include "Vardel/store/schema/metadata_field.h"

namespace vardel::metadata_field {

std::optional<MetadataField> fromRaw(std::int32_t raw) {
    // The bound 8 is repeated in allFields, so a new field must raise both, and allFieldsMask with
    // them.
    if (raw < 0 || raw > 8) return std::nullopt;
    return static_cast<MetadataField>(raw);
}

Storage storage(MetadataField field) {
    switch (field) {
    case MetadataField::steps: return Storage::integer;
    case MetadataField::guidanceScale:
    case MetadataField::denoise: return Storage::decimal;
    default: return Storage::text;
    }
}

const MetadataFieldSet& allFields() {
    static const MetadataFieldSet all = [] {
        MetadataFieldSet s;
        for (std::int32_t i = 0; i <= 8; ++i) s.insert(static_cast<MetadataField>(i));
        return s;
    }();
    return all;
}

std::int32_t mask(const MetadataFieldSet& fields) {
    std::uint32_t m = 0;
    for (MetadataField f : fields) {
        const auto raw = static_cast<std::int32_t>(f);
        // Shifting a 32-bit value by 32 or more is undefined, hence the range check; steps and
        // denoise give 64 + 256 = 320.
        if (raw >= 0 && raw < 32) m |= (1u << raw);
    }
    return static_cast<std::int32_t>(m);
}

MetadataFieldSet filter(const MetadataFieldSet& fields, std::int32_t editedMask) {
    MetadataFieldSet out;
    for (MetadataField f : fields) {
        const auto raw = static_cast<std::int32_t>(f);
        if (raw >= 0 && raw < 32 && (static_cast<std::uint32_t>(editedMask) & (1u << raw))) out.insert(f);
    }
    return out;
}

}  // namespace vardel::metadata_field
