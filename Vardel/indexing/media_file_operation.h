#pragma once

// File steps of the media service that never replace an existing item: copying a file to a
// temporary name beside its destination and renaming it into place, and moving a file that may
// have to cross to another file system (copy, flush, rename, verify, and only then remove the
// source).

#include <QUuid>

#include <filesystem>
#include <optional>
#include <system_error>

namespace vardel {

// Copies the regular file source (links are not followed) to destination, which must not exist.
// The bytes go to a temporary name in the destination's folder, are flushed, and are renamed into
// place without replacing: a destination that appears meanwhile fails the copy with EEXIST and is
// left alone. The temporary file never outlives a failure.
bool copyFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error);

// Moves source to destination without replacing anything there, announced for projectID when
// given. Within one file system a renameat2(RENAME_NOREPLACE). Across file systems (EXDEV) a
// regular file is copied as above, compared byte for byte with its source, and the source is
// removed only after that; a folder is refused with EXDEV.
bool moveFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const std::optional<QUuid>& projectID, std::error_code& error);

// The cross-file-system path of moveFileNoReplace, also usable on one file system.
bool moveFileByCopying(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error);

}  // namespace vardel
