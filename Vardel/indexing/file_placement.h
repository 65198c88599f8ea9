#pragma once

// Placing files inside project folders: a move announced to the folder watcher, the choice of a
// free name, and writing a new file from bytes under its final name only once it is complete. A
// file is always placed with renameat2(RENAME_NOREPLACE): an item that appears at the destination
// meanwhile is never replaced.

#include <QByteArray>
#include <QUuid>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vardel {

// Moves src to dst without replacing anything there; announced for projectID when given. A move to
// another file system is refused (EXDEV); false on any failure.
bool moveItemExpectingChanges(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const std::optional<QUuid>& projectID, std::error_code* error = nullptr);

// name, or "base<sep>n.ext" for the first n from 2 whose name no item (a link counts) takes.
std::string uniqueFileName(const std::string& name, const std::filesystem::path& folder, bool preservingExtension,
                           bool underscoreSeparator);

// Writes data as a new file named like name in folder, which must lie inside projectRoot (after
// resolving links). The name must be a safe single name that is not hidden. The data is flushed to
// disk before the file gets its final name. Returns the final name; throws std::system_error
// (EINVAL for a refused name, EACCES for a folder outside the project, or the failing call's error).
std::string writeNewFile(const QByteArray& data, const std::string& name, const std::filesystem::path& folder,
                         const std::filesystem::path& projectRoot, bool underscoreSeparator,
                         const std::optional<QUuid>& projectID);

// renameat2 with RENAME_NOREPLACE; EEXIST when the destination exists.
bool renameNoReplace(const std::filesystem::path& src, const std::filesystem::path& dst, std::error_code& error);

}  // namespace vardel
