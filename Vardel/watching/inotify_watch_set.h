#pragma once

// The inotify watches of one watched folder tree: one watch per folder (hidden folders, package
// folders and symbolic links are left out), the map from watch descriptor to the folder's path,
// kept current through renames, and the translation of raw inotify events into folder events.
// Folders are watched breadth-first, so that at the system's watch limit the folders nearest the
// root are the ones watched.

#include "Vardel/watching/folder_watcher_types.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vardel {

class InotifyWatchSet {
public:
    // Adds one watch (as inotify_add_watch: a descriptor, or -1 with errno set). Replaceable so that
    // tests can run into the system's watch limit without changing it.
    using AddWatch = std::function<int(int fd, const char* path, std::uint32_t mask)>;
    static AddWatch systemAddWatch();

    // The events every folder is watched for.
    static const std::uint32_t watchMask;

    // Creates the inotify instance and watches root and every folder below it. On failure gives
    // nothing, with failure and error (errno) set: instanceLimitReached when the user's inotify
    // instances are used up (fs.inotify.max_user_instances), streamCreationFailed when no instance
    // could be made for another reason, watchLimitReached when not even root could be watched for
    // the watch limit (fs.inotify.max_user_watches), streamStartFailed when a folder could not be
    // watched for another reason. A folder that vanished while being walked is not a failure, nor
    // is one whose path is longer than the system takes (PATH_MAX): that branch is left out
    // (tooLongBranches) and everything else is watched. Nor is the watch limit once root is
    // watched: the folders past it are left out (overLimitFolders) and the rest is watched.
    static std::unique_ptr<InotifyWatchSet> create(const std::filesystem::path& root, AddWatch addWatch,
                                                   WatcherFailure& failure, int& error);
    ~InotifyWatchSet();
    InotifyWatchSet(const InotifyWatchSet&) = delete;
    InotifyWatchSet& operator=(const InotifyWatchSet&) = delete;

    int fd() const { return fd_; }
    // The absolute path the events use (the root with its links resolved).
    const std::string& rootPath() const { return root_; }

    struct ReadOutcome {
        std::vector<FolderEvent> events;
        // errno of a new folder that could not be watched; 0 when every new folder is watched or
        // left out (a path too long, the watch limit).
        int watchError = 0;
    };
    // Reads and translates every event that is waiting (non-blocking). New folders are watched
    // here, before anyone scans them.
    ReadOutcome readAvailable();

    std::size_t watchCount() const { return wds_.size(); }
    // The folders (relative paths) left out with everything below them because their paths are
    // longer than the system takes, at most maximumNamedBranches of them; tooLongBranchCount()
    // counts them all (past the named ones, a branch met again in a later walk counts again).
    const std::vector<std::string>& tooLongBranches() const { return tooLongBranches_; }
    std::size_t tooLongBranchCount() const { return tooLongBranchCount_; }
    static constexpr std::size_t maximumNamedBranches = 20;
    // A branch's name for a log line: its first components and its last one, with how deep it lies.
    static std::string branchDescription(const std::string& relativePath);
    // The folders (relative paths) that go unwatched because the system's watch limit was reached
    // when they were met; a folder below one of them is listed as well. Kept current through
    // renames and removals.
    const std::set<std::string>& overLimitFolders() const { return overLimit_; }
    // The system's watch limit (fs.inotify.max_user_watches, or the user namespace's when that is
    // lower), 0 when it cannot be read.
    static std::size_t systemWatchLimit();
    // Whether the folder at relativePath ("" for the root) is watched under that path.
    bool isWatching(const std::string& relativePath) const { return wds_.count(relativePath) != 0; }

private:
    InotifyWatchSet(int fd, std::string root, AddWatch addWatch);
    // Watches the folder at relativePath and every folder below it, breadth-first; errno of the
    // first failure that is not a vanished folder, a path too long or the watch limit, else 0.
    int addTree(const std::string& relativePath);
    void noteTooLong(const std::string& relativePath);
    int addOne(const std::string& relativePath);
    void forgetTree(const std::string& relativePath, bool removeWatches);
    // Takes the folder and those below it out of the folders left out at the limit.
    std::vector<std::string> takeOverLimit(const std::string& relativePath);
    void forgetOverLimit(const std::string& relativePath);
    void renameTree(const std::string& from, const std::string& to);
    std::string absolute(const std::string& relativePath) const;

    int fd_ = -1;
    std::string root_;
    AddWatch addWatch_;
    int rootWd_ = -1;
    std::unordered_map<int, std::string> paths_;  // watch descriptor -> relative folder path
    std::unordered_map<std::string, int> wds_;    // relative folder path -> watch descriptor
    std::vector<std::string> tooLongBranches_;
    std::size_t tooLongBranchCount_ = 0;
    std::set<std::string> overLimit_;
};

// Whether a folder's name keeps it out of watching (and scanning): hidden or a package.
bool isSkippedFolderName(const std::string& name);

}  // namespace vardel
