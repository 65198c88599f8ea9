#include "Vardel/library/bookmark_resolver.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/library/project_bookmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace vardel {

BookmarkResolution BookmarkResolution::resolved(ResolvedFolderBookmark folder)
{
    BookmarkResolution resolution(Kind::resolved);
    resolution.folder_ = std::move(folder);
    return resolution;
}

const char* toString(BookmarkResolution::Kind kind)
{
    switch (kind) {
    case BookmarkResolution::Kind::resolved: return "resolved";
    case BookmarkResolution::Kind::bookmarkInvalid: return "bookmarkInvalid";
    case BookmarkResolution::Kind::accessDenied: return "accessDenied";
    case BookmarkResolution::Kind::volumeNotMounted: return "volumeNotMounted";
    case BookmarkResolution::Kind::folderInTrash: return "folderInTrash";
    }
    return "unknown";
}

namespace {

// The mount that now holds the bookmark's volume: the file system with the recorded UUID wherever it
// is mounted, or, without a UUID, whatever is mounted at the recorded mount point.
std::optional<MountEntry> findVolume(const ProjectBookmark& bookmark, const std::vector<MountEntry>& mounts)
{
    if (!bookmark.fileSystemUuid.empty()) {
        std::optional<MountEntry> any;
        for (const MountEntry& entry : mounts) {
            if (entry.fileSystemUuid != bookmark.fileSystemUuid)
                continue;
            if (entry.mountPoint == bookmark.mountPoint)
                return entry;
            if (!any)
                any = entry;
        }
        return any;
    }
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (it->mountPoint == bookmark.mountPoint)
            return *it;
    }
    return std::nullopt;
}

struct FolderSearch {
    std::optional<std::string> name;
    bool denied = false;
};

// Looks in folder for a directory entry that is the bookmarked folder.
template <typename Matches>
FolderSearch findEntry(const fs::path& folder, const Matches& matches)
{
    FolderSearch result;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        result.denied = errno == EACCES || errno == EPERM;
        return result;
    }
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && matches(st, fd, entry->d_name, AT_SYMLINK_NOFOLLOW)) {
            result.name = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return result;
}

// Whether a folder on the given device sits at exactly this path, reached without any symbolic
// link on the way. The device matters: once a volume is unmounted, its mount point is an empty
// folder of the file system below, and a btrfs subvolume shares its file system's UUID with every
// other subvolume while having a device number of its own.
bool isRealFolderAt(const fs::path& path, dev_t device, dev_t otherDevice)
{
    char resolved[PATH_MAX];
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_dev == device || st.st_dev == otherDevice) && ::realpath(path.c_str(), resolved) != nullptr &&
           path.native() == resolved;
}

// Whether the table lists a mount that holds the path. A whole system's table always does, since it
// lists the mount at "/"; inside a chroot (or a sandbox that shows only its own mounts) the mount
// holding the root is missing, and for a folder below none of the listed mounts the table cannot
// tell where its volume is or whether it is mounted.
bool knowsTheMountOf(const std::vector<MountEntry>& mounts, const std::string& path)
{
    return MountTable::mountContaining(mounts, path).has_value();
}

// Whether the volume a bookmark recorded is known to be gone from its mount point, for a table that
// cannot tell: something is mounted at a path when the folder there lies on another device than its
// parent folder. A recorded mount point that is missing, or that is a plain folder of the file system
// below (what unmounting leaves), holds no volume; the root's own file system is never missing, and
// a mount point that cannot be looked at says nothing.
bool volumeLeftItsMountPoint(const ProjectBookmark& bookmark)
{
    const fs::path mountPoint(bookmark.mountPoint);
    if (!mountPoint.is_absolute() || mountPoint == mountPoint.root_path())
        return false;
    constexpr int flags = AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW;
    struct statx at {};
    // The folder itself at its recorded path: its volume is there, whatever the path above shows.
    if (::statx(AT_FDCWD, bookmark.path.c_str(), flags, STATX_TYPE | STATX_INO, &at) == 0 && S_ISDIR(at.stx_mode) &&
        at.stx_ino == bookmark.inode && makedev(at.stx_dev_major, at.stx_dev_minor) == bookmark.device)
        return false;
    if (::statx(AT_FDCWD, mountPoint.c_str(), flags, STATX_TYPE | STATX_INO, &at) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISDIR(at.stx_mode))
        return true;
    struct statx parent {};
    if (::statx(AT_FDCWD, mountPoint.parent_path().c_str(), flags, STATX_TYPE | STATX_INO, &parent) != 0)
        return false;
    return at.stx_dev_major == parent.stx_dev_major && at.stx_dev_minor == parent.stx_dev_minor &&
           at.stx_ino != parent.stx_ino;
}

BookmarkResolution failed(std::string_view description)
{
    AppLogger::fileSystem().error("Failed to resolve project folder URL: {}", priv(description));
    return BookmarkResolution::bookmarkInvalid();
}

}  // namespace

BookmarkResolver::BookmarkResolver(std::shared_ptr<const MountTable> mounts, TrashLocations trash,
                                   std::shared_ptr<ProjectBookmarkAccess> access)
    : mounts_(std::move(mounts)), trash_(std::move(trash)), access_(std::move(access))
{
}

const BookmarkResolver& BookmarkResolver::system()
{
    static const BookmarkResolver resolver(std::make_shared<ProcMountTable>(), TrashLocations::fromEnvironment(),
                                           ProjectBookmarkAccess::shared());
    return resolver;
}

std::optional<QByteArray> BookmarkResolver::makeBookmark(const fs::path& folder, std::error_code& ec) const
{
    const auto bookmark = ProjectBookmark::forFolder(folder, *mounts_, ec);
    if (!bookmark)
        return std::nullopt;
    return bookmark->encode();
}

