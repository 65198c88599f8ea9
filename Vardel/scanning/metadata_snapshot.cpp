/*
 * Turns the optional fields of a snapshot into stored values and writes them to a media record. A
 * field without a value becomes monostate, which apply takes as "leave the record's field alone".
 * Whether editedFields is set decides how apply works: without it the values are a new edit and
 * the edited bits are worked out field by field, with it they are an earlier state whose edit
 * marks are put back too. restoring() narrows a snapshot to some fields and notes which, so that
 * apply can limit the edit marks to them.
 */
#include "Vardel/scanning/metadata_snapshot.h"

#include "Vardel/store/schema/media_entity.h"

#include <string_view>
#include <variant>

namespace vardel {

namespace {

// Gives a view into the caller's text, valid only as long as that text is. Text of nothing but
// white space gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The snapshot's value of a field as a stored value; monostate when absent.
Value snapshotValue(const MetadataSnapshot& s, MetadataField field) {
    // A string that is set but empty is still a value, not an absent one, so apply can use it to
    // clear a text.
    auto text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(std::monostate{}); };
    switch (field) {
    case MetadataField::prompt: return text(s.prompt);
    case MetadataField::negativePrompt: return text(s.negativePrompt);
    case MetadataField::sampler: return text(s.sampler);
    case MetadataField::scheduler: return text(s.scheduler);
    case MetadataField::seed: return text(s.seed);
    case MetadataField::model: return text(s.model);
    case MetadataField::steps: return s.steps ? Value(std::int64_t{*s.steps}) : Value(std::monostate{});
    case MetadataField::guidanceScale: return s.guidanceScale ? Value(*s.guidanceScale) : Value(std::monostate{});
    case MetadataField::denoise: return s.denoise ? Value(*s.denoise) : Value(std::monostate{});
    }
    return std::monostate{};
}

// The type held by the new value picks the comparison, and a current value that is missing counts
// as empty text or zero: steps of 0 on a record without steps is no change. Only the current text
// is trimmed, so "cat" equals a stored " cat ", but " cat " differs from a stored "cat".
bool unchanged(const Value& value, const Value& current) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        const auto* now = std::get_if<std::string>(&current);
        return *text == trimmed(now ? std::string_view(*now) : std::string_view());
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        const auto* now = std::get_if<std::int64_t>(&current);
        return static_cast<std::int32_t>(now ? *now : 0) == static_cast<std::int32_t>(*number);
    }
    // The current number may be held as an integer: a stored 7 equals a new 7.0.
    if (const auto* real = std::get_if<double>(&value)) {
        double now = 0;
        if (const auto* d = std::get_if<double>(&current)) now = *d;
        else if (const auto* i = std::get_if<std::int64_t>(&current)) now = static_cast<double>(*i);
        return *real == now;  // a NaN never compares equal
    }
    return false;
}

}  // namespace

MetadataSnapshot::MetadataSnapshot(const MediaEntity& media) { readGenerationFields(media, *this); }

// Fields outside the set come out empty, so applying the result does not touch them. The edit
// state is copied whole, and restoredFields tells apply which part of it counts. Rating and colour
// label are not carried over.
MetadataSnapshot MetadataSnapshot::restoring(const MetadataFieldSet& fields) const {
    MetadataSnapshot out;
    auto keep = [&](MetadataField f, const auto& value) {
        // Both branches need the same type, hence an empty optional of the field's own type.
        return fields.count(f) ? value : std::remove_cvref_t<decltype(value)>{};
    };
    out.prompt = keep(MetadataField::prompt, prompt);
    out.negativePrompt = keep(MetadataField::negativePrompt, negativePrompt);
    out.sampler = keep(MetadataField::sampler, sampler);
    out.scheduler = keep(MetadataField::scheduler, scheduler);
    out.seed = keep(MetadataField::seed, seed);
    out.model = keep(MetadataField::model, model);
    out.steps = keep(MetadataField::steps, steps);
    out.guidanceScale = keep(MetadataField::guidanceScale, guidanceScale);
    out.denoise = keep(MetadataField::denoise, denoise);
    out.editedFields = editedFields;
    out.hasUserEdits = hasUserEdits;
    out.restoredFields = fields;
    return out;
}

MetadataFieldSet MetadataSnapshot::presentFields() const {
    MetadataFieldSet out;
    for (MetadataField f : metadata_field::allFields())
        if (!std::holds_alternative<std::monostate>(snapshotValue(*this, f))) out.insert(f);
    return out;
}

void MetadataSnapshot::apply(MediaEntity& media) const {
    if (!editedFields) {
        // New values from an edit: only changed fields are written, and each one's edited bit
        // follows whether it now matches the value read from the file.
        media.normalizeLegacyEditFlag();
        // Below version 2 the record's file values are not consulted, and each changed field is
        // marked as edited.
        const bool hasFileValues = media.metadataVersion() >= 2;
        // Read after the normalisation, so the bits start from what that leaves in the record.
        // Unsigned, for the shifts and the complement below.
        auto mask = static_cast<std::uint32_t>(media.editedFields());
        for (MetadataField f : metadata_field::allFields()) {
            const Value value = snapshotValue(*this, f);
            if (std::holds_alternative<std::monostate>(value)) continue;
            // An unchanged field keeps its edited bit, whichever way it stands.
            if (unchanged(value, media.currentValue(f))) continue;
            // Must come before fieldMatchesFile, which has to judge the new value. For a field
            // numbered 3 the bit is 8: a mask of 9 becomes 1 when the edit returns to the file's
            // value, and a mask of 1 becomes 9 when it departs from it.
            media.setCurrentValue(f, value);
            const std::uint32_t bit = 1u << static_cast<std::int32_t>(f);
            if (hasFileValues && media.fieldMatchesFile(f)) mask &= ~bit;
            else mask |= bit;
        }
        if (static_cast<std::int32_t>(mask) != media.editedFields()) media.setEditedFields(static_cast<std::int32_t>(mask));
    } else {
        // Restoring writes each value present without comparing it first; the edit marks come from
        // the snapshot instead of being worked out.
        for (MetadataField f : metadata_field::allFields()) {
            const Value value = snapshotValue(*this, f);
            if (!std::holds_alternative<std::monostate>(value)) media.setCurrentValue(f, value);
        }
        // A snapshot narrowed by restoring() passes its field set along with the edit state; a
        // full one replaces the record's marks outright, with a missing user edit flag taken as
        // false.
        if (restoredFields) {
            media.restoreEditState(*restoredFields, {editedFields, hasUserEdits});
        } else {
            media.setEditedFields(*editedFields);
            media.setHasUserEdits(hasUserEdits.value_or(false));
        }
    }
    if (rating) media.setRating(*rating);
    // No label leaves the record's label alone, while an empty one removes it.
    if (colorLabel) media.setColorLabel(colorLabel->empty() ? std::nullopt : colorLabel);
    // Comes last, once the fields have their new values.
    media.updateSearchableText();
}

}  // namespace vardel
