#pragma once

// Paths inside a project folder. Relative paths come from the library, from the user and from
// other programs; the functions here decide whether one is safe and turn it into a path that
// stays inside the project folder even through symbolic links.
//
// The path functions answer questions about the file system as it is at the moment of the call.
// File operations use ContainedPath instead: it walks a relative path one folder at a time through
// directory descriptors opened with O_NOFOLLOW, so a folder swapped for a symbolic link between
// the check and the operation cannot lead the operation out of the project, and its file
// operations never follow a link at the last name either.

#include "Vardel/support/folder_identity.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vardel {

// The absolute path of path with "." and ".." removed and symbolic links resolved, also for items
// that do not exist yet: the deepest existing ancestor is resolved and the missing names are added
// back. Absent when that ancestor is a link to a missing target, when a component cannot be read
// (ELOOP, EACCES, ENAMETOOLONG) or when the result would be longer than PATH_MAX.
std::optional<std::string> canonicalPath(const std::filesystem::path& path);

// Whether candidate lies inside container after both are canonicalised; equal paths give orEqual.
// A sibling whose name starts with the container's name is not inside.
bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& container, bool orEqual);
// The same for two paths that are canonical already (as canonicalPath gives them), without
// touching the disk: for many candidates checked against one container.
bool isInsideCanonical(std::string_view candidate, std::string_view container, bool orEqual);

// The path of relativePath inside container, only when it lies strictly inside after resolving
// links (a link that leads out is refused). The empty text gives the container itself.
std::optional<std::filesystem::path> containedURLForRelativePath(const std::filesystem::path& container,
                                                                 std::string_view relativePath);

// The path of a new or existing item named by name (one or more safe components) inside container.
// Only the folder that holds the item has to lie inside; the item itself is not resolved.
std::optional<std::filesystem::path> containedURLAppendingComponent(const std::filesystem::path& container,
                                                                    std::string_view name);

// The text before the last "/"; absent for a bare name or a name behind a single leading slash.
std::optional<std::string> parentPath(std::string_view relativePath);

// Whether name carries the extension of a package folder (a bundle that macOS shows as one file,
// found on disks shared with a Mac: ".app", ".bundle", ".photoslibrary", ...). Case-insensitive.
bool hasPackageExtension(std::string_view name);
// Whether any component of relativePath is a package folder; false for an absent path.
bool isInsidePackage(std::optional<std::string_view> relativePath);

// The folder that holds one item of a project, opened through descriptors, and the item's name.
class ContainedPath {
public:
    // Opens root and each folder of relativePath below it with O_NOFOLLOW. Refused (absent, with
    // ec set) when relativePath is not safe (EINVAL), when root is not its own canonical path or is
    // itself a symbolic link (ELOOP), when a folder on the way is a symbolic link (ELOOP) or not a
    // folder (ENOTDIR), or when root's identity differs from expectedRoot (ESTALE).
    static std::optional<ContainedPath> open(const std::filesystem::path& root, std::string_view relativePath,
                                             std::error_code& ec,
                                             const std::optional<FolderIdentity>& expectedRoot = std::nullopt);

    ContainedPath(ContainedPath&& other) noexcept;
    ContainedPath& operator=(ContainedPath&& other) noexcept;
    ContainedPath(const ContainedPath&) = delete;
    ContainedPath& operator=(const ContainedPath&) = delete;
    ~ContainedPath();

    // The descriptor of the folder that holds the item (O_PATH) and the item's name in it.
    int directoryDescriptor() const { return dirFd_; }
    const std::string& name() const { return name_; }
    // The item's path for messages: root, the relative path.
    const std::filesystem::path& displayPath() const { return displayPath_; }

    // openat() of the item with O_NOFOLLOW and O_CLOEXEC added: a name that is a symbolic link
    // fails with ELOOP. Returns the descriptor or -1 with errno set.
    int openFile(int flags, mode_t mode = 0644) const;
    bool createDirectory(mode_t mode, std::error_code& ec) const;
    // renameat2 with RENAME_NOREPLACE: fails with EEXIST when the destination exists. A name that is
    // a symbolic link is moved as the link itself.
    bool renameTo(const ContainedPath& destination, std::error_code& ec) const;
    // Whether the item exists (a symbolic link counts, it is not followed).
    bool exists() const;
    bool isSymbolicLink() const;
    // fstatat of the item without following a link; false with errno set when it cannot be read.
    bool status(struct stat& st) const;

private:
    ContainedPath(int dirFd, std::string name, std::filesystem::path displayPath);
    int dirFd_ = -1;
    std::string name_;
    std::filesystem::path displayPath_;
};

// A folder inside a project held open through a descriptor: the project folder and each folder of
// a relative path below it opened with O_NOFOLLOW, so that a folder swapped for a symbolic link
// cannot lead the writes into it out of the project. Items are then created and renamed relative
// to descriptor().
class ContainedFolder {
public:
    // root must be its own canonical path; relativePath may be empty (the root itself). With
    // createMissing, missing folders on the way are made (mode 0755). Refused (absent, with ec
    // set): an unsafe relativePath (EINVAL), a root that is not canonical or a link on the way
    // (ELOOP), an item that is not a folder (ENOTDIR), a missing folder without createMissing
    // (ENOENT), or the failing call's error.
    static std::optional<ContainedFolder> open(const std::filesystem::path& root, std::string_view relativePath,
                                               bool createMissing, std::error_code& ec);

    ContainedFolder(ContainedFolder&& other) noexcept;
    ContainedFolder& operator=(ContainedFolder&& other) noexcept;
    ContainedFolder(const ContainedFolder&) = delete;
    ContainedFolder& operator=(const ContainedFolder&) = delete;
    ~ContainedFolder();

    // The folder's descriptor (O_PATH).
    int descriptor() const { return fd_; }
    // root, the relative path: for messages and announcements.
    const std::filesystem::path& path() const { return path_; }

private:
    ContainedFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace vardel
