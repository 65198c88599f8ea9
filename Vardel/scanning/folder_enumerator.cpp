#include "Vardel/scanning/folder_enumerator.h"

#include "Vardel/support/contained_path.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/support/safe_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace vardel {

namespace {

std::string errorText(int error) { return std::generic_category().message(error); }

// Valid UTF-8 sequences are kept; each invalid byte becomes U+FFFD, so the path can be shown.
std::string displayText(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0xC0 && c < 0xE0) len = 2;
        else if (c >= 0xE0 && c < 0xF0) len = 3;
        else if (c >= 0xF0 && c < 0xF8) len = 4;
        if (c >= 0x80 && (i + len > bytes.size() || !isValidUtf8(bytes.substr(i, len)))) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
    return std::string(name.substr(dot + 1));
}

std::string join(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

constexpr unsigned statxMask = STATX_TYPE | STATX_MODE | STATX_MTIME | STATX_SIZE | STATX_INO;
// Never follow a link at the name, and never trigger an automount while listing.
constexpr int statxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;

dev_t deviceOf(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

// Whether the entry is the root of another mount: the kernel says so where it can; elsewhere a
// device number that differs from its folder's tells (which also stops at btrfs subvolumes).
bool isOtherMount(const struct statx& sx, dev_t folderDevice) {
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return deviceOf(sx) != folderDevice;
}

ScannedFile scannedFile(const std::filesystem::path& root, const std::string& relativePath, const struct statx& sx,
                        ListedURLs urls) {
    ScannedFile f;
    if (urls == ListedURLs::absolute) f.url = root / relativePath;
    f.relativePath = relativePath;
    f.fileDate = static_cast<FileTimeNanoseconds>(sx.stx_mtime.tv_sec) * 1'000'000'000LL + sx.stx_mtime.tv_nsec;
    f.fileSize = static_cast<std::int64_t>(sx.stx_size);
    return f;
}

int openRootFolder(const std::filesystem::path& folder) {
    // The project folder itself may be reached through a link (it was resolved by its bookmark);
    // nothing below it is.
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A new open file description of the folder open as fd, with its own listing position.
int reopenFolder(int fd) { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::atomic<bool> folderOpenHookSet{false};
std::mutex folderOpenHookMutex;
FolderOpenHook folderOpenHook;

void beforeOpeningFolder(const std::string& relativeFolder) {
    if (!folderOpenHookSet.load(std::memory_order_acquire)) return;
    FolderOpenHook hook;
    {
        std::lock_guard lock(folderOpenHookMutex);
        hook = folderOpenHook;
    }
    if (hook) hook(relativeFolder);
}

bool isMountRoot(const struct statx& sx) {
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Whether the folder open as fd is the one that was looked at before it was opened: not the root of
// a mount and, when expected is given, the same device and inode. A volume mounted at the folder in
// between would otherwise be listed in its place, and the files it hides would read as removed.
bool isTheFolderLookedAt(int fd, const struct statx* expected) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO, &sx) != 0) return false;
    if (isMountRoot(sx)) return false;
    return !expected || (sx.stx_ino == expected->stx_ino && deviceOf(sx) == deviceOf(*expected));
}

std::optional<dev_t> deviceOfDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_dev;
}

struct Walk {
    const std::filesystem::path& root;
    const std::function<bool()>& shouldStop;
    ListedURLs urls;
    EnumerationOutcome out;
    bool stopped = false;
    bool rootFailed = false;
    // Given, the files go to it in runs of chunkSize as they are listed.
    const ListedFilesSink* sink = nullptr;
    std::size_t chunkSize = 0;

    void handOver() {
        if (out.files.empty()) return;
        (*sink)(std::move(out.files));
        out.files.clear();
        out.files.reserve(chunkSize);
    }

    struct Entry {
        std::string key;  // the name, and a slash after a folder's
        std::size_t nameLength;
        unsigned char type;
    };
    // A folder being walked: its descriptor, its entries in the order of their paths and the next
    // one to look at, and the length of its own relative path.
    struct Level {
        int fd;
        dev_t device;
        std::vector<Entry> entries;
        std::size_t next = 0;
        std::size_t pathLength = 0;
    };
    // The folders from the top down to the one being read, and the relative path of the entry
    // looked at: one path for the whole walk and one level a folder, on the heap, so that a deep
    // tree costs neither a path nor a stack frame for each folder above the one being read.
    std::vector<Level> levels;
    std::string path;

    // Reads the entries of the open folder dirFd (taken over), on device, whose relative path is
    // path, and makes it the level being walked. The entries of a folder are looked at in the
    // order of their paths (a folder's name counts with the slash after it), so the files of a
    // tree come out sorted by relative path. They are read through a second descriptor whose
    // stream (and its buffer of tens of kilobytes) is gone before the walk goes down.
    void enter(int dirFd, dev_t device, bool isRoot) {
        const int readFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        DIR* dir = readFd < 0 ? nullptr : ::fdopendir(readFd);
        if (!dir) {
            const int e = errno;
            if (readFd >= 0) ::close(readFd);
            ::close(dirFd);
            if (isRoot) rootFailed = true;
            else out.skipped.push_back({displayText(path), errorText(e)});
            return;
        }
        Level level{dirFd, device, {}, 0, path.size()};
        for (;;) {
            if (shouldStop && shouldStop()) {
                stopped = true;
                break;
            }
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    if (isRoot) rootFailed = true;
                    else out.skipped.push_back({displayText(path), errorText(errno)});
                }
                break;
            }
            const std::string_view name(entry->d_name);
            if (name.empty() || name[0] == '.') {
                // ".", ".." and hidden entries; this program's unfinished copies are noted.
                if (name.ends_with(".partial") || name.ends_with(".partial-new"))
                    out.leftoverCopies.push_back(join(path, name));
                continue;
            }
            const unsigned char type = entry->d_type;
            const bool maybeFolder = type == DT_DIR || type == DT_UNKNOWN;
            if (!maybeFolder && !isMediaFileName(name)) continue;  // links, sockets and other files are not read
            Entry e{std::string(name), name.size(), type};
            if (maybeFolder) e.key.push_back('/');
            level.entries.push_back(std::move(e));
        }
        ::closedir(dir);
        if (!stopped)
            std::sort(level.entries.begin(), level.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        levels.push_back(std::move(level));
    }

    // Walks the open folder dirFd (taken over), on device: the project folder.
    void walk(int dirFd, dev_t device) {
        path.clear();
        enter(dirFd, device, true);
        if (sink && rootFailed) {
            // Nothing of a project folder that cannot be read is handed over.
            for (const Level& level : levels) ::close(level.fd);
            levels.clear();
            return;
        }
        while (!levels.empty()) {
            Level& level = levels.back();
            if (stopped || level.next == level.entries.size()) {
                ::close(level.fd);
                levels.pop_back();
                continue;
            }
            if (shouldStop && shouldStop()) {
                stopped = true;
                continue;
            }
            Entry& listed = level.entries[level.next++];
            listed.key.resize(listed.nameLength);
            const std::string_view name(listed.key);
            const unsigned char type = listed.type;
            const bool maybeFolder = type == DT_DIR || type == DT_UNKNOWN;
            const bool media = isMediaFileName(name);
            if (!maybeFolder && !media) continue;
            path.resize(level.pathLength);
            if (!path.empty()) path.push_back('/');
            path.append(name);
            const std::string& relative = path;
            struct statx sx {};
            if (::statx(level.fd, listed.key.c_str(), statxFlags, statxMask, &sx) != 0) {
                const int e = errno;
                if (e != ENOENT) out.skipped.push_back({displayText(relative), errorText(e)});
                continue;  // a file deleted since it was listed is simply gone
            }
            if (isOtherMount(sx, level.device)) {
                // Its records stay: once unmounted, the empty folder left here must not read as
                // every file removed.
                out.skipped.push_back({displayText(relative), otherVolumeNotScanned});
                continue;
            }
            if (S_ISDIR(sx.stx_mode)) {
                if (hasPackageExtension(name)) continue;
                if (!isValidUtf8(name)) {
                    out.skipped.push_back({displayText(relative), nameNotUtf8});
                    continue;
                }
                beforeOpeningFolder(relative);
                const int child =
                    ::openat(level.fd, listed.key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    const int e = errno;
                    if (e != ENOENT && e != ELOOP && e != ENOTDIR)
                        out.skipped.push_back({displayText(relative), errorText(e)});
                    continue;
                }
                if (!isTheFolderLookedAt(child, &sx)) {
                    ::close(child);
                    out.skipped.push_back({displayText(relative), otherVolumeNotScanned});
                    continue;
                }
                enter(child, deviceOf(sx), false);  // `level` is not used past here: levels may move
                continue;
            }
            if (!media || !S_ISREG(sx.stx_mode)) continue;
            if (!isValidUtf8(name)) {
                out.skipped.push_back({displayText(relative), nameNotUtf8});
                continue;
            }
            out.files.push_back(scannedFile(root, relative, sx, urls));
            if (sink && out.files.size() >= chunkSize) handOver();
        }
        if (sink) handOver();
    }
};

