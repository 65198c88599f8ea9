#include "Vardel/indexing/folder_enumerator.h"

#include "Vardel/library/contained_path.h"
#include "Vardel/library/media_kind.h"
#include "Vardel/library/safe_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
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

ScannedFile scannedFile(const std::filesystem::path& root, const std::string& relativePath, const struct stat& st,
                        ListedURLs urls) {
    ScannedFile f;
    if (urls == ListedURLs::absolute) f.url = root / relativePath;
    f.relativePath = relativePath;
    f.fileDate = static_cast<FileTimeNanoseconds>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    f.fileSize = static_cast<std::int64_t>(st.st_size);
    return f;
}

int openRootFolder(const std::filesystem::path& folder) {
    // The project folder itself may be reached through a link (it was resolved by its bookmark);
    // nothing below it is.
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

struct Walk {
    const std::filesystem::path& root;
    const std::function<bool()>& shouldStop;
    ListedURLs urls;
    EnumerationOutcome out;
    bool stopped = false;
    bool rootFailed = false;

    // Walks the open folder dirFd (taken over) whose path below root is prefix.
    void walk(int dirFd, const std::string& prefix, bool isRoot) {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            const int e = errno;
            ::close(dirFd);
            if (isRoot) rootFailed = true;
            else out.skipped.push_back({displayText(prefix), errorText(e)});
            return;
        }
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
                    else out.skipped.push_back({displayText(prefix), errorText(errno)});
                }
                break;
            }
            const std::string_view name(entry->d_name);
            if (name.empty() || name[0] == '.') continue;  // ".", ".." and hidden entries
            const unsigned char type = entry->d_type;
            const bool maybeFolder = type == DT_DIR || type == DT_UNKNOWN;
            const bool media = isMediaFileName(name);
            if (!maybeFolder && !media) continue;  // links, sockets and other files are not read
            const std::string relative = join(prefix, name);
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int e = errno;
                if (e != ENOENT) out.skipped.push_back({displayText(relative), errorText(e)});
                continue;  // a file deleted since it was listed is simply gone
            }
            if (S_ISDIR(st.st_mode)) {
                if (hasPackageExtension(name)) continue;
                if (!isValidUtf8(name)) {
                    out.skipped.push_back({displayText(relative), nameNotUtf8});
                    continue;
                }
                const int child =
                    ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    const int e = errno;
                    if (e != ENOENT && e != ELOOP && e != ENOTDIR)
                        out.skipped.push_back({displayText(relative), errorText(e)});
                    continue;
                }
                walk(child, relative, false);
                if (stopped) break;
                continue;
            }
            if (!media || !S_ISREG(st.st_mode)) continue;
            if (!isValidUtf8(name)) {
                out.skipped.push_back({displayText(relative), nameNotUtf8});
                continue;
            }
            out.files.push_back(scannedFile(root, relative, st, urls));
        }
        ::closedir(dir);
    }
};

// Opens each component of relativeFolder below rootFd without following links.
int openBelow(int rootFd, const std::string& relativeFolder, int& error) {
    FileDescriptor current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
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

}  // namespace

bool isMediaFileName(std::string_view name) {
    const std::string ext = extensionOf(name);
    return !ext.empty() && mediaKindForPathExtension(ext).has_value();
}

EnumerationOutcome enumerateMediaTree(const std::filesystem::path& folder, const std::function<bool()>& shouldStop,
                                      ListedURLs urls, std::size_t expectedFiles) {
    Walk w{folder, shouldStop, urls, {}};
    const int fd = openRootFolder(folder);
    if (fd < 0) {
        w.out.folderUnreadable = true;
        return std::move(w.out);
    }
    // A little room beyond the expected count takes the files added since the last scan.
    w.out.files.reserve(std::max<std::size_t>(1000, expectedFiles + expectedFiles / 64));
    w.walk(fd, "", true);
    if (w.rootFailed) {
        w.out.files.clear();
        w.out.folderUnreadable = true;
    }
    return std::move(w.out);
}

