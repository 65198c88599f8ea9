#pragma once

// The values that a project window's edits of files and records carry: what undo restores for
// ratings, labels, tags, renames, moves and reverts, the references of files to show, and the
// requests the window hands to its generation panel.

#include "Vardel/scanning/metadata_snapshot.h"
#include "Vardel/window/window_undo.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vardel {

class MediaEntity;

// The rating and label of one media at one moment; no label and an empty label are the same.
struct RatingAndLabel {
    std::int16_t rating = 0;
    std::optional<std::string> colorLabel;
    friend bool operator==(const RatingAndLabel& a, const RatingAndLabel& b);
};
using RatingsAndLabels = QHash<QUuid, RatingAndLabel>;

// One rating or label change; shared by its undo step and a queued write, which fills it.
struct RatingUndoRecord {
    std::vector<QUuid> ids;
    RatingsAndLabels before;
    RatingsAndLabels after;
};

// One file of the window's project: a media record's id or a project-relative path.
struct LibraryFileReference {
    std::variant<QUuid, std::string> value;
    static LibraryFileReference media(const QUuid& id) { return {id}; }
    static LibraryFileReference path(std::string relativePath) { return {std::move(relativePath)}; }
    friend bool operator==(const LibraryFileReference&, const LibraryFileReference&) = default;
};

// Asks the generation panel to start from a library image; every request has an id of its own.
struct StartingImageRequest {
    QUuid id;
    QUuid mediaID;
    std::string imageName;
    friend bool operator==(const StartingImageRequest&, const StartingImageRequest&) = default;
};

enum class TagEdit { add, remove };

// What one tag step reverses. name is the tag as the caller gave it; storedName the spelling of
// the tag that a removal took away, which its undo puts back.
struct TagUndo {
    QString actionName;
    std::string name;
    TagEdit applied = TagEdit::add;
    std::vector<QUuid> mediaIDs;
    std::optional<std::string> storedName;
};

// A file rename's names, filled by the rename once it succeeded; absent names undo nothing.
class RenameUndoRecord : public UndoTarget {
public:
    std::optional<std::string> oldBaseName;
    std::optional<std::string> newBaseName;
};

// The project-relative paths of moved media before and after the move.
struct MoveUndo {
    std::map<QUuid, std::string> before;
    std::map<QUuid, std::string> after;
};

// One revert to file metadata: undo writes restoring back, redo writes inverse (the values just
// after the revert). A queued revert fills both once it ran; withdrawing it drops its steps.
class FileMetadataUndoStep : public UndoTarget {
public:
    QHash<QUuid, MetadataSnapshot> restoring;
    QHash<QUuid, MetadataSnapshot> inverse;
};

// The generation settings a file carries, as the generation panel takes them.
struct MediaGenerationSettings {
    std::optional<std::string> prompt, negativePrompt, model, seed;
    std::optional<std::int32_t> steps;
    std::optional<double> guidanceScale, denoise;
    std::optional<std::string> sampler, scheduler;
    std::optional<std::int32_t> width, height;

    // None for a deleted or detached record, one that is not an image, or one without settings.
    // A text of white space alone is absent, any other is taken as stored (not trimmed); steps,
    // scales and sizes below 1 or at most 0, NaN and infinities are absent.
    static std::optional<MediaGenerationSettings> of(const MediaEntity& media);
    // A generation setting is present: the pixel size alone is none.
    bool hasAnySetting() const;
    friend bool operator==(const MediaGenerationSettings&, const MediaGenerationSettings&) = default;
};

struct GenerationSource {
    QUuid mediaID;
    std::string fileName;
    friend bool operator==(const GenerationSource&, const GenerationSource&) = default;
};

struct GenerationSettingsRequest {
    QUuid id;
    MediaGenerationSettings settings;
    GenerationSource source;
    friend bool operator==(const GenerationSettingsRequest&, const GenerationSettingsRequest&) = default;
};

}  // namespace vardel
