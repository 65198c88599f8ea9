/*
 * Decides whether a path stays inside a folder, and opens items in that folder without following
 * links. The free functions resolve paths to canonical text and compare prefixes, so their answers
 * hold only for the moment of the call. ContainedPath and ContainedFolder check the root by the
 * same canonical text, then walk down one folder at a time, each step opened relative to the
 * descriptor before it. The resulting object owns one descriptor, and ContainedPath's later
 * operations name the item relative to it. Errors come back as an absent value or false, with the
 * cause in an error_code or in errno where the caller needs it.
 */
#include "Vardel/support/contained_path.h"

#include "Vardel/support/safe_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace vardel {

namespace {

// The path with "." and ".." removed and without a trailing slash (except for the root).
std::string standardized(const fs::path& path)
{
    // Works on the text alone, without the disk: "/a/b/../c/" becomes "/a/c/" and then "/a/c". The
    // size check keeps "/" from becoming empty.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece, so
// the result is never empty. The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> splitRelative(std::string_view path)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            pieces.push_back(path.substr(start));
            break;
        }
        pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return pieces;
}

}  // namespace

std::optional<std::string> canonicalPath(const fs::path& path)
{
    if (path.empty())
        return std::nullopt;
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec)
        return std::nullopt;

    fs::path current = standardized(absolute);
    std::vector<std::string> trailing;  // missing names, deepest first
    // Climbs until something exists. With only "/p" on disk, "/p/new/a.txt" collects "a.txt", then
    // "new", and stops at "/p". lstat() counts a dangling link as existing, so the climb stops
    // there and realpath() refuses it instead of the link passing for a missing name.
    while (true) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) == 0)
            break;
        // Only a missing item is added back by name; a loop, a denied folder or an over-long
        // path cannot be resolved at all.
        if (errno != ENOENT && errno != ENOTDIR)
            return std::nullopt;
        // The root has no parent to climb to, so without this check the loop would not end.
        if (current == current.root_path() || !current.has_relative_path())
            return std::nullopt;
        trailing.push_back(current.filename().string());
        current = current.parent_path();
    }

    char resolved[PATH_MAX];
    if (::realpath(current.c_str(), resolved) == nullptr)
        return std::nullopt;  // a link to a missing target, or a loop further down
    fs::path result = resolved;
    // The names were collected deepest first, so they are added back in reverse: "/p", then "new",
    // then "a.txt".
    for (auto it = trailing.rbegin(); it != trailing.rend(); ++it)
        result /= *it;
    // realpath() limits only the existing part; the names added back can push the result past the
    // limit. PATH_MAX counts the terminating zero, hence >=.
    if (result.native().size() >= PATH_MAX)
        return std::nullopt;
    return result.string();
}

// False also means that one of the two paths could not be resolved, so it does not prove that
// candidate lies outside.
bool isInside(const fs::path& candidate, const fs::path& container, bool orEqual)
{
    const auto containerPath = canonicalPath(container);
    if (!containerPath)
        return false;
    const auto candidatePath = canonicalPath(candidate);
    if (!candidatePath)
        return false;
    return isInsideCanonical(*candidatePath, *containerPath, orEqual);
}

bool isInsideCanonical(std::string_view candidate, std::string_view container, bool orEqual)
{
    if (candidate == container)
        return orEqual;
    // The character after the prefix must be a slash: for container "/p/a", "/p/ab" has 'b' at
    // index 4 and is refused, while "/p/a/x" is accepted.
    if (container.empty() || container.back() != '/')
        return candidate.size() > container.size() && candidate.starts_with(container) &&
               candidate[container.size()] == '/';
    // A container that ends in a slash, such as "/", already brings the separator, so the prefix
    // alone decides.
    return candidate.starts_with(container);
}

std::optional<fs::path> containedURLForRelativePath(const fs::path& container, std::string_view relativePath)
{
    // Answered before any check, so the container is returned even when it does not exist.
    if (relativePath.empty())
        return container;
    if (!isSafeRelativePath(relativePath))
        return std::nullopt;
    fs::path candidate = container / fs::path(std::string(relativePath));
    if (!isInside(candidate, container, false))
        return std::nullopt;
    // The joined path is returned, not the resolved one: links inside the container stay in it.
    return candidate;
}