FolderVisibility folderVisibility(const std::string& relativeFolder, const std::filesystem::path& root) {
    FileDescriptor current(openRootFolder(root));
    if (current.get() < 0) return {FolderVisibility::Kind::unreadable, errorText(errno)};
    std::size_t start = 0;
    while (start <= relativeFolder.size()) {
        auto slash = relativeFolder.find('/', start);
        if (slash == std::string::npos) slash = relativeFolder.size();
        const std::string part = relativeFolder.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        struct stat st {};
        if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) return {FolderVisibility::Kind::excluded, {}};
            return {FolderVisibility::Kind::unreadable, errorText(e)};
        }
        if (part[0] == '.' || S_ISLNK(st.st_mode) || hasPackageExtension(part) || !S_ISDIR(st.st_mode))
            return {FolderVisibility::Kind::excluded, {}};
        if (start > relativeFolder.size()) break;  // the last component needs no descriptor
        const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int e = errno;
            if (e == ENOENT) return {FolderVisibility::Kind::excluded, {}};
            return {FolderVisibility::Kind::unreadable, errorText(e)};
        }
        current.reset(next);
    }
    return {};
}

EnumerationOutcome listMediaFiles(const std::set<std::string>& names, const std::string& folder,
                                  const std::filesystem::path& root, ListedURLs urls) {
    EnumerationOutcome out;
    auto failAll = [&](const std::string& reason) {
        for (const auto& name : names) out.skipped.push_back({displayText(join(folder, name)), reason});
    };
    if (!folder.empty()) {
        const auto visibility = folderVisibility(folder, root);
        if (visibility.kind == FolderVisibility::Kind::excluded) return out;
        if (visibility.kind == FolderVisibility::Kind::unreadable) {
            failAll(visibility.reason);
            return out;
        }
    }
    FileDescriptor rootFd(openRootFolder(root));
    if (rootFd.get() < 0) {
        if (errno != ENOENT) failAll(errorText(errno));
        return out;
    }
    int error = 0;
    FileDescriptor dirFd(folder.empty() ? rootFd.release() : openBelow(rootFd.get(), folder, error));
    if (dirFd.get() < 0) {
        if (error != ENOENT && error != ENOTDIR && error != ELOOP) failAll(errorText(error));
        return out;
    }
    // Listing the folder proves it can be read, as a listing by the file manager would.
    if (::faccessat(dirFd.get(), ".", R_OK | X_OK, 0) != 0) {
        failAll(errorText(errno));
        return out;
    }
    for (const auto& name : names) {
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) continue;
        const std::string relative = join(folder, name);
        struct stat st {};
        if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e != ENOENT) out.skipped.push_back({displayText(relative), errorText(e)});
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        out.files.push_back(scannedFile(root, relative, st, urls));
    }
    return out;
}

EnumerationOutcome enumerateMediaFiles(const std::filesystem::path& folder,
                                       const std::optional<std::set<std::string>>& files,
                                       const std::set<std::string>& trees, const ScanControl* control,
                                       const std::function<bool()>& isCancelled, ListedURLs urls,
                                       std::size_t expectedFiles) {
    const std::function<bool()> shouldStop = [&] {
        return (isCancelled && isCancelled()) || (control && control->stopRequested());
    };
    if (!files) return enumerateMediaTree(folder, shouldStop, urls, expectedFiles);

    EnumerationOutcome out;
    {
        FileDescriptor rootFd(openRootFolder(folder));
        if (rootFd.get() < 0) {
            out.folderUnreadable = true;
            return out;
        }
    }
    bool stopped = false;
    for (const auto& tree : trees) {  // std::set: ascending byte order
        if (shouldStop()) {
            stopped = true;
            break;
        }
        const auto visibility = folderVisibility(tree, folder);
        if (visibility.kind == FolderVisibility::Kind::excluded) continue;
        if (visibility.kind == FolderVisibility::Kind::unreadable) {
            out.skipped.push_back({tree, visibility.reason});
            continue;
        }
        EnumerationOutcome sub = enumerateMediaTree(folder / tree, shouldStop, urls);
        if (sub.folderUnreadable) {
            out.skipped.push_back({tree, folderCouldNotBeRead});
            continue;
        }
        for (auto& f : sub.files) {
            f.relativePath = tree + "/" + f.relativePath;
            out.files.push_back(std::move(f));
        }
        for (auto& s : sub.skipped) out.skipped.push_back({tree + "/" + s.relativePath, s.reason});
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
            EnumerationOutcome listed = listMediaFiles(names, parent, folder, urls);
            for (auto& f : listed.files) out.files.push_back(std::move(f));
            for (auto& s : listed.skipped) out.skipped.push_back(std::move(s));
        }
    }
    return out;
}

}  // namespace vardel
