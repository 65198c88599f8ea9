#pragma once

// One media file of a project (image, video or audio): its path within the project's folder, file
// facts, the generation settings read from it (and their originals once the user edits them), its
// rating, colour label and searchable text, and its tags.
//
// Threads: the main context's media live on the GUI thread, where the project window, the inspector
// and the viewer read them and the user's edits (ratings, labels, tags, settings) change them; the
// folder scan, the metadata reread, the content-hash backfill, the launch backfills and the media
// operations (moves, renames, trash) insert, change and delete their own copies in background
// contexts, each on the worker thread of its task. Like every record it is held and changed only on
// the thread of the object context that fetched or inserted it; other contexts' saves reach the
// main context's copy on the GUI thread (mergeChanges).

#include "Vardel/store/engine/managed_object.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/store/schema/media_metadata.h"
#include "Vardel/store/schema/metadata_field.h"

namespace vardel {

class ProjectEntity;
class TagEntity;

class MediaEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "MediaEntity";
    enum Attribute {
        aId, aRelativePath, aCreatedAt, aFileDate, aFileSize, aFileHash, aAspectRatio, aWidth, aHeight, aMediaType,
        aDuration, aFrameRate, aCodec, aSourcePlatform, aPrompt, aNegativePrompt, aSampler, aScheduler, aSeed, aModel,
        aSteps, aGuidanceScale, aDenoise, aOriginalPrompt, aOriginalNegativePrompt, aOriginalSampler,
        aOriginalScheduler, aOriginalSeed, aOriginalModel, aOriginalSteps, aOriginalGuidanceScale, aOriginalDenoise,
        aHasUserEdits, aEditedFields, aMetadataVersion, aUpscaleScale, aRating, aColorLabel, aSearchableText, aProject,
        aFileDateNanoseconds,
    };
    static const EntityDescription& description();
    MediaEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit MediaEntity(std::vector<Value> row);

    static constexpr std::int16_t currentMetadataVersion = 6;

    std::string relativePath() const { return text(aRelativePath); }
    void setRelativePath(std::string_view v) { setText(aRelativePath, v); }
    std::optional<QDateTime> createdAt() const { return date(aCreatedAt); }
    void setCreatedAt(const std::optional<QDateTime>& v) { setDate(aCreatedAt, v); }
    std::optional<QDateTime> fileDate() const { return date(aFileDate); }
    void setFileDate(const std::optional<QDateTime>& v) { setDate(aFileDate, v); }
    std::int64_t fileSize() const { return integer(aFileSize); }
    void setFileSize(std::int64_t v) { setInteger(aFileSize, v); }
    // The file's modification time in nanoseconds since 1970 (UTC), for exact change checks;
    // fileDate keeps milliseconds.
    std::optional<std::int64_t> fileDateNanoseconds() const {
        const Value& v = value(aFileDateNanoseconds);
        if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
        return std::nullopt;
    }
    void setFileDateNanoseconds(std::optional<std::int64_t> v) {
        setValue(aFileDateNanoseconds, v ? Value(*v) : Value(std::monostate{}));
    }
    std::optional<std::string> fileHash() const { return optionalText(aFileHash); }
    void setFileHash(const std::optional<std::string>& v) { setOptionalText(aFileHash, v); }
    std::string aspectRatio() const { return text(aAspectRatio); }
    void setAspectRatio(std::string_view v) { setText(aAspectRatio, v); }
    std::int32_t width() const { return static_cast<std::int32_t>(integer(aWidth)); }
    void setWidth(std::int32_t v) { setInteger(aWidth, v); }
    std::int32_t height() const { return static_cast<std::int32_t>(integer(aHeight)); }
    void setHeight(std::int32_t v) { setInteger(aHeight, v); }
    std::optional<std::string> mediaType() const { return optionalText(aMediaType); }
    void setMediaType(const std::optional<std::string>& v) { setOptionalText(aMediaType, v); }
    double duration() const { return real(aDuration); }
    void setDuration(double v) { setReal(aDuration, v); }
    double frameRate() const { return real(aFrameRate); }
    void setFrameRate(double v) { setReal(aFrameRate, v); }
    std::optional<std::string> codec() const { return optionalText(aCodec); }
    void setCodec(const std::optional<std::string>& v) { setOptionalText(aCodec, v); }
    std::string sourcePlatform() const { return text(aSourcePlatform); }
    void setSourcePlatform(std::string_view v) { setText(aSourcePlatform, v); }

