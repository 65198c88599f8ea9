#include "Vardel/placement/freedesktop_trash.h"

#include "Vardel/support/contained_path.h"
#include "Vardel/support/mount_table.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace vardel {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens (creating with mode 0700 when absent) the folder name inside dirFd, refusing a link.
int openOwnFolder(int dirFd, const char* name, std::error_code& error) {
    if (::mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST) {
        error = lastError();
        return -1;
    }
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error = lastError();
    return fd;
}

constexpr std::string_view kInfoSuffix = ".trashinfo";
// The longest name an item gets in "files": its info file, named after it, must fit a name too.
constexpr std::size_t kTrashedNameBytes = 255 - kInfoSuffix.size();
// An extension longer than this is cut with the rest of the name rather than kept whole.
constexpr std::size_t kKeptExtensionBytes = 32;

// The first bytes of text, at most limit, not ending inside a UTF-8 sequence.
std::string_view leadingBytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back over continuation bytes to the start of the sequence the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// "name", then "stem 2.ext", "stem 3.ext", ... for the attempt number. A name too long for its
// info file's name is shortened (the trash's names need not be the item's: its info file keeps
// the original path), its extension kept when it has a short one.
std::string candidateName(const std::string& name, int attempt) {
    const std::string number = attempt < 2 ? std::string() : " " + std::to_string(attempt);
    const auto dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    std::string_view stem = split ? std::string_view(name).substr(0, dot) : std::string_view(name);
    std::string_view extension = split ? std::string_view(name).substr(dot) : std::string_view();
    if (stem.size() + number.size() + extension.size() > kTrashedNameBytes && extension.size() > kKeptExtensionBytes) {
        stem = name;
        extension = {};
    }
    const std::size_t room = kTrashedNameBytes - number.size() - extension.size();
    return std::string(leadingBytes(stem, room)) + number + std::string(extension);
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The device of path or, when it does not exist yet, of its nearest existing ancestor.
std::optional<dev_t> deviceOfNearestExisting(std::filesystem::path path) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return st.st_dev;
        if (!path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
}

std::optional<std::filesystem::path> mountPointOf(const std::filesystem::path& path) {
    const auto mount = MountTable::mountContaining(ProcMountTable().mounts(), path);
    if (!mount) return std::nullopt;
    return std::filesystem::path(mount->mountPoint);
}

}  // namespace

FreedesktopTrash::FreedesktopTrash(std::filesystem::path homeTrash, uid_t uid, TopDirFinder topDirOf)
    : homeTrash_(std::move(homeTrash)), uid_(uid), topDirOf_(topDirOf ? std::move(topDirOf) : mountPointOf) {}

FreedesktopTrash FreedesktopTrash::fromEnvironment() {
    std::filesystem::path dataHome;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') {
        dataHome = xdg;
    } else {
        const char* home = std::getenv("HOME");
        dataHome = std::filesystem::path(home && *home ? home : "/") / ".local/share";
    }
    return FreedesktopTrash(dataHome / "Trash", ::getuid());
}

std::string FreedesktopTrash::encodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string FreedesktopTrash::trashInfoText(std::string_view path, const QDateTime& deletionDate) {
    const QDateTime local = deletionDate.toLocalTime();
    return "[Trash Info]\nPath=" + encodePath(path) +
           "\nDeletionDate=" + local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString() + "\n";
}

