/*
 * Implements paths, search text and edit tracking of a media record, whose metadata is kept twice:
 * as current values and as read from the file. currentIndex and fileIndex pair the two copies, and
 * fieldMatchesFile compares them. Edits are marked by a mask with one bit per field, or by
 * hasUserEdits for the whole record, which normalizeLegacyEditFlag turns into a mask from metadata
 * version 2 on. applyFileMetadata, revert and restoreEditState read both marks and rewrite the
 * mask.
 */
#include "Vardel/store/schema/media_entity.h"

#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/store/schema/thumbnail_content_key.h"

#include <fmt/format.h>

#include <QDateTime>

#include <array>

namespace vardel {

namespace {

int currentIndex(MetadataField f) {
    switch (f) {
    case MetadataField::prompt: return MediaEntity::aPrompt;
    case MetadataField::negativePrompt: return MediaEntity::aNegativePrompt;
    case MetadataField::sampler: return MediaEntity::aSampler;
    case MetadataField::scheduler: return MediaEntity::aScheduler;
    case MetadataField::seed: return MediaEntity::aSeed;
    case MetadataField::model: return MediaEntity::aModel;
    case MetadataField::steps: return MediaEntity::aSteps;
    case MetadataField::guidanceScale: return MediaEntity::aGuidanceScale;
    case MetadataField::denoise: return MediaEntity::aDenoise;
    }
    return MediaEntity::aPrompt;
}

// Must name the counterpart of currentIndex for each field; a mismatch would compare and restore
// the wrong attribute.
int fileIndex(MetadataField f) {
    switch (f) {
    case MetadataField::prompt: return MediaEntity::aOriginalPrompt;
    case MetadataField::negativePrompt: return MediaEntity::aOriginalNegativePrompt;
    case MetadataField::sampler: return MediaEntity::aOriginalSampler;
    case MetadataField::scheduler: return MediaEntity::aOriginalScheduler;
    case MetadataField::seed: return MediaEntity::aOriginalSeed;
    case MetadataField::model: return MediaEntity::aOriginalModel;
    case MetadataField::steps: return MediaEntity::aOriginalSteps;
    case MetadataField::guidanceScale: return MediaEntity::aOriginalGuidanceScale;
    case MetadataField::denoise: return MediaEntity::aOriginalDenoise;
    }
    return MediaEntity::aOriginalPrompt;
}

}  // namespace

std::shared_ptr<ProjectEntity> MediaEntity::project() {
    return std::static_pointer_cast<ProjectEntity>(relatedObject("project"));
}

void MediaEntity::setProject(const std::shared_ptr<ProjectEntity>& project) { setRelatedObject("project", project); }

std::vector<std::shared_ptr<TagEntity>> MediaEntity::tags() {
    std::vector<std::shared_ptr<TagEntity>> out;
    for (auto& o : related("tags")) out.push_back(std::static_pointer_cast<TagEntity>(o));
    return out;
}

void MediaEntity::addTagsObject(const std::shared_ptr<TagEntity>& tag) { addRelated("tags", tag); }
void MediaEntity::removeTagsObject(const std::shared_ptr<TagEntity>& tag) { removeRelated("tags", tag); }

std::string MediaEntity::fileName() const {
    const std::string path = relativePath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/c.png" gives "a/b". A bare file name gives none, and so does "/c.png", whose only slash is
// at 0.
std::optional<std::string> MediaEntity::folderRelativePath() const {
    const std::string path = relativePath();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return path.substr(0, slash);
}

// Any other type, an empty one included, counts as an image.
MediaKind MediaEntity::mediaKind() const {
    const auto type = mediaType();
    if (type == "video") return MediaKind::video;
    if (type == "audio") return MediaKind::audio;
    return MediaKind::image;
}

std::string MediaEntity::thumbnailContentKey() const {
    return vardel::thumbnailContentKey(fileHash(), fileDate(), fileSize());
}

void MediaEntity::updateSearchableText() {
    // The pieces are read in place where they are texts; other values as their text.
    std::array<std::string, 6> converted;
    std::size_t conversions = 0;
    // Returns a view into the stored value or into converted. That array never moves its strings,
    // so earlier views stay valid; its six places match the six calls below.
    const auto piece = [&](int index) -> std::string_view {
        const Value& v = value(index);
        if (const auto* s = std::get_if<std::string>(&v)) return *s;
        std::string& out = converted.at(conversions++);
        out = optionalText(index).value_or(std::string());
        return out;
    };
    std::string_view name = piece(aRelativePath);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::vector<std::string_view> pieces{name, piece(aPrompt), piece(aNegativePrompt), piece(aModel), piece(aSampler),
                                         piece(aSeed)};
    std::vector<std::string> tagNames;
    if (managedObjectContext())
        for (const auto& tag : tags()) tagNames.push_back(tag->name());
    // Added only once tagNames is full, since a growing vector could move the strings these views
    // point to.
    pieces.insert(pieces.end(), tagNames.begin(), tagNames.end());
    std::string text;
    std::size_t length = 0;
    for (const auto& p : pieces) length += p.size() + 1;
    text.reserve(length);
    for (const auto& p : pieces) {
        // Empty pieces leave no double bar: path "x/Cat.PNG", prompt "A dog" and nothing else give
        // "cat.png|a dog".
        if (p.empty()) continue;
        const std::size_t before = text.size();
        if (!text.empty()) text += '|';
        const std::size_t start = text.size();
        appendLowercased(text, p);
        // A piece whose lower case is empty adds no separator either.
        if (text.size() == start) text.resize(before);
    }
    // Stored last, because until then the pieces may point into this record's own values.
    setValue(aSearchableText, Value(std::move(text)));
}

Value MediaEntity::currentValue(MetadataField field) const { return value(currentIndex(field)); }
Value MediaEntity::fileValue(MetadataField field) const { return value(fileIndex(field)); }
void MediaEntity::setCurrentValue(MetadataField field, const Value& v) { setValue(currentIndex(field), v); }
void MediaEntity::setFileValue(MetadataField field, const Value& v) { setValue(fileIndex(field), v); }

// Writes the same metadata into the current and the file copy, so the fields start out matching
// the file. A failed read stores version 0, which keeps normalizeLegacyEditFlag and the copying in
// revert switched off. The edited mask is not set here, nor is updateSearchableText called.
void MediaEntity::apply(const MediaMetadata& m) {
    setMetadataVersion(m.readFailed ? 0 : currentMetadataVersion);
    setAspectRatio(m.aspectRatio);
    setCreatedAt(QDateTime::currentDateTimeUtc());
    setRelativePath(m.relativePath);
    setFileDate(m.fileDate);
    setFileDateNanoseconds(m.fileDateNanoseconds);
    setFileSize(m.fileSize);
    setGuidanceScale(m.guidanceScale);
    // The generation texts are always texts (empty when the file has none), each copied once.
    setValue(aModel, Value(m.model));
    setValue(aNegativePrompt, Value(m.negativePrompt));
    setFileValues(m);
    setValue(aPrompt, Value(m.prompt));
    setValue(aSampler, Value(m.sampler));
    setValue(aScheduler, Value(m.scheduler));
    setValue(aSeed, Value(m.seed));
    setSteps(m.steps);
    setDenoise(m.denoise);
    setSourcePlatform(m.sourcePlatform);
    setMediaType(m.mediaType);
    setDuration(m.duration);
    setFrameRate(m.frameRate);
    setCodec(m.codec);
    setWidth(m.width);
    setHeight(m.height);
    setUpscaleScale(m.upscaleScale);
    setFileHash(m.fileHash);
}

void MediaEntity::setFileValues(const MediaMetadata& m) {
    setValue(aOriginalPrompt, Value(m.prompt));
    setValue(aOriginalNegativePrompt, Value(m.negativePrompt));
    setValue(aOriginalSampler, Value(m.sampler));
    setValue(aOriginalScheduler, Value(m.scheduler));
    setValue(aOriginalSeed, Value(m.seed));
    setValue(aOriginalModel, Value(m.model));
    setInteger(aOriginalSteps, m.steps);
    setReal(aOriginalGuidanceScale, m.guidanceScale);
    setReal(aOriginalDenoise, m.denoise);
}

// Integers are compared in 32 bits, decimals exactly, and texts without surrounding white space,
// so " cat " matches "cat" and is no edit.
bool MediaEntity::fieldMatchesFile(MetadataField field) const {
    switch (metadata_field::storage(field)) {
    case metadata_field::Storage::integer:
        return static_cast<std::int32_t>(integer(currentIndex(field))) ==
               static_cast<std::int32_t>(integer(fileIndex(field)));
    case metadata_field::Storage::decimal: return real(currentIndex(field)) == real(fileIndex(field));
    case metadata_field::Storage::text:
        return trimmedWhitespace(text(currentIndex(field))) == trimmedWhitespace(text(fileIndex(field)));
    }
    return true;
}

MetadataFieldSet MediaEntity::fieldsDifferingFromFile(const MetadataFieldSet& fields) const {
    MetadataFieldSet out;
    for (MetadataField f : fields)
        if (!fieldMatchesFile(f)) out.insert(f);
    return out;
}

// The flag does not say which field was edited, so each field that differs from the file gets a
// bit: if just the prompt differs, the mask holds just the prompt. Below version 2 the flag stays,
// and the callers here go on treating every field as edited.
void MediaEntity::normalizeLegacyEditFlag() {
    if (!hasUserEdits() || metadataVersion() < 2) return;
    setHasUserEdits(false);
    setEditedFields(metadata_field::mask(fieldsDifferingFromFile(metadata_field::allFields())));
}

// The file copy must be replaced first, because the comparisons after it are against the new
// values. An edited field that still differs keeps its value and bit; the rest take the file's
// value. With the prompt edited to "cat" and a new file prompt "bird", "cat" stays; if the file
// now says "cat" too, the bit goes. Unedited steps of 20 become the file's 30.
void MediaEntity::applyFileMetadata(const MediaMetadata& m) {
    setFileValues(m);
    normalizeLegacyEditFlag();
    const MetadataFieldSet candidates = hasUserEdits()
                                            ? metadata_field::allFields()
                                            : metadata_field::filter(metadata_field::allFields(), editedFields());
    const MetadataFieldSet keep = fieldsDifferingFromFile(candidates);
    setEditedFields(metadata_field::mask(keep));
    for (MetadataField f : metadata_field::allFields())
        if (keep.count(f) == 0) setCurrentValue(f, fileValue(f));
}

// With prompt and seed edited, reverting the prompt clears its bit and restores its file value,
// while the seed keeps both bit and value. Fields that were not edited are ignored. If the
// whole-record flag was set, all fields not given end up in the mask.
bool MediaEntity::revert(const MetadataFieldSet& fields) {
    const MetadataFieldSet edited = hasUserEdits()
                                        ? metadata_field::allFields()
                                        : metadata_field::filter(metadata_field::allFields(), editedFields());
    MetadataFieldSet remaining;
    for (MetadataField f : edited)
        if (fields.count(f) == 0) remaining.insert(f);
    setHasUserEdits(false);
    setEditedFields(metadata_field::mask(remaining));
    // Below version 2 no value is copied, though the marks have changed by now; false tells the
    // caller so.
    if (metadataVersion() < 2) return false;
    for (MetadataField f : edited)
        if (fields.count(f)) setCurrentValue(f, fileValue(f));
    return true;
}

// Restores just the edit marks of the given fields; the values are not written here.
void MediaEntity::restoreEditState(const MetadataFieldSet& fields, const EditStateSnapshot& snapshot) {
    normalizeLegacyEditFlag();
    const bool snapshotLegacy = snapshot.hasUserEdits.value_or(false);
    if (snapshotLegacy && metadataVersion() < 2) {
        setHasUserEdits(true);
    } else if (hasUserEdits()) {
        // The flag covers every field, so it is spelled out as a full mask before single bits can
        // be cleared.
        setEditedFields(metadata_field::allFieldsMask);
        setHasUserEdits(false);
    }
    auto mask = static_cast<std::uint32_t>(editedFields());
    // With mask 10 and a field of value 3, clearing 1 << 3 = 8 leaves 2; a snapshot mask holding 8
    // makes it 10 again.
    for (MetadataField f : fields) mask &= ~(1u << static_cast<std::int32_t>(f));
    const auto snapshotMask = static_cast<std::uint32_t>(snapshot.editedFields.value_or(0));
    for (MetadataField f : fields) {
        const std::uint32_t bit = 1u << static_cast<std::int32_t>(f);
        // A snapshot with the flag names no fields, so from version 2 on the bit comes from
        // comparing the values, which must therefore be back in place before this call.
        const bool set = (snapshotLegacy && metadataVersion() >= 2) ? !fieldMatchesFile(f) : (snapshotMask & bit) != 0;
        if (set) mask |= bit;
    }
    setEditedFields(static_cast<std::int32_t>(mask));
}

// Numbers of zero or below give an empty text; steps of 20 give "20" and a decimal 7.5 gives
// "7.50".
std::string MediaEntity::fileValueText(MetadataField field) const {
    switch (metadata_field::storage(field)) {
    case metadata_field::Storage::text: return text(fileIndex(field));
    case metadata_field::Storage::integer: {
        const auto v = integer(fileIndex(field));
        return v > 0 ? std::to_string(v) : std::string();
    }
    case metadata_field::Storage::decimal: {
        const double v = real(fileIndex(field));
        return v > 0 ? fmt::format("{:.2f}", v) : std::string();
    }
    }
    return {};
}

}  // namespace vardel