    std::optional<std::string> prompt() const { return optionalText(aPrompt); }
    void setPrompt(const std::optional<std::string>& v) { setOptionalText(aPrompt, v); }
    std::optional<std::string> negativePrompt() const { return optionalText(aNegativePrompt); }
    void setNegativePrompt(const std::optional<std::string>& v) { setOptionalText(aNegativePrompt, v); }
    std::optional<std::string> sampler() const { return optionalText(aSampler); }
    void setSampler(const std::optional<std::string>& v) { setOptionalText(aSampler, v); }
    std::optional<std::string> scheduler() const { return optionalText(aScheduler); }
    void setScheduler(const std::optional<std::string>& v) { setOptionalText(aScheduler, v); }
    std::optional<std::string> seed() const { return optionalText(aSeed); }
    void setSeed(const std::optional<std::string>& v) { setOptionalText(aSeed, v); }
    std::optional<std::string> model() const { return optionalText(aModel); }
    void setModel(const std::optional<std::string>& v) { setOptionalText(aModel, v); }
    std::int32_t steps() const { return static_cast<std::int32_t>(integer(aSteps)); }
    void setSteps(std::int32_t v) { setInteger(aSteps, v); }
    double guidanceScale() const { return real(aGuidanceScale); }
    void setGuidanceScale(double v) { setReal(aGuidanceScale, v); }
    double denoise() const { return real(aDenoise); }
    void setDenoise(double v) { setReal(aDenoise, v); }

    std::optional<std::string> originalPrompt() const { return optionalText(aOriginalPrompt); }
    std::optional<std::string> originalNegativePrompt() const { return optionalText(aOriginalNegativePrompt); }
    std::optional<std::string> originalSampler() const { return optionalText(aOriginalSampler); }
    std::optional<std::string> originalScheduler() const { return optionalText(aOriginalScheduler); }
    std::optional<std::string> originalSeed() const { return optionalText(aOriginalSeed); }
    std::optional<std::string> originalModel() const { return optionalText(aOriginalModel); }
    std::int32_t originalSteps() const { return static_cast<std::int32_t>(integer(aOriginalSteps)); }
    double originalGuidanceScale() const { return real(aOriginalGuidanceScale); }
    double originalDenoise() const { return real(aOriginalDenoise); }

    bool hasUserEdits() const { return integer(aHasUserEdits) != 0; }
    void setHasUserEdits(bool v) { setInteger(aHasUserEdits, v ? 1 : 0); }
    std::int32_t editedFields() const { return static_cast<std::int32_t>(integer(aEditedFields)); }
    void setEditedFields(std::int32_t v) { setInteger(aEditedFields, v); }
    std::int16_t metadataVersion() const { return static_cast<std::int16_t>(integer(aMetadataVersion)); }
    void setMetadataVersion(std::int16_t v) { setInteger(aMetadataVersion, v); }
    std::optional<double> upscaleScale() const { return optionalReal(aUpscaleScale); }
    void setUpscaleScale(std::optional<double> v) { setOptionalReal(aUpscaleScale, v); }
    std::int16_t rating() const { return static_cast<std::int16_t>(integer(aRating)); }
    void setRating(std::int16_t v) { setInteger(aRating, v); }
    std::optional<std::string> colorLabel() const { return optionalText(aColorLabel); }
    void setColorLabel(const std::optional<std::string>& v) { setOptionalText(aColorLabel, v); }
    std::optional<std::string> searchableText() const { return optionalText(aSearchableText); }
    void setSearchableText(const std::optional<std::string>& v) { setOptionalText(aSearchableText, v); }

    std::shared_ptr<ProjectEntity> project();
    void setProject(const std::shared_ptr<ProjectEntity>& project);
    std::vector<std::shared_ptr<TagEntity>> tags();
    void addTagsObject(const std::shared_ptr<TagEntity>& tag);
    void removeTagsObject(const std::shared_ptr<TagEntity>& tag);

    // Derived values.
    std::string fileName() const;
    std::optional<std::string> folderRelativePath() const;
    MediaKind mediaKind() const;
    std::string thumbnailContentKey() const;
    // Rebuilds searchableText from the file name, the generation texts and the tag names.
    void updateSearchableText();

    // Generation fields and their edit state.
    void apply(const MediaMetadata& metadata);
    void setFileValues(const MediaMetadata& metadata);
    bool fieldMatchesFile(MetadataField field) const;
    MetadataFieldSet fieldsDifferingFromFile(const MetadataFieldSet& fields) const;
    void normalizeLegacyEditFlag();
    void applyFileMetadata(const MediaMetadata& metadata);
    bool revert(const MetadataFieldSet& fields);
    struct EditStateSnapshot {
        std::optional<std::int32_t> editedFields;
        std::optional<bool> hasUserEdits;
    };
    void restoreEditState(const MetadataFieldSet& fields, const EditStateSnapshot& snapshot);
    std::string fileValueText(MetadataField field) const;

    // The current and the file value of a field, as stored.
    Value currentValue(MetadataField field) const;
    Value fileValue(MetadataField field) const;
    void setCurrentValue(MetadataField field, const Value& value);
    void setFileValue(MetadataField field, const Value& value);
};

}  // namespace vardel
