#include "Vardel/watching/inotify_watch_set.h"

#include "Vardel/support/contained_path.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;
namespace flags = folder_event_flags;

const std::uint32_t InotifyWatchSet::watchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                                 IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool isSkippedFolderName(const std::string& name) {
    return name.empty() || name[0] == '.' || hasPackageExtension(name);
}

InotifyWatchSet::AddWatch InotifyWatchSet::systemAddWatch() {
    return [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); };
}

InotifyWatchSet::InotifyWatchSet(int fd, std::string root, AddWatch addWatch)
    : fd_(fd), root_(std::move(root)), addWatch_(std::move(addWatch)) {}

InotifyWatchSet::~InotifyWatchSet() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InotifyWatchSet> InotifyWatchSet::create(const fs::path& root, AddWatch addWatch,
                                                         WatcherFailure& failure, int& error) {
    std::string rootPath = canonicalPath(root).value_or(root.lexically_normal().string());
    while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = errno;
        failure = WatcherFailure::streamCreationFailed;
        // EMFILE is the user's limit on inotify instances, or this process's on open files: a
        // descriptor that can still be opened tells them apart.
        if (error == EMFILE) {
            const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (probe >= 0) {
                ::close(probe);
                failure = WatcherFailure::instanceLimitReached;
            }
        }
        return nullptr;
    }
    std::unique_ptr<InotifyWatchSet> set(new InotifyWatchSet(fd, rootPath, addWatch ? std::move(addWatch) : systemAddWatch()));
    int rootError = set->addOne("");
    int treeError = rootError == 0 ? set->addTree("") : rootError;
    if (rootError != 0 || treeError != 0) {
        error = rootError != 0 ? rootError : treeError;
        failure = rootError == ENOSPC ? WatcherFailure::watchLimitReached : WatcherFailure::streamStartFailed;
        return nullptr;
    }
    set->rootWd_ = set->wds_.at("");
    return set;
}

std::size_t InotifyWatchSet::systemWatchLimit() {
    // The machine's limit, and the one of this user namespace, which may be lower.
    std::size_t limit = 0;
    for (const char* file : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
        std::ifstream in(file);
        std::size_t value = 0;
        if (in >> value) limit = limit == 0 ? value : std::min(limit, value);
    }
    return limit;
}

std::string InotifyWatchSet::absolute(const std::string& relativePath) const {
    return relativePath.empty() ? root_ : root_ + "/" + relativePath;
}

int InotifyWatchSet::addOne(const std::string& relativePath) {
    int wd = addWatch_(fd_, absolute(relativePath).c_str(), watchMask);
    if (wd < 0) {
        int e = errno;
        // A folder that is gone again, or was replaced by a file or a link, needs no watch.
        if (e == ENOENT || e == ENOTDIR || e == ELOOP) return 0;
        return e;
    }
    auto known = paths_.find(wd);
    if (known != paths_.end() && known->second != relativePath) {
        auto old = wds_.find(known->second);
        if (old != wds_.end() && old->second == wd) wds_.erase(old);
    }
    paths_[wd] = relativePath;
    wds_[relativePath] = wd;
    return 0;
}

void InotifyWatchSet::noteTooLong(const std::string& relativePath) {
    const bool known =
        std::find(tooLongBranches_.begin(), tooLongBranches_.end(), relativePath) != tooLongBranches_.end();
    if (known) return;
    if (tooLongBranches_.size() < maximumNamedBranches) tooLongBranches_.push_back(relativePath);
    ++tooLongBranchCount_;
}

int InotifyWatchSet::addTree(const std::string& top) {
    // Breadth-first: at the watch limit the shallow folders hold the watches, and a deep chain
    // costs no stack.
    std::deque<std::string> queue{top};
    while (!queue.empty()) {
        const std::string relativePath = std::move(queue.front());
        queue.pop_front();
        if (!relativePath.empty()) {
            int e = absolute(relativePath).size() >= PATH_MAX ? ENAMETOOLONG : addOne(relativePath);
            if (e == ENAMETOOLONG) {
                // Nothing at or below this folder can be named to the system; the rest is watched.
                noteTooLong(relativePath);
                continue;
            }
            if (e == ENOSPC) {
                // Past the watch limit: left out, and so is what lies below, which is still walked
                // to be told. A later folder may still fit if another watch went meanwhile.
                overLimit_.insert(relativePath);
            } else if (e) {
                return e;
            } else {
                overLimit_.erase(relativePath);
            }
        }
        std::error_code ec;
        fs::directory_iterator it(absolute(relativePath), fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code typeError;
            if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
            std::string name = it->path().filename().string();
            if (isSkippedFolderName(name)) continue;
            queue.push_back(relativePath.empty() ? name : relativePath + "/" + name);
        }
    }
    return 0;
}

std::string InotifyWatchSet::branchDescription(const std::string& relativePath) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= relativePath.size();) {
        const std::size_t slash = std::min(relativePath.find('/', start), relativePath.size());
        parts.push_back(std::string_view(relativePath).substr(start, slash - start));
        start = slash + 1;
    }
    const auto shortened = [](std::string_view part) {
        return part.size() <= 40 ? std::string(part) : std::string(part.substr(0, 37)) + "\u2026";
    };
    std::string text;
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i) text += (i ? "/" : "") + shortened(parts[i]);
    if (parts.size() > 4) text += "/\u2026";
    if (parts.size() > 3) text += "/" + shortened(parts.back());
    return "\u201C" + text + "\u201D, " + std::to_string(parts.size()) + " folders deep";
}

