#include "Vardel/watching/folder_listing_cache.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/safe_name.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace vardel {

namespace fs = std::filesystem;

FolderListingCache::FolderListingCache(Enumerate enumerate)
    : enumerate_(std::move(enumerate)), context_(std::make_unique<QObject>()) {}

FolderListingCache::~FolderListingCache() {
    for (auto& [key, walk] : walks_) walk->cancelled->store(true);
}

std::string FolderListingCache::keyPrefix(const QUuid& projectID) {
    return projectID.toString(QUuid::WithoutBraces).toUpper().toStdString() + "|";
}

std::optional<FolderListingCache::Listing> FolderListingCache::cachedListing(const std::string& key) const {
    auto it = listings_.find(key);
    if (it == listings_.end()) return std::nullopt;
    return it->second;
}

void FolderListingCache::listing(const std::string& key, const fs::path& folder, std::function<void(Listing)> done) {
    if (auto cached = listings_.find(key); cached != listings_.end()) {
        done(cached->second);
        return;
    }
    if (auto running = walks_.find(key); running != walks_.end()) {
        running->second->waiters.emplace_back(folder, std::move(done));
        return;
    }
    auto walk = std::make_shared<Walk>();
    walk->waiters.emplace_back(folder, std::move(done));
    walks_[key] = walk;
    auto cancelled = walk->cancelled;
    Enumerate enumerate = enumerate_;
    QPointer<QObject> context(context_.get());
    // The answer comes back through the event loop, where the context is checked on its own thread
    // (a continuation with a context object checks it on the walking thread, and could post to one
    // being destroyed).
    auto walking = runHandedOver(QThreadPool::globalInstance(), [enumerate, folder, cancelled] {
        return enumerate(folder, [cancelled] { return cancelled->load(); });
    });
    thenQueued(std::move(walking), context_.get(),
               [this, key, walk](std::optional<Listing> result) { finishWalk(key, walk, std::move(result)); });
}

void FolderListingCache::finishWalk(const std::string& key, const std::shared_ptr<Walk>& walk,
                                    std::optional<Listing> result) {
    auto waiters = std::move(walk->waiters);
    walk->waiters.clear();
    if (walk->cancelled->load()) {
        // Invalidated while walking: nothing is kept, and whoever waited asks again.
        for (auto& [folder, done] : waiters) listing(key, folder, std::move(done));
        return;
    }
    auto current = walks_.find(key);
    if (current != walks_.end() && current->second == walk) {
        walks_.erase(current);
        if (result) listings_[key] = *result;
    }
    const Listing delivered = result && *result ? *result : std::make_shared<const FolderList>();
    for (auto& [folder, done] : waiters) done(delivered);
}

void FolderListingCache::invalidate(const QUuid& projectID) {
    const std::string prefix = keyPrefix(projectID);
    auto matches = [&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
    for (auto it = listings_.begin(); it != listings_.end();) it = matches(it->first) ? listings_.erase(it) : std::next(it);
    for (auto it = walks_.begin(); it != walks_.end();) {
        if (matches(it->first)) {
            it->second->cancelled->store(true);
            it = walks_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// A folder held open by the walk, closed when it goes.
class OpenFolder {
public:
    explicit OpenFolder(int fd = -1) : fd_(fd) {}
    ~OpenFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFolder& operator=(OpenFolder&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_;
};

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

FolderList FolderListingCache::listFolders(const fs::path& root, const IsCancelled& isCancelled) {
    FolderList folders;
    const fs::path base = canonicalPath(root).value_or(root.lexically_normal().string());
    OpenFolder current(::open(base.c_str(), folderFlags));
    if (!current.isOpen()) return folders;
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    // Adds the subfolders of the open folder fd as the children of folder; false once cancelled.
    // The entries are read through a second descriptor, so fd stays the walk's own.
    const auto readChildren = [&](int fd, int folder) {
        const int reading = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (reading < 0) return true;
        DIR* dir = ::fdopendir(reading);
        if (!dir) {
            ::close(reading);
            return true;
        }
        bool finished = true;
        while (const dirent* entry = ::readdir(dir)) {
            if (cancelled()) {
                finished = false;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name.empty() || name[0] == '.' || hasPackageExtension(name)) continue;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                isFolder = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
            }
            if (!isFolder) continue;
            // A name that is not UTF-8 cannot be shown or named again in a relative path.
            if (!isValidUtf8(name)) {
                AppLogger::fileSystem().info("Folder listing: skipped a folder whose name is not UTF-8");
                continue;
            }
            folders.add(folder, std::string(name));
        }
        ::closedir(dir);
        return finished;
    };

    // The folders being walked, from the top down: each one's children are the list's entries
    // [next, end), and its device and inode tell that ".." leads back to it.
    struct Level {
        int next = 0;
        int end = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Level> levels;
    const auto enter = [&](int fd, int folder) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return true;
        const int first = static_cast<int>(folders.size());
        if (!readChildren(fd, folder)) return false;
        levels.push_back({first, static_cast<int>(folders.size()), info.st_dev, info.st_ino});
        return true;
    };
    if (!enter(current.fd(), FolderList::top)) return folders;
    while (!levels.empty()) {
        if (levels.back().next == levels.back().end) {
            levels.pop_back();
            if (levels.empty()) break;
            // Back up to the parent, which must still be the folder the walk came down from.
            OpenFolder up(::openat(current.fd(), "..", folderFlags));
            struct stat info {};
            if (!up.isOpen() || ::fstat(up.fd(), &info) != 0 || info.st_dev != levels.back().device ||
                info.st_ino != levels.back().inode) {
                AppLogger::fileSystem().warning("Folder listing: a folder moved while it was listed; the listing "
                                                "ends there with {} folders", folders.size());
                break;
            }
            current = std::move(up);
            continue;
        }
        const int child = levels.back().next++;
        OpenFolder opened(::openat(current.fd(), folders.name(child).c_str(), folderFlags | O_NOFOLLOW));
        // Unreadable, or gone since it was listed: listed, not entered.
        if (!opened.isOpen()) continue;
        const std::size_t before = levels.size();
        if (!enter(opened.fd(), child)) break;
        if (levels.size() == before) continue;
        if (levels.back().next == levels.back().end) {
            levels.pop_back();  // nothing below it: the walk stays where it is
            continue;
        }
        current = std::move(opened);
    }
    return folders;
}

std::optional<FolderListingCache::Listing> FolderListingCache::defaultListing(const fs::path& folder,
                                                                              const IsCancelled& isCancelled) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    auto started = std::chrono::steady_clock::now();
    auto folders = std::make_shared<const FolderList>(listFolders(folder, isCancelled));
    if (isCancelled && isCancelled()) return std::nullopt;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    AppLogger::fileSystem().info("Folder listing: {} folders in {:.2f}s", folders->size(), seconds);
    return folders;
}

}  // namespace vardel
