#pragma once

// The values the folder watcher hands to its callers, and the interface the refresh coordinator
// watches folders through.

#include "Vardel/scanning/scan_records.h"

#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// Why watching a project folder could not start (or could not go on). The two limits are the
// system's: no inotify instance is left for the user (fs.inotify.max_user_instances), or not even
// the folder itself could be watched for the limit on watches (fs.inotify.max_user_watches).
enum class WatcherFailure { streamCreationFailed, streamStartFailed, instanceLimitReached, watchLimitReached };

std::string_view toString(WatcherFailure failure);

// The flags of one folder event. The watcher translates inotify events into these.
namespace folder_event_flags {
inline constexpr std::uint32_t mustScanSubDirs = 0x1;
inline constexpr std::uint32_t userDropped = 0x2;
inline constexpr std::uint32_t kernelDropped = 0x4;
inline constexpr std::uint32_t rootChanged = 0x20;
inline constexpr std::uint32_t itemCreated = 0x100;
inline constexpr std::uint32_t itemRemoved = 0x200;
inline constexpr std::uint32_t itemInodeMetaMod = 0x400;
inline constexpr std::uint32_t itemRenamed = 0x800;
inline constexpr std::uint32_t itemModified = 0x1000;
inline constexpr std::uint32_t itemIsDir = 0x20000;
}  // namespace folder_event_flags

// One change below a watched folder: the absolute path it names and its flags.
struct FolderEvent {
    std::string path;
    std::uint32_t flags = 0;
    friend bool operator==(const FolderEvent&, const FolderEvent&) = default;
};

// What the watcher reports after a quiet period: something inside changed (with the scope to
// scan), or the watched folder itself was moved, renamed or deleted.
class FolderChangeReason {
public:
    static FolderChangeReason contentChanged(ScanScope scope) { return FolderChangeReason(false, std::move(scope)); }
    static FolderChangeReason rootChanged() { return FolderChangeReason(true, ScanScope::full()); }

    bool isRootChanged() const { return root_; }
    bool isContentChanged() const { return !root_; }
    // The scope of a content change (full for a root change).
    const ScanScope& scope() const { return scope_; }

    // A pending reason with a new one folded in: a root change wins, content changes merge.
    FolderChangeReason folding(const FolderChangeReason& next) const;

    friend bool operator==(const FolderChangeReason&, const FolderChangeReason&) = default;

private:
    FolderChangeReason(bool root, ScanScope scope) : root_(root), scope_(std::move(scope)) {}
    bool root_ = false;
    ScanScope scope_;
};

// The folders of a watched project left out of watching, with everything below them, because their
// paths are longer than the system takes: the first few (relative paths) and how many in all; and
// how many folders go unwatched because the system's watch limit (fs.inotify.max_user_watches)
// was reached, the folders nearest the project's top being the ones watched.
struct UnwatchedFolders {
    std::vector<std::string> named;
    std::size_t count = 0;
    std::size_t overWatchLimit = 0;
    bool isEmpty() const { return count == 0 && overWatchLimit == 0; }
    friend bool operator==(const UnwatchedFolders&, const UnwatchedFolders&) = default;
};

// Watching project folders; the refresh coordinator talks to the watcher through this.
class FolderWatching {
public:
    using ChangeHandler = std::function<void(const FolderChangeReason&)>;
    // Called when watching stopped by itself after it had started (a new folder could not be
    // watched for a reason other than a path too long or the system's watch limit: those folders
    // are left out and the rest stays watched).
    using FailureHandler = std::function<void(WatcherFailure)>;

    virtual ~FolderWatching() = default;

    // Starts watching folder for projectID (replacing any earlier watch of it); rootPath is a
    // second spelling of the folder's path that events may use. Absent on success.
    virtual std::optional<WatcherFailure> startWatching(const QUuid& projectID, const std::filesystem::path& folder,
                                                        const std::string& rootPath, ChangeHandler onChange,
                                                        FailureHandler onFailure = {}) = 0;
    // Stops everything of projectID; harmless when it is not watched.
    virtual void stopWatching(const QUuid& projectID) = 0;
    // The folders of projectID that go unwatched while the rest is watched; none when it is not
    // watched. A new folder left out shows here once its change was handed on.
    virtual UnwatchedFolders unwatchedFolders(const QUuid& projectID) const = 0;
};

}  // namespace vardel