std::optional<fs::path> containedURLAppendingComponent(const fs::path& container, std::string_view name)
{
    if (!isSafeRelativePath(name))
        return std::nullopt;
    fs::path item = container / fs::path(std::string(name));
    // orEqual is true because the parent of an item directly in the container is the container
    // itself. An item that is a link leading outside is accepted here, unlike in
    // containedURLForRelativePath().
    if (!isInside(item.parent_path(), container, true))
        return std::nullopt;
    return item;
}

std::optional<std::string> parentPath(std::string_view relativePath)
{
    const std::size_t slash = relativePath.rfind('/');
    // "a/b/c.txt" gives "a/b"; "c.txt" and "/x" give nothing.
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    return std::string(relativePath.substr(0, slash));
}

bool hasPackageExtension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    // Only text after the last dot counts, and it needs something on both sides: ".app" and "x."
    // have no extension, "a.b.App" has "App".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return false;
    std::string extension(name.substr(dot + 1));
    // Folds ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
    // names stay as they are.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // Folder kinds that macOS declares as packages and that turn up on disks shared with a Mac.
    static constexpr std::array<std::string_view, 20> packageExtensions = {
        "app", "appex", "band", "bundle", "component", "fcpbundle", "framework", "imovielibrary",
        "key", "kext", "logicx", "mdimporter", "numbers", "pages", "photoslibrary", "playground",
        "plugin", "qlgenerator", "rtfd", "xcodeproj"};
    return std::find(packageExtensions.begin(), packageExtensions.end(), extension) != packageExtensions.end();
}

bool isInsidePackage(std::optional<std::string_view> relativePath)
{
    if (!relativePath)
        return false;
    for (const std::string_view piece : splitRelative(*relativePath)) {
        if (hasPackageExtension(piece))
            return true;
    }
    return false;
}

// ---- ContainedPath ----

ContainedPath::ContainedPath(int dirFd, std::string name, fs::path displayPath)
    : dirFd_(dirFd), name_(std::move(name)), displayPath_(std::move(displayPath))
{
}

// Leaves -1 behind, which the destructor skips, so the descriptor is closed once.
ContainedPath::ContainedPath(ContainedPath&& other) noexcept
    : dirFd_(std::exchange(other.dirFd_, -1)), name_(std::move(other.name_)),
      displayPath_(std::move(other.displayPath_))
{
}

ContainedPath& ContainedPath::operator=(ContainedPath&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (dirFd_ >= 0)
            ::close(dirFd_);
        dirFd_ = std::exchange(other.dirFd_, -1);
        name_ = std::move(other.name_);
        displayPath_ = std::move(other.displayPath_);
    }
    return *this;
}

ContainedPath::~ContainedPath()
{
    if (dirFd_ >= 0)
        ::close(dirFd_);
}