// Walks the folder open as fd (a new description of it is listed; fd stays open).
EnumerationOutcome walkTree(int fd, const std::filesystem::path& folder, const std::function<bool()>& shouldStop,
                            ListedURLs urls, std::size_t expectedFiles, const ListedFilesSink* sink = nullptr,
                            std::size_t chunkSize = 0) {
    Walk w{folder, shouldStop, urls, {}, false, false, sink, std::max<std::size_t>(chunkSize, 1), {}, {}};
    const int listed = reopenFolder(fd);
    const auto device = listed < 0 ? std::nullopt : deviceOfDescriptor(listed);
    if (!device) {
        if (listed >= 0) ::close(listed);
        w.out.folderUnreadable = true;
        return std::move(w.out);
    }
    // A little room beyond the expected count takes the files added since the last scan.
    w.out.files.reserve(sink ? w.chunkSize : std::max<std::size_t>(1000, expectedFiles + expectedFiles / 64));
    w.walk(listed, *device);
    w.out.stopped = w.stopped;
    if (w.rootFailed) {
        w.out.files.clear();
        w.out.folderUnreadable = true;
    }
    return std::move(w.out);
}

EnumerationOutcome listNames(const std::set<std::string>& names, const std::string& folder, int rootFd,
                             const std::filesystem::path& root, ListedURLs urls) {
    EnumerationOutcome out;
    auto failAll = [&](const std::string& reason) {
        for (const auto& name : names) out.skipped.push_back({displayText(join(folder, name)), reason});
    };
    if (!folder.empty()) {
        const auto visibility = folderVisibility(folder, rootFd);
        if (visibility.kind == FolderVisibility::Kind::excluded) return out;
        if (visibility.kind == FolderVisibility::Kind::unreadable) {
            failAll(visibility.reason);
            return out;
        }
    }
    int error = 0;
    if (!folder.empty()) beforeOpeningFolder(folder);
    FileDescriptor dirFd(openFolderBelow(rootFd, folder, error));
    if (dirFd.get() < 0) {
        if (folder.empty() || (error != ENOENT && error != ENOTDIR && error != ELOOP)) failAll(errorText(error));
        return out;
    }
    if (!folder.empty() && !isTheFolderLookedAt(dirFd.get(), nullptr)) {
        failAll(otherVolumeNotScanned);
        return out;
    }
    const auto device = deviceOfDescriptor(dirFd.get());
    // Listing the folder proves it can be read, as a listing by the file manager would.
    if (!device || ::faccessat(dirFd.get(), ".", R_OK | X_OK, 0) != 0) {
        failAll(errorText(errno));
        return out;
    }
    for (const auto& name : names) {
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) continue;
        const std::string relative = join(folder, name);
        struct statx sx {};
        if (::statx(dirFd.get(), name.c_str(), statxFlags, statxMask, &sx) != 0) {
            const int e = errno;
            if (e != ENOENT) out.skipped.push_back({displayText(relative), errorText(e)});
            continue;
        }
        if (isOtherMount(sx, *device)) {
            out.skipped.push_back({displayText(relative), otherVolumeNotScanned});
            continue;
        }
        if (!S_ISREG(sx.stx_mode)) continue;
        out.files.push_back(scannedFile(root, relative, sx, urls));
    }
    return out;
}

}  // namespace

