/*
 * Remembers what a caller's reader found on disk for each thumbnail id, and forgets it when
 * inotify reports a change to one of that id's files. A lookup first takes in the waiting events,
 * then answers from memory or runs the reader, keeping its result only if nothing changed
 * meanwhile. Watches on shard folders catch file changes; those on the root and its parent catch
 * the whole tree going away, which empties the index. Events are read only inside such calls,
 * under the mutex. Without an inotify descriptor, lookups go straight to the reader.
 */
#include "Vardel/thumbnails/thumbnail_key_index.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vardel {

namespace {

// The kernel sends IN_IGNORED and IN_UNMOUNT unasked, so the masks below do not list them.
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::uint32_t kShardMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kRootMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kParentMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The id of "<UUID>.heic", "<UUID>.key" or "<UUID>.none"; none for any other name.
std::optional<QUuid> idOfThumbnailFile(std::string_view name) {
    // 36 characters of UUID, the dot and at least one more make 38, which keeps name[36] and
    // substr(37) in range.
    if (name.size() < 38 || name[36] != '.') return std::nullopt;
    const std::string_view extension = name.substr(37);
    if (extension != "heic" && extension != "key" && extension != "none") return std::nullopt;
    const QUuid id = QUuid::fromString(QLatin1StringView(name.data(), 36));
    if (id.isNull()) return std::nullopt;
    return id;
}

}  // namespace

ThumbnailKeyIndex::ThumbnailKeyIndex(std::filesystem::path root, std::size_t countLimit)
    : root_(std::move(root)), countLimit_(countLimit) {}

bool ThumbnailKeyIndex::openLocked() {
    if (!opened_) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Records the attempt, not its success: a failed inotify_init1 is not tried again.
        opened_ = true;
    }
    return fd_ >= 0;
}

bool ThumbnailKeyIndex::isWatching() {
    std::lock_guard lock(mutex_);
    return openLocked();
}

ThumbnailKeyIndex::~ThumbnailKeyIndex() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t ThumbnailKeyIndex::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ThumbnailKeyIndex::forget(const QUuid& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
    // Raised even when nothing was erased, because a read under way in readAndKeep may hold the
    // state from before this call and must not be kept.
    ++epoch_;
}

void ThumbnailKeyIndex::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ++epoch_;
}

ThumbnailKeyIndex::Files ThumbnailKeyIndex::files(const QUuid& id, const std::string& shard, const Reader& read) {
    std::unique_lock lock(mutex_);
    if (!openLocked()) {
        lock.unlock();
        return read();
    }
    drainLocked();
    if (auto it = entries_.find(id); it != entries_.end()) return it->second.files;
    return readAndKeep(lock, id, shard, read);
}

bool ThumbnailKeyIndex::test(const QUuid& id, const std::string& shard, const Reader& read,
                             const std::function<bool(const Files&)>& check) {
    std::unique_lock lock(mutex_);
    if (!openLocked()) {
        lock.unlock();
        return check(read());
    }
    drainLocked();
    // check runs on the kept entry with the mutex held, so it must not call back into this index.
    if (auto it = entries_.find(id); it != entries_.end()) return check(it->second.files);
    const Files files = readAndKeep(lock, id, shard, read);
    return check(files);
}

void ThumbnailKeyIndex::reload(const QUuid& id, const std::string& shard, const Reader& read) {
    std::unique_lock lock(mutex_);
    if (!openLocked()) return;
    // The events of the change itself are taken in first, so they do not forget the new entry.
    drainLocked();
    const bool known = entries_.erase(id) > 0;
    ++epoch_;
    // Only an id someone has looked up is read again: the files a long pass writes or moves would
    // otherwise fill the index with ids nobody asks about.
    if (known) readAndKeep(lock, id, shard, read);
}

