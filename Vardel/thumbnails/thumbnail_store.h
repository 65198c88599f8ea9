#pragma once

// The thumbnail files on disk and their memory caches. Every media id has at most one thumbnail:
// "<UUID>.heic" beside a "<UUID>.key" sidecar naming the content key the picture was made from,
// or a "<UUID>.none" marker for a file of which no picture can be made. Files live in shard
// folders named after the first two characters of the id's upper-case text. Files are published
// atomically, the image before its sidecar, so a half-written thumbnail is never current.

#include "Vardel/thumbnails/thumbnail_cache.h"
#include "Vardel/thumbnails/thumbnail_key_index.h"
#include "Vardel/support/repeated_line_limiter.h"

#include <QUuid>

#include "Vardel/imaging/vips_api.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vardel {

struct HSBColor {
    double h = 0;
    double s = 0;
    double b = 0;
    friend bool operator==(const HSBColor&, const HSBColor&) = default;
};

// A colour together with the key of the thumbnail it was taken from.
struct HSBColorBox {
    HSBColor value;
    std::string contentKey;
    friend bool operator==(const HSBColorBox&, const HSBColorBox&) = default;
};

// Why thumbnails cannot be saved at the moment: the error of the last write that failed.
struct ThumbnailSavingProblem {
    int error = 0;  // errno
    friend bool operator==(const ThumbnailSavingProblem&, const ThumbnailSavingProblem&) = default;
    // One sentence: "Not enough disk space.", "The disk is read-only.", …
    std::string reason() const;
    // What a window says about it, once.
    std::string message() const;
};

class ThumbnailStore {
public:
    static constexpr int formatVersion = 2;
    static constexpr std::size_t verifiedKeyLimit = 20000;
    static constexpr std::size_t noThumbnailKeyLimit = 20000;
    static constexpr std::size_t dominantColorLimit = 5000;
    // HEIC quality of the stored pictures (0...100).
    static constexpr int heicQuality = 50;

    // The write(2) the store's atomic writes go through; replaced in tests to make writes fail.
    using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

    explicit ThumbnailStore(std::filesystem::path root, WriteCall write = {});
    ThumbnailStore(const ThumbnailStore&) = delete;
    ThumbnailStore& operator=(const ThumbnailStore&) = delete;

    // The process's store under defaultRoot(), made on first use.
    static ThumbnailStore& shared();
    // "$XDG_CACHE_HOME/Vardel/Thumbnails" ("~/.cache" when unset or relative); the temporary
    // directory stands in (logged) when neither names a folder.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return root_; }

    // "v2|" and the content key.
    static std::string keyText(std::string_view contentKey);
    // Whether text is exactly the key text of the content key.
    static bool isKeyText(std::string_view text, std::string_view contentKey);

    // Locations; nothing is created by computing them.
    std::filesystem::path thumbnailURL(const QUuid& id) const;
    std::filesystem::path sidecarURL(const QUuid& id) const;
    std::filesystem::path markerURL(const QUuid& id) const;

    // Image, sidecar of exactly this key, and an image that parses. Records the key as verified on
    // success and forgets it on failure.
    bool thumbnailIsCurrent(const QUuid& id, std::string_view contentKey);
    // A current marker for the key, or an image beside a sidecar of exactly this key; the image
    // is not opened and the verified keys are not touched.
    bool hasCurrentThumbnailFile(const QUuid& id, std::string_view contentKey);

    // Encodes the picture as HEIC and publishes it with its sidecar; false (logged) on failure.
    bool writeThumbnail(const vips::VImage& picture, const QUuid& id, std::string_view contentKey);
    // Publishes already encoded HEIC bytes with their sidecar.
    bool writeThumbnailData(std::string_view heic, const QUuid& id, std::string_view contentKey);

