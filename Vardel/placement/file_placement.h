#pragma once

// Placing files inside project folders: a move announced to the folder watcher, the choice of a
// free name, and writing a new file from bytes under its final name only once it is complete. A
// file is always placed with renameat2(RENAME_NOREPLACE): an item that appears at the destination
// meanwhile is never replaced.

#include <QByteArray>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace vardel {

class ContainedFolder;

// Moves src to dst without replacing anything there; announced for projectID when given. A move to
// another file system is refused (EXDEV); false on any failure.
bool moveItemExpectingChanges(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const std::optional<QUuid>& projectID, std::error_code* error = nullptr);

// name, or "base<sep>n.ext" for the first n from 2 whose name no item (a link counts) takes.
std::string uniqueFileName(const std::string& name, const std::filesystem::path& folder, bool preservingExtension,
                           bool underscoreSeparator);
// The same in the folder open as dirFd.
std::string uniqueFileNameAt(int dirFd, const std::string& name, bool preservingExtension, bool underscoreSeparator);

// The n-th name of that rule ("base<sep>n.ext"; name itself for n below 2). A result that would be
// longer than a file name may be has its base shortened, never inside a UTF-8 character.
std::string numberedFileName(const std::string& name, unsigned long n, bool preservingExtension,
                             bool underscoreSeparator);

// Stand-ins a test sets to inject failures between the steps of a placement.
struct PlacementHooks {
    // Replaces renameat2 (to inject EXDEV, EIO, ...).
    std::function<int(int fromDir, const char* from, int toDir, const char* to, unsigned flags)> rename;
    // Runs right before each attempt to rename into place under name (to make the name appear).
    std::function<void(const ContainedFolder& folder, const std::string& name)> beforePlacing;
};

// Renames the item fromName of the folder fromDir (AT_FDCWD and a path: any item) into folder
// under name, or under the first numbered name (numberedFileName, extension kept) that is free at
// the moment of the rename: each attempt is one renameat2(RENAME_NOREPLACE), so an item that takes
// a name meanwhile is never replaced and the next name is tried. Each attempt is announced for
// projectID at fromPath and the destination. The final name, or none with error set (EXDEV when
// the item is on another file system).
std::optional<std::string> renameIntoFreeName(int fromDir, const std::string& fromName,
                                              const std::filesystem::path& fromPath, const ContainedFolder& folder,
                                              const std::string& name, bool underscoreSeparator,
                                              const std::optional<QUuid>& projectID, std::error_code& error,
                                              const PlacementHooks& hooks = {});

// Writes a new file into folder: fill writes the contents to the descriptor of a hidden temporary
// file in the folder (partial_copies.h) and throws std::system_error when it cannot; the file is
// flushed to disk and renamed into place as renameIntoFreeName does, and the folder is flushed
// after it. The name must be a safe single name that is not hidden. Returns the final name; throws
// std::system_error (EINVAL for a refused name, or the failing step's error). The temporary file
// never outlives a failure; one that a crash leaves behind is recovered by the next scan.
std::string writeNewFileInFolder(const ContainedFolder& folder, const std::string& name,
                                 const std::function<void(int fd)>& fill, bool underscoreSeparator,
                                 const std::optional<QUuid>& projectID, const PlacementHooks& hooks = {});

// Writes data as a new file named like name in folder, which must lie inside projectRoot; folders
// on the way are opened without following links (ContainedFolder) and made when missing. The name
// must be a safe single name that is not hidden. The data is flushed to disk before the file gets
// its final name. Returns the final name; throws std::system_error (EINVAL for a refused name,
// EACCES for a folder outside the project or reached through a link, or the failing call's error).
std::string writeNewFile(const QByteArray& data, const std::string& name, const std::filesystem::path& folder,
                         const std::filesystem::path& projectRoot, bool underscoreSeparator,
                         const std::optional<QUuid>& projectID);

// renameat2 with RENAME_NOREPLACE; EEXIST when the destination exists.
bool renameNoReplace(const std::filesystem::path& src, const std::filesystem::path& dst, std::error_code& error);

}  // namespace vardel