namespace {

// Opens one folder below dirFd (or the path itself when dirFd is AT_FDCWD) without following a
// link at its name; checks that what was opened is a folder.
int openFolder(int dirFd, const char* name, std::error_code& ec)
{
    // An O_PATH descriptor needs no read permission on the folder and still serves as the base for
    // the *at() calls.
    const int fd = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat link {};
        // With O_DIRECTORY and O_NOFOLLOW together a link can fail as ENOTDIR, like a plain file.
        // This second look only picks the error to report; the open has already been refused.
        if (error == ENOTDIR && ::fstatat(dirFd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            error = ELOOP;  // a link where a folder is expected
        ec = std::error_code(error, std::generic_category());
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        const int error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        ::close(fd);
        ec = std::error_code(error, std::generic_category());
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<ContainedPath> ContainedPath::open(const fs::path& root, std::string_view relativePath,
                                                 std::error_code& ec,
                                                 const std::optional<FolderIdentity>& expectedRoot)
{
    ec.clear();
    if (!isSafeRelativePath(relativePath) || !root.is_absolute()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // The project folder is recorded by its canonical path: when that no longer resolves to
    // itself, a folder on the way has been replaced by a link.
    const std::string rootText = standardized(root);
    const auto canonicalRoot = canonicalPath(rootText);
    if (!canonicalRoot) {
        ec = std::error_code(ELOOP, std::generic_category());
        return std::nullopt;
    }
    if (*canonicalRoot != rootText) {
        ec = std::error_code(ELOOP, std::generic_category());
        return std::nullopt;
    }
    // O_NOFOLLOW guards only the last name of the root's path; the canonical comparison above
    // covers the folders before it.
    int fd = openFolder(AT_FDCWD, rootText.c_str(), ec);
    if (fd < 0)
        return std::nullopt;
    // The identity is read from the opened descriptor, so it belongs to the very folder the walk
    // continues from, whatever its path names by now.
    if (expectedRoot && FolderIdentity::forDescriptor(fd) != expectedRoot) {
        ::close(fd);
        ec = std::error_code(ESTALE, std::generic_category());
        return std::nullopt;
    }

    const std::vector<std::string_view> pieces = splitRelative(relativePath);
    // Stops before the last piece, which is the item's name and need not exist. For "a/b/c.txt" it
    // opens "a", then "b" below it, and ends with b's descriptor and "c.txt". A bare name skips
    // the loop and keeps the root's descriptor.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string piece(pieces[i]);
        // The parent is closed once the child has been tried, on success and failure alike, so one
        // descriptor at most is carried on.
        const int next = openFolder(fd, piece.c_str(), ec);
        ::close(fd);
        if (next < 0)
            return std::nullopt;
        fd = next;
    }
    // The new object takes over fd and closes it.
    return ContainedPath(fd, std::string(pieces.back()), fs::path(rootText) / std::string(relativePath));
}

int ContainedPath::openFile(int flags, mode_t mode) const
{
    // mode matters only when flags create the file.
    return ::openat(dirFd_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool ContainedPath::createDirectory(mode_t mode, std::error_code& ec) const
{
    // Fails with EEXIST when anything has the name, a link included. The umask still applies to
    // mode.
    if (::mkdirat(dirFd_, name_.c_str(), mode) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    ec.clear();
    return true;
}

bool ContainedPath::renameTo(const ContainedPath& destination, std::error_code& ec) const
{
    // The check for an existing destination and the move are one step in the kernel, so a separate
    // exists() call beforehand is not needed and could not give the same guarantee. Both sides
    // must be on one file system, otherwise this fails with EXDEV.
    if (::renameat2(dirFd_, name_.c_str(), destination.dirFd_, destination.name_.c_str(), RENAME_NOREPLACE) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    ec.clear();
    return true;
}

// False for every failure, not just a missing item; status() leaves errno for callers that must
// tell them apart.
bool ContainedPath::exists() const
{
    struct stat st {};
    return ::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ContainedPath::status(struct stat& st) const
{
    return ::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ContainedPath::isSymbolicLink() const
{
    struct stat st {};
    return ::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// ---- ContainedFolder ----

ContainedFolder::ContainedFolder(ContainedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_))
{
}

ContainedFolder& ContainedFolder::operator=(ContainedFolder&& other) noexcept
{
    // The same guard as in ContainedPath: a self-move would otherwise keep a closed descriptor.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

ContainedFolder::~ContainedFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<ContainedFolder> ContainedFolder::open(const fs::path& root, std::string_view relativePath,
                                                     bool createMissing, std::error_code& ec)
{
    ec.clear();
    if ((!relativePath.empty() && !isSafeRelativePath(relativePath)) || !root.is_absolute()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const std::string rootText = standardized(root);
    const auto canonicalRoot = canonicalPath(rootText);
    if (!canonicalRoot || *canonicalRoot != rootText) {
        ec = std::error_code(ELOOP, std::generic_category());
        return std::nullopt;
    }
    int fd = openFolder(AT_FDCWD, rootText.c_str(), ec);
    if (fd < 0)
        return std::nullopt;
    if (!relativePath.empty()) {
        // Unlike ContainedPath::open(), this opens the last piece too, since the folder itself is
        // wanted.
        for (const std::string_view view : splitRelative(relativePath)) {
            const std::string piece(view);
            int next = openFolder(fd, piece.c_str(), ec);
            if (next < 0 && ec.value() == ENOENT && createMissing) {
                // Another writer may make the same folder at the same moment: that is fine.
                if (::mkdirat(fd, piece.c_str(), 0755) != 0 && errno != EEXIST) {
                    ec = std::error_code(errno, std::generic_category());
                } else {
                    // Opened through the same check as an existing folder, so a link or file that
                    // took the name in the meantime is still refused.
                    next = openFolder(fd, piece.c_str(), ec);
                }
            }
            ::close(fd);
            if (next < 0)
                return std::nullopt;
            fd = next;
        }
    }
    // Appending an empty text to a path would add a trailing slash, so the root is used alone.
    fs::path path = relativePath.empty() ? fs::path(rootText) : fs::path(rootText) / std::string(relativePath);
    return ContainedFolder(fd, std::move(path));
}

}  // namespace vardel