    // Set by a write that failed, cleared by the next one that succeeds (or a probe that does).
    std::optional<ThumbnailSavingProblem> savingProblem() const;
    // Hears every change of savingProblem(), on the thread of the write that changed it.
    using SavingObserver = std::function<void(const std::optional<ThumbnailSavingProblem>& problem)>;
    void setSavingObserver(SavingObserver observer);
    // Writes and removes a file of a thumbnail's size in the store's folder, through the same
    // writes as a thumbnail: true when saving works again (the problem is then cleared).
    bool probeSaving();

    void removeThumbnail(const QUuid& id);
    // Removes the thumbnail only while it belongs to the key (see the .cpp for an unreadable sidecar).
    bool removeThumbnail(const QUuid& id, std::string_view ifContentKey);
    // Moves a thumbnail made for one key to another without rendering again.
    bool rekeyThumbnail(const QUuid& id, std::string_view from, std::string_view to);
    // Ids with an image and a sidecar, or with a marker.
    std::set<QUuid> thumbnailIDsOnDisk() const;

    bool noThumbnailMarkerIsCurrent(const QUuid& id, std::string_view contentKey);
    void writeNoThumbnailMarker(const QUuid& id, std::string_view contentKey);
    void removeNoThumbnailMarker(const QUuid& id);

    // A dark, muted version of the picture's average colour; none for an empty picture.
    static std::optional<HSBColor> dominantColor(const vips::VImage& picture);
    std::optional<HSBColor> cachedDominantColor(const QUuid& id, std::string_view contentKey) const;
    void storeDominantColor(const QUuid& id, const HSBColor& color, std::string_view contentKey);

    // The picture as 8-bit sRGB (with alpha when it has one): what gets encoded and averaged.
    static vips::VImage normalised(const vips::VImage& picture);
    // HEIC bytes of the picture at heicQuality; none when encoding fails.
    static std::optional<std::string> encodeHEIC(const vips::VImage& picture);

    ThumbnailCache<std::string>& verifiedThumbnailKeys() { return verifiedKeys_; }
    ThumbnailCache<std::string>& noThumbnailKeys() { return noThumbnailKeys_; }
    ThumbnailCache<HSBColorBox>& dominantColorCache() { return colors_; }
    // What the cheap check knows of the files on disk.
    ThumbnailKeyIndex& keyIndex() const { return index_; }

    // Empties the memory caches (verified keys, markers, colours, the file index and the decode
    // buffers kept for the next pictures); what is on disk stays. Called under memory pressure.
    void trimCaches();

private:
    std::filesystem::path shardFolder(const QUuid& id) const;
    std::filesystem::path fileURL(const QUuid& id, std::string_view extension) const;
    struct WriteError {
        int number = 0;  // errno; 0 for a write that wrote nothing without one
        std::string text;
    };
    // Writes bytes to a temporary file in the target's folder and renames it into place.
    bool writeAtomically(const std::filesystem::path& target, std::string_view bytes, WriteError& error) const;
    bool createFolders(const std::filesystem::path& folder, WriteError& error) const;
    // A write failed (logged, with repeats folded) or succeeded: savingProblem() follows.
    void noteWriteFailure(const WriteError& error);
    void noteWriteSuccess();
    ThumbnailKeyIndex::Files readFiles(const QUuid& id) const;
    // After this process changed the files of id.
    void reindex(const QUuid& id) const;

    std::filesystem::path root_;
    WriteCall write_;
    ThumbnailCache<std::string> verifiedKeys_{verifiedKeyLimit};
    ThumbnailCache<std::string> noThumbnailKeys_{noThumbnailKeyLimit};
    ThumbnailCache<HSBColorBox> colors_{dominantColorLimit};
    mutable ThumbnailKeyIndex index_{root_};
    mutable std::mutex savingMutex_;
    std::optional<ThumbnailSavingProblem> savingProblem_;
    SavingObserver savingObserver_;
    // Set while a problem holds, so that the common case (saving works) takes no lock.
    std::atomic<bool> hasSavingProblem_{false};
    // The same failure of every thumbnail of a full disk is written a few times, then folded.
    RepeatedLineLimiter failureLines_;
};

}  // namespace vardel