bool isMediaFileName(std::string_view name) {
    const std::string ext = extensionOf(name);
    return !ext.empty() && mediaKindForPathExtension(ext).has_value();
}

void setFolderOpenHook(FolderOpenHook hook) {
    std::lock_guard lock(folderOpenHookMutex);
    folderOpenHookSet.store(static_cast<bool>(hook), std::memory_order_release);
    folderOpenHook = std::move(hook);
}

int openFolderBelow(int rootFd, const std::string& relativeFolder, int& error) {
    FileDescriptor current(reopenFolder(rootFd));
    if (current.get() < 0) {
        error = errno;
        return -1;
    }
    std::size_t start = 0;
    while (start <= relativeFolder.size()) {
        auto slash = relativeFolder.find('/', start);
        if (slash == std::string::npos) slash = relativeFolder.size();
        const std::string part = relativeFolder.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = errno;
            return -1;
        }
        current.reset(next);
    }
    return current.release();
}

EnumerationOutcome enumerateMediaTree(const std::filesystem::path& folder, const std::function<bool()>& shouldStop,
                                      ListedURLs urls, std::size_t expectedFiles) {
    FileDescriptor fd(openRootFolder(folder));
    if (fd.get() < 0) {
        EnumerationOutcome out;
        out.folderUnreadable = true;
        return out;
    }
    return walkTree(fd.get(), folder, shouldStop, urls, expectedFiles);
}