std::optional<std::filesystem::path> FreedesktopTrash::volumeTrashDirectory(const std::filesystem::path& topDir,
                                                                            uid_t uid, std::error_code& error) {
    const std::string uidText = std::to_string(uid);
    FileDescriptor top(::open(topDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        error = lastError();
        return std::nullopt;
    }
    // $topdir/.Trash counts only as a real folder with the sticky bit; a link is never followed.
    struct stat shared {};
    if (::fstatat(top.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX)) {
        FileDescriptor sharedFd(::openat(top.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::error_code ignored;
        if (sharedFd) {
            FileDescriptor own(openOwnFolder(sharedFd.get(), uidText.c_str(), ignored));
            struct stat st {};
            if (own && ::fstat(own.get(), &st) == 0 && st.st_uid == uid) return topDir / ".Trash" / uidText;
        }
    }
    const std::string ownName = ".Trash-" + uidText;
    FileDescriptor own(openOwnFolder(top.get(), ownName.c_str(), error));
    if (!own) return std::nullopt;
    struct stat st {};
    if (::fstat(own.get(), &st) != 0 || st.st_uid != uid) {
        error = std::make_error_code(std::errc::permission_denied);
        return std::nullopt;
    }
    return topDir / ownName;
}

std::optional<TrashedItem> FreedesktopTrash::moveIntoTrashDirectory(const std::filesystem::path& item,
                                                                    const std::filesystem::path& trashDirectory,
                                                                    const std::string& infoPathText,
                                                                    std::error_code& error) {
    FileDescriptor parent(::open(item.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        error = lastError();
        return std::nullopt;
    }
    return moveIntoTrashDirectoryAt(parent.get(), item.filename().string(), trashDirectory, infoPathText, error);
}

std::optional<TrashedItem> FreedesktopTrash::moveIntoTrashDirectoryAt(int parentFd, const std::string& name,
                                                                      const std::filesystem::path& trashDirectory,
                                                                      const std::string& infoPathText,
                                                                      std::error_code& error) {
    struct stat itemStat {};
    if (::fstatat(parentFd, name.c_str(), &itemStat, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return std::nullopt;
    }
    FileDescriptor trash(::open(trashDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!trash) {
        error = lastError();
        return std::nullopt;
    }
    FileDescriptor files(openOwnFolder(trash.get(), "files", error));
    if (!files) return std::nullopt;
    FileDescriptor info(openOwnFolder(trash.get(), "info", error));
    if (!info) return std::nullopt;

    const std::string infoText = trashInfoText(infoPathText, QDateTime::currentDateTime());
    for (int attempt = 1; attempt <= 10000; ++attempt) {
        const std::string candidate = candidateName(name, attempt);
        const std::string infoName = candidate + std::string(kInfoSuffix);
        // The exclusive create of the info file claims the name in this trash.
        const int infoFd = ::openat(info.get(), infoName.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (infoFd < 0) {
            if (errno == EEXIST) continue;
            error = lastError();
            return std::nullopt;
        }
        const bool written = writeAll(infoFd, infoText) && ::fsync(infoFd) == 0;
        const int writeErrno = errno;
        ::close(infoFd);
        auto dropInfo = [&] { ::unlinkat(info.get(), infoName.c_str(), 0); };
        if (!written) {
            dropInfo();
            error = {writeErrno, std::generic_category()};
            return std::nullopt;
        }
        // The info file is on disk before the item moves, so a trashed item always has one. The
        // move itself is not synced: after a crash the item is either still in place or in the
        // trash, never lost, and a sync per item would make trashing many files slow.
        if (::renameat2(parentFd, name.c_str(), files.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
            error.clear();
            return TrashedItem{trashDirectory / "files" / candidate, trashDirectory / "info" / infoName};
        }
        const int moveErrno = errno;
        dropInfo();
        // A leftover item in "files" without its info file takes the name: try the next one.
        if (moveErrno == EEXIST || moveErrno == ENOTEMPTY) continue;
        error = {moveErrno, std::generic_category()};
        return std::nullopt;
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

std::optional<TrashedItem> FreedesktopTrash::trashItem(const std::filesystem::path& item,
                                                       std::error_code& error) const {
    if (!item.is_absolute() || !item.has_filename() || item.filename() == "." || item.filename() == "..") {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // The folder that holds the item is resolved; the item itself (maybe a link) is not.
    const auto parent = canonicalPath(item.parent_path());
    if (!parent) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    FileDescriptor parentFd(::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) {
        error = lastError();
        return std::nullopt;
    }
    return trashItemAt(parentFd.get(), item.filename().string(), std::filesystem::path(*parent) / item.filename(),
                       error);
}

std::optional<TrashedItem> FreedesktopTrash::trashItemAt(int dirFd, const std::string& name,
                                                         const std::filesystem::path& path,
                                                         std::error_code& error) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || !path.is_absolute()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return std::nullopt;
    }
    if (isInside(path, homeTrash_, true)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }

    const auto homeDevice = deviceOfNearestExisting(homeTrash_);
    if (homeDevice && *homeDevice == st.st_dev) {
        std::error_code ec;
        std::filesystem::create_directories(homeTrash_, ec);
        if (!ec) ::chmod(homeTrash_.c_str(), 0700);
        auto trashed = moveIntoTrashDirectoryAt(dirFd, name, homeTrash_, path.string(), error);
        // The same device can still be another mount (a bind mount): then the volume's trash.
        if (trashed || error.value() != EXDEV) return trashed;
    }

    const auto topDir = topDirOf_(path);
    if (!topDir) {
        error = std::make_error_code(std::errc::no_such_device);
        return std::nullopt;
    }
    const auto trashDirectory = volumeTrashDirectory(*topDir, uid_, error);
    if (!trashDirectory) return std::nullopt;
    const std::filesystem::path relative = path.lexically_relative(*topDir);
    if (relative.empty() || *relative.begin() == "..") {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return moveIntoTrashDirectoryAt(dirFd, name, *trashDirectory, relative.string(), error);
}

}  // namespace vardel
