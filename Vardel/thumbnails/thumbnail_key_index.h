#pragma once

// What is on disk for each media id of the thumbnail store (the sidecar's text, the marker's text,
// whether the image exists), kept in memory so that the cheap currency check of many items costs
// no file reads. An entry is read from disk on first use and trusted only while inotify watches
// its shard folder: any change to a file of the id (written, replaced, removed, attributes), a
// shard or the thumbnail folder itself removed or moved, or a lost event queue forgets the affected
// entries. Pending events are taken in before every answer, so a change made before a check is
// always seen by it. Without inotify every look-up reads the disk.

#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Vardel/thumbnails/thumbnail_cache.h"

namespace vardel {

class ThumbnailKeyIndex {
public:
    struct Files {
        std::optional<std::string> sidecar;  // text of "<UUID>.key"; none when missing or unreadable
        std::optional<std::string> marker;   // text of "<UUID>.none"
        bool image = false;                  // "<UUID>.heic" exists
        friend bool operator==(const Files&, const Files&) = default;
    };
    using Reader = std::function<Files()>;

    static constexpr std::size_t defaultCountLimit = 150000;

    explicit ThumbnailKeyIndex(std::filesystem::path root, std::size_t countLimit = defaultCountLimit);
    ~ThumbnailKeyIndex();
    ThumbnailKeyIndex(const ThumbnailKeyIndex&) = delete;
    ThumbnailKeyIndex& operator=(const ThumbnailKeyIndex&) = delete;

    // The files of id (in the shard folder named shard); read reads them from disk on a miss.
    Files files(const QUuid& id, const std::string& shard, const Reader& read);
    // Whether check holds for the files of id; check runs under the index's lock and must not wait.
    bool test(const QUuid& id, const std::string& shard, const Reader& read,
              const std::function<bool(const Files&)>& check);
    // After this process changed the id's files: reads them again when the index held the id, and
    // otherwise keeps nothing of it (the next look-up reads the disk).
    void reload(const QUuid& id, const std::string& shard, const Reader& read);
    void forget(const QUuid& id);
    // Drops every entry (memory pressure); watches stay.
    void clear();

    std::size_t count() const;
    // Whether entries can be kept at all (inotify is available).
    bool isWatching();

private:
    struct Entry {
        Files files;
        int shardWatch = -1;
    };

    // The inotify instance is made on first use, so a store that is never checked holds none.
    bool openLocked();
    void drainLocked();
    void dropShardLocked(int watch);
    void resetLocked();
    int watchShardLocked(const std::string& shard);
    Files readAndKeep(std::unique_lock<std::mutex>& lock, const QUuid& id, const std::string& shard,
                      const Reader& read);

    const std::filesystem::path root_;
    const std::size_t countLimit_;
    int fd_ = -1;
    bool opened_ = false;

    mutable std::mutex mutex_;
    std::unordered_map<QUuid, Entry, QUuidHash> entries_;
    std::map<int, std::string> shardByWatch_;
    std::map<std::string, int> watchByShard_;
    int rootWatch_ = -1;
    int parentWatch_ = -1;
    std::uint64_t epoch_ = 0;  // bumped whenever an entry may have gone stale
};

}  // namespace vardel