EnumerationOutcome enumerateMediaTree(int folderFd, const std::filesystem::path& folder,
                                      const std::function<bool()>& shouldStop, ListedURLs urls, std::size_t chunkSize,
                                      const ListedFilesSink& sink) {
    return walkTree(folderFd, folder, shouldStop, urls, 0, &sink, chunkSize);
}

FolderVisibility folderVisibility(const std::string& relativeFolder, const std::filesystem::path& root) {
    FileDescriptor rootFd(openRootFolder(root));
    if (rootFd.get() < 0) return {FolderVisibility::Kind::unreadable, errorText(errno)};
    return folderVisibility(relativeFolder, rootFd.get());
}

FolderVisibility folderVisibility(const std::string& relativeFolder, int rootFd) {
    FileDescriptor current(reopenFolder(rootFd));
    if (current.get() < 0) return {FolderVisibility::Kind::unreadable, errorText(errno)};
    auto device = deviceOfDescriptor(current.get());
    if (!device) return {FolderVisibility::Kind::unreadable, errorText(errno)};
    std::size_t start = 0;
    while (start <= relativeFolder.size()) {
        auto slash = relativeFolder.find('/', start);
        if (slash == std::string::npos) slash = relativeFolder.size();
        const std::string part = relativeFolder.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        struct statx sx {};
        if (::statx(current.get(), part.c_str(), statxFlags, statxMask, &sx) != 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) return {FolderVisibility::Kind::excluded, {}};
            return {FolderVisibility::Kind::unreadable, errorText(e)};
        }
        if (part[0] == '.' || S_ISLNK(sx.stx_mode) || hasPackageExtension(part) || !S_ISDIR(sx.stx_mode))
            return {FolderVisibility::Kind::excluded, {}};
        if (isOtherMount(sx, *device)) return {FolderVisibility::Kind::unreadable, otherVolumeNotScanned};
        if (start > relativeFolder.size()) break;  // the last component needs no descriptor
        const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int e = errno;
            if (e == ENOENT) return {FolderVisibility::Kind::excluded, {}};
            return {FolderVisibility::Kind::unreadable, errorText(e)};
        }
        current.reset(next);
        device = deviceOf(sx);
    }
    return {};
}