bool BookmarkResolver::bookmarkVolumeIsUnmounted(QByteArrayView bytes) const
{
    const auto bookmark = ProjectBookmark::decode(bytes);
    if (!bookmark)
        return false;
    const std::vector<MountEntry> mounts = mounts_->mounts();
    if (findVolume(*bookmark, mounts))
        return false;
    // A volume the table cannot see is missing only when its mount point shows it is.
    return knowsTheMountOf(mounts, bookmark->path) || volumeLeftItsMountPoint(*bookmark);
}

BookmarkResolution BookmarkResolver::resolveBookmark(QByteArrayView bytes, BookmarkResolutionOptions options) const
{
    const auto bookmark = ProjectBookmark::decode(bytes);
    if (!bookmark)
        return failed("The bookmark data is not a readable folder bookmark.");

    const std::vector<MountEntry> mounts = mounts_->mounts();
    auto volume = findVolume(*bookmark, mounts);
    const bool mountUnknown = !volume && !knowsTheMountOf(mounts, bookmark->path);
    if (mountUnknown) {
        // The mount that holds the folder is unknown, which says nothing about whether it is there:
        // the folder is looked for by its own identity, on the device and below the mount point
        // the bookmark recorded.
        volume = MountEntry{bookmark->mountPoint, static_cast<dev_t>(bookmark->device), {}, {}, bookmark->fileSystemUuid};
    }
    if (!volume) {
        if (options.contains(BookmarkResolutionOptions::withoutMounting))
            return BookmarkResolution::volumeNotMounted();
        return failed("The volume of " + bookmark->path + " is not mounted.");
    }

    // The folder's path on the volume as it is mounted now.
    const fs::path relative = fs::path(bookmark->path).lexically_relative(bookmark->mountPoint);
    if (relative.empty() || *relative.begin() == "..")
        return failed("The bookmark of " + bookmark->path + " names a path outside its volume.");
    const fs::path recorded = relative == "." ? fs::path(volume->mountPoint)
                                              : (fs::path(volume->mountPoint) / relative).lexically_normal();

    // The folder at (dirfd, name), whose status st was read with statFlags, is the bookmarked one:
    // the same inode on the volume and, where both are known, the same birth time, since a deleted
    // folder's inode number can come back for a new folder made beside it.
    const auto isTheFolder = [&](const struct stat& st, int dirfd, const char* name, int statFlags) {
        if (!S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != bookmark->inode ||
            (static_cast<std::uint64_t>(st.st_dev) != bookmark->device && st.st_dev != volume->device))
            return false;
        if (!bookmark->birthTime)
            return true;
        const auto birth = FileBirthTime::of(dirfd, name, statFlags);
        return !birth || *birth == *bookmark->birthTime;
    };

    std::optional<fs::path> found;
    struct stat atRecorded {};
    const bool recordedExists = ::stat(recorded.c_str(), &atRecorded) == 0;
    if (!recordedExists && errno == EACCES)
        return BookmarkResolution::accessDenied();
    if (recordedExists && isTheFolder(atRecorded, AT_FDCWD, recorded.c_str(), 0)) {
        found = recorded;
    } else {
        // Renamed within its parent folder.
        const FolderSearch search = findEntry(recorded.parent_path(), isTheFolder);
        if (search.name)
            found = recorded.parent_path() / *search.name;
        else if (isRealFolderAt(recorded, static_cast<dev_t>(bookmark->device), volume->device))
            found = recorded;  // another folder replaced it there, e.g. restored from a backup
        else if (search.denied)
            return BookmarkResolution::accessDenied();
    }
    if (!found && mountUnknown && volumeLeftItsMountPoint(*bookmark)) {
        if (options.contains(BookmarkResolutionOptions::withoutMounting))
            return BookmarkResolution::volumeNotMounted();
        return failed("The volume of " + bookmark->path + " is not mounted.");
    }
    if (!found) {
        for (const fs::path& trashFiles : trash_.trashedItemFolders(volume->mountPoint)) {
            if (findEntry(trashFiles, isTheFolder).name)
                return BookmarkResolution::folderInTrash();
        }
        return failed("The folder " + bookmark->path + " no longer exists.");
    }

    char resolved[PATH_MAX];
    if (::realpath(found->c_str(), resolved) == nullptr) {
        if (errno == EACCES)
            return BookmarkResolution::accessDenied();
        return failed(found->string() + ": " + std::strerror(errno));
    }
    const std::string path = resolved;
    struct stat atFound {};
    if (::stat(resolved, &atFound) != 0)
        return failed(path + ": " + std::strerror(errno));
    if (trash_.contains(path))
        return BookmarkResolution::folderInTrash();
    if (!access_->start(path))
        return BookmarkResolution::accessDenied();

    ResolvedFolderBookmark folder;
    folder.url = path;
    folder.bookmark = bytes.toByteArray();
    folder.path = path;
    // Stale when the folder moved, or when the folder there is not the one recorded (a replaced
    // folder, or a volume whose device number changed).
    folder.stale = path != bookmark->path || !isTheFolder(atFound, AT_FDCWD, resolved, 0) ||
                   static_cast<std::uint64_t>(atFound.st_dev) != bookmark->device;
    if (folder.stale) {
        std::error_code ec;
        folder.renewedBookmark = makeBookmark(path, ec);  // a failed renewal keeps the old bookmark
    }
    folder.identity = FolderIdentity::forPath(path);
    return BookmarkResolution::resolved(std::move(folder));
}

}  // namespace vardel
