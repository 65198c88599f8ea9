#pragma once

// A picture of a media record's editable generation values and edit state, every part optional:
// one type serves a full capture (undo), a restore narrowed to some fields, and a plain set of new
// values (an edit).

#include "Vardel/store/schema/metadata_field.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vardel {

class MediaEntity;

// Reads the nine generation values and the edit state of a media record into the members of the
// same names of out: the one list the snapshot and the batch editor's rows of unsaved records
// both take. Values is any type with those members (plain or optional).
template <class Media, class Values>
void readGenerationFields(const Media& media, Values& out) {
    out.prompt = media.prompt();
    out.negativePrompt = media.negativePrompt();
    out.sampler = media.sampler();
    out.scheduler = media.scheduler();
    out.seed = media.seed();
    out.model = media.model();
    out.steps = media.steps();
    out.guidanceScale = media.guidanceScale();
    out.denoise = media.denoise();
    out.editedFields = media.editedFields();
    out.hasUserEdits = media.hasUserEdits();
}

struct MetadataSnapshot {
    std::optional<std::string> prompt;
    std::optional<std::string> negativePrompt;
    std::optional<std::string> sampler;
    std::optional<std::string> scheduler;
    std::optional<std::string> seed;
    std::optional<std::string> model;
    std::optional<std::int32_t> steps;
    std::optional<double> guidanceScale;
    std::optional<double> denoise;
    std::optional<std::int32_t> editedFields;
    std::optional<bool> hasUserEdits;
    std::optional<std::int16_t> rating;
    std::optional<std::string> colorLabel;  // empty: no label
    std::optional<MetadataFieldSet> restoredFields;

    MetadataSnapshot() = default;
    // Captures the nine values and the edit state; rating and colour label stay absent.
    explicit MetadataSnapshot(const MediaEntity& media);

    // A copy keeping only the values of fields, the edit state unchanged, restoredFields = fields.
    MetadataSnapshot restoring(const MetadataFieldSet& fields) const;
    // The fields whose value is present.
    MetadataFieldSet presentFields() const;

    // Writes the snapshot into the record: as an edit when editedFields is absent, else as a
    // restore. Does not save.
    void apply(MediaEntity& media) const;

    friend bool operator==(const MetadataSnapshot&, const MetadataSnapshot&) = default;
};

}  // namespace vardel