EnumerationOutcome listMediaFiles(const std::set<std::string>& names, const std::string& folder,
                                  const std::filesystem::path& root, ListedURLs urls) {
    FileDescriptor rootFd(openRootFolder(root));
    if (rootFd.get() < 0) {
        // The project folder itself cannot be listed: that is never "no files".
        const std::string reason = errorText(errno);
        EnumerationOutcome out;
        for (const auto& name : names) out.skipped.push_back({displayText(join(folder, name)), reason});
        return out;
    }
    return listNames(names, folder, rootFd.get(), root, urls);
}

EnumerationOutcome listMediaFiles(const std::set<std::string>& names, const std::string& folder, int rootFd,
                                  const std::filesystem::path& root, ListedURLs urls) {
    return listNames(names, folder, rootFd, root, urls);
}

EnumerationOutcome enumerateMediaFiles(const std::filesystem::path& folder,
                                       const std::optional<std::set<std::string>>& files,
                                       const std::set<std::string>& trees, const ScanControl* control,
                                       const std::function<bool()>& isCancelled, ListedURLs urls,
                                       std::size_t expectedFiles) {
    FileDescriptor rootFd(openRootFolder(folder));
    if (rootFd.get() < 0) {
        EnumerationOutcome out;
        out.folderUnreadable = true;
        return out;
    }
    return enumerateMediaFiles(rootFd.get(), folder, files, trees, control, isCancelled, urls, expectedFiles);
}

EnumerationOutcome enumerateMediaFiles(int folderFd, const std::filesystem::path& folder,
                                       const std::optional<std::set<std::string>>& files,
                                       const std::set<std::string>& trees, const ScanControl* control,
                                       const std::function<bool()>& isCancelled, ListedURLs urls,
                                       std::size_t expectedFiles) {
    const std::function<bool()> shouldStop = [&] {
        return (isCancelled && isCancelled()) || (control && control->stopRequested());
    };
    if (!files) return walkTree(folderFd, folder, shouldStop, urls, expectedFiles);

    EnumerationOutcome out;
    bool stopped = false;
    for (const auto& tree : trees) {  // std::set: ascending byte order
        if (shouldStop()) {
            stopped = true;
            break;
        }
        const auto visibility = folderVisibility(tree, folderFd);
        if (visibility.kind == FolderVisibility::Kind::excluded) continue;
        if (visibility.kind == FolderVisibility::Kind::unreadable) {
            out.skipped.push_back({tree, visibility.reason});
            continue;
        }
        // Opened again without following links: a folder swapped for a link since the check is
        // not walked.
        int error = 0;
        beforeOpeningFolder(tree);
        FileDescriptor treeFd(openFolderBelow(folderFd, tree, error));
        if (treeFd.get() >= 0 && !isTheFolderLookedAt(treeFd.get(), nullptr)) {
            out.skipped.push_back({tree, otherVolumeNotScanned});
            continue;
        }
        EnumerationOutcome sub;
        if (treeFd.get() >= 0) sub = walkTree(treeFd.get(), folder / tree, shouldStop, urls, 0);
        if (treeFd.get() < 0 || sub.folderUnreadable) {
            out.skipped.push_back({tree, folderCouldNotBeRead});
            continue;
        }
        for (auto& f : sub.files) {
            f.relativePath = tree + "/" + f.relativePath;
            out.files.push_back(std::move(f));
        }
        for (auto& s : sub.skipped) out.skipped.push_back({tree + "/" + s.relativePath, s.reason});
        for (auto& c : sub.leftoverCopies) out.leftoverCopies.push_back(tree + "/" + c);
    }
    if (!stopped) {
        std::map<std::string, std::set<std::string>> groups;
        for (const auto& path : *files) {
            const auto slash = path.rfind('/');
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            if (!isMediaFileName(name)) continue;
            groups[slash == std::string::npos ? std::string() : path.substr(0, slash)].insert(name);
        }
        for (const auto& [parent, names] : groups) {
            if (shouldStop()) break;
            EnumerationOutcome listed = listNames(names, parent, folderFd, folder, urls);
            for (auto& f : listed.files) out.files.push_back(std::move(f));
            for (auto& s : listed.skipped) out.skipped.push_back(std::move(s));
        }
    }
    return out;
}

}  // namespace vardel