// Takes the lock held and releases it around read(), so two threads missing the same id may both
// read. It returns with the lock held, except when no watch could be set.
ThumbnailKeyIndex::Files ThumbnailKeyIndex::readAndKeep(std::unique_lock<std::mutex>& lock, const QUuid& id,
                                                        const std::string& shard, const Reader& read) {
    if (rootWatch_ < 0) {
        // The folder and its parent first, so that removing or moving either is seen.
        rootWatch_ = ::inotify_add_watch(fd_, root_.c_str(), kRootMask);
        if (rootWatch_ >= 0 && parentWatch_ < 0)
            parentWatch_ = ::inotify_add_watch(fd_, root_.parent_path().c_str(), kParentMask);
        if (rootWatch_ < 0 || parentWatch_ < 0) resetLocked();
    }
    const int watch = rootWatch_ >= 0 ? watchShardLocked(shard) : -1;
    if (watch < 0) {
        lock.unlock();
        return read();
    }
    // The watch is in place before the files are read: whatever changes after the read is heard.
    const std::uint64_t before = epoch_;
    lock.unlock();
    Files files = read();
    lock.lock();
    drainLocked();
    // If the epoch went from 7 to 8 during the read, some file changed, perhaps this one: the
    // result is returned but not kept, and the next lookup reads again.
    if (epoch_ == before && shardByWatch_.count(watch)) {
        // A full index is emptied whole; the watches stay, so refilling costs only reads.
        if (entries_.size() >= countLimit_) entries_.clear();
        entries_[id] = Entry{files, watch};
    }
    return files;
}

int ThumbnailKeyIndex::watchShardLocked(const std::string& shard) {
    if (auto it = watchByShard_.find(shard); it != watchByShard_.end()) return it->second;
    const int watch = ::inotify_add_watch(fd_, (root_ / shard).c_str(), kShardMask);
    if (watch < 0) return -1;
    // inotify returns the same descriptor for a folder already watched, even under another path.
    // The older name is dropped so that both maps stay one to one.
    if (auto other = shardByWatch_.find(watch); other != shardByWatch_.end()) watchByShard_.erase(other->second);
    shardByWatch_[watch] = shard;
    watchByShard_[shard] = watch;
    return watch;
}

// Entries of a shard no longer watched must go with it, since no event would correct them.
void ThumbnailKeyIndex::dropShardLocked(int watch) {
    auto it = shardByWatch_.find(watch);
    if (it == shardByWatch_.end()) return;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (entry->second.shardWatch == watch) entry = entries_.erase(entry);
        else ++entry;
    }
    ::inotify_rm_watch(fd_, watch);
    watchByShard_.erase(it->second);
    shardByWatch_.erase(it);
    ++epoch_;
}

void ThumbnailKeyIndex::resetLocked() {
    for (const auto& [watch, shard] : shardByWatch_) ::inotify_rm_watch(fd_, watch);
    if (rootWatch_ >= 0) ::inotify_rm_watch(fd_, rootWatch_);
    if (parentWatch_ >= 0) ::inotify_rm_watch(fd_, parentWatch_);
    shardByWatch_.clear();
    watchByShard_.clear();
    // With -1 here the next miss sets the watches anew, on whatever folder then stands at the
    // path.
    rootWatch_ = -1;
    parentWatch_ = -1;
    entries_.clear();
    ++epoch_;
}

void ThumbnailKeyIndex::drainLocked() {
    alignas(inotify_event) char buffer[16384];
    const std::string rootName = root_.filename().string();
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        // The descriptor does not block, so an empty queue gives -1 and ends the loop.
        if (length <= 0) return;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* namePointer = buffer + offset + sizeof(inotify_event);
            // The kernel pads names with NUL bytes, hence strnlen.
            const std::string_view name = event.len ? std::string_view(namePointer, ::strnlen(namePointer, event.len))
                                                    : std::string_view();
            // Advanced before any continue below: a 16-byte header with a len of 48 moves offset
            // from 0 to 64.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);

            // Events were lost and nothing tells which, so everything is forgotten.
            if (event.mask & IN_Q_OVERFLOW) {
                resetLocked();
                continue;
            }
            if (event.wd == rootWatch_ && rootWatch_ >= 0) {
                if (event.mask & kSelfGone) resetLocked();
                continue;
            }
            if (event.wd == parentWatch_ && parentWatch_ >= 0) {
                if ((event.mask & kSelfGone) || name == rootName) resetLocked();
                continue;
            }
            // Events left over from watches already dropped or reset, their closing IN_IGNORED
            // included, end here.
            if (!shardByWatch_.count(event.wd)) continue;
            if (event.mask & kSelfGone) {
                dropShardLocked(event.wd);
                continue;
            }
            if (const auto id = idOfThumbnailFile(name)) {
                entries_.erase(*id);
                ++epoch_;
            }
        }
    }
}

}  // namespace vardel