std::vector<std::string> InotifyWatchSet::takeOverLimit(const std::string& relativePath) {
    std::vector<std::string> taken;
    if (overLimit_.empty()) return taken;
    if (auto self = overLimit_.find(relativePath); self != overLimit_.end()) {
        taken.push_back(*self);
        overLimit_.erase(self);
    }
    // The folders below ("a/…") lie together in the ordered set, before "a0" ('0' follows '/').
    const auto first = overLimit_.lower_bound(relativePath + "/"), last = overLimit_.lower_bound(relativePath + "0");
    taken.insert(taken.end(), first, last);
    overLimit_.erase(first, last);
    return taken;
}

void InotifyWatchSet::forgetOverLimit(const std::string& relativePath) { takeOverLimit(relativePath); }

void InotifyWatchSet::forgetTree(const std::string& relativePath, bool removeWatches) {
    forgetOverLimit(relativePath);
    for (auto it = wds_.begin(); it != wds_.end();) {
        if (it->first == relativePath || liesBelow(it->first, relativePath)) {
            if (removeWatches) ::inotify_rm_watch(fd_, it->second);
            paths_.erase(it->second);
            it = wds_.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyWatchSet::renameTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = wds_.begin(); it != wds_.end();) {
        if (it->first == from || liesBelow(it->first, from)) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = wds_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, wd] : moved) {
        paths_[wd] = path;
        wds_[path] = wd;
    }
    for (const std::string& path : takeOverLimit(from)) overLimit_.insert(to + path.substr(from.size()));
}

InotifyWatchSet::ReadOutcome InotifyWatchSet::readAvailable() {
    ReadOutcome out;
    struct PendingMove {
        std::string path;
        bool isDir;
    };
    std::unordered_map<std::uint32_t, PendingMove> movedFrom;
    alignas(struct inotify_event) char buffer[64 * 1024];
    auto noteError = [&](int e) {
        if (e != 0 && out.watchError == 0) out.watchError = e;
    };

    // A burst is read in slices so the GUI thread gets back to its other work in between; the
    // socket notifier calls again while events are waiting.
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + event->len;
            std::uint32_t mask = event->mask;

            if (mask & IN_Q_OVERFLOW) {
                out.events.push_back({root_, flags::kernelDropped});
                // Folders created during the lost history may be unwatched: walk the tree again.
                // The folders left out at the watch limit are found again by the walk.
                overLimit_.clear();
                noteError(addTree(""));
                continue;
            }
            auto folder = paths_.find(event->wd);
            if (mask & IN_IGNORED) {
                if (folder != paths_.end()) {
                    auto w = wds_.find(folder->second);
                    if (w != wds_.end() && w->second == event->wd) wds_.erase(w);
                    paths_.erase(folder);
                }
                continue;
            }
            if (folder == paths_.end()) continue;
            if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                if (event->wd == rootWd_) out.events.push_back({root_, flags::rootChanged});
                continue;
            }
            if (event->len == 0) continue;  // an attribute change of the folder itself

            std::string name(event->name);
            std::string relative = folder->second.empty() ? name : folder->second + "/" + name;
            std::string path = absolute(relative);
            bool isDir = (mask & IN_ISDIR) != 0;
            std::uint32_t dirFlag = isDir ? flags::itemIsDir : 0;

            if (mask & IN_MOVED_FROM) {
                out.events.push_back({path, flags::itemRenamed | dirFlag});
                movedFrom[event->cookie] = {relative, isDir};
            } else if (mask & IN_MOVED_TO) {
                out.events.push_back({path, flags::itemRenamed | dirFlag});
                auto from = movedFrom.find(event->cookie);
                if (from != movedFrom.end()) {
                    if (from->second.isDir) renameTree(from->second.path, relative);
                    movedFrom.erase(from);
                } else if (isDir && !isSkippedFolderName(name)) {
                    noteError(addTree(relative));
                }
                if (isDir && isSkippedFolderName(name)) forgetTree(relative, true);
            } else if (mask & IN_CREATE) {
                out.events.push_back({path, flags::itemCreated | dirFlag});
                if (isDir && !isSkippedFolderName(name)) noteError(addTree(relative));
            } else if (mask & IN_DELETE) {
                out.events.push_back({path, flags::itemRemoved | dirFlag});
                // A watched folder goes with its IN_IGNORED; one left out at the limit goes here.
                if (isDir) forgetOverLimit(relative);
            } else if (mask & IN_CLOSE_WRITE) {
                out.events.push_back({path, flags::itemModified});
            } else if (mask & IN_ATTRIB) {
                out.events.push_back({path, flags::itemInodeMetaMod | dirFlag});
            }
        }
    }
    // A folder moved out of the tree keeps its watches in the kernel; they would report under a
    // path that is no longer there.
    for (auto& [cookie, move] : movedFrom)
        if (move.isDir) forgetTree(move.path, true);
    return out;
}

}  // namespace vardel
