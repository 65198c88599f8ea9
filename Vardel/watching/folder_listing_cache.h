#pragma once

// The folders below each project folder, for the sidebar's folder tree. Walking a large tree takes
// a while, so the walk runs on the thread pool, its result is kept per key, and requests for a
// key whose walk is running share that walk. Used on the GUI thread.
//
// Keys are "<project UUID>|<folder path>"; the cache relies only on the "<project UUID>|" prefix.
// A listing is shared, never copied: the cache and every caller hold the same one.

#include "Vardel/watching/folder_list.h"

#include <QObject>
#include <QUuid>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class FolderListingCache {
public:
    using Listing = std::shared_ptr<const FolderList>;
    using IsCancelled = std::function<bool()>;
    // Lists every folder below a folder, or gives nothing when it cannot. Runs on a pool thread;
    // isCancelled turns true once the walk was cancelled.
    using Enumerate = std::function<std::optional<Listing>(const std::filesystem::path& folder, const IsCancelled&)>;

    explicit FolderListingCache(Enumerate enumerate = defaultListing);
    ~FolderListingCache();
    FolderListingCache(const FolderListingCache&) = delete;
    FolderListingCache& operator=(const FolderListingCache&) = delete;

    // The cached listing of key; never starts a walk.
    std::optional<Listing> cachedListing(const std::string& key) const;
    // Hands the listing of key to done on the GUI thread (an empty list, never null, when the folder
    // could not be listed): the cached one, or the result of the running or a new walk. done may run before
    // this returns when the listing is cached.
    void listing(const std::string& key, const std::filesystem::path& folder, std::function<void(Listing)> done);
    // Drops the listings of the project and cancels its walks; callers waiting on a cancelled walk
    // get the result of a fresh one.
    void invalidate(const QUuid& projectID);

    bool isWalking(const std::string& key) const { return walks_.count(key) != 0; }

    // The listing function used by the application: every folder below folder, hidden folders and
    // packages (and what lies inside them) and symbolic links left out; nothing when folder is not
    // an existing folder or the walk was cancelled.
    static std::optional<Listing> defaultListing(const std::filesystem::path& folder, const IsCancelled& isCancelled);
    // Every folder below root, as the sidebar lists them. The walk opens each folder relative to its
    // parent and holds one folder open at a time, so neither a path's length (past PATH_MAX) nor the
    // depth (past the limit on open files) stops it; what it keeps grows with the number of folders.
    // A folder that cannot be read is listed but not entered.
    static FolderList listFolders(const std::filesystem::path& root, const IsCancelled& isCancelled = {});

    static std::string keyPrefix(const QUuid& projectID);

private:
    struct Walk {
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::pair<std::filesystem::path, std::function<void(Listing)>>> waiters;
    };
    void finishWalk(const std::string& key, const std::shared_ptr<Walk>& walk, std::optional<Listing> result);

    Enumerate enumerate_;
    std::unique_ptr<QObject> context_;
    std::map<std::string, Listing> listings_;
    std::map<std::string, std::shared_ptr<Walk>> walks_;
};

}  // namespace vardel
