#pragma once

// Lists the media files of a project folder for one scan, through directory descriptors
// (openat, fstatat with AT_SYMLINK_NOFOLLOW): symbolic links are never followed, hidden entries
// (names beginning with ".") and package folders are never entered, and every entry that exists
// but cannot be read becomes a skipped entry with the reason. Names are bytes: two names that
// differ only in Unicode normalisation are two files. A name that is not valid UTF-8 cannot be
// kept as text in the library and is skipped with a reason. Never throws; nothing is logged.

#include "Vardel/indexing/scan_records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

struct EnumerationOutcome {
    std::vector<ScannedFile> files;
    std::vector<SkippedFile> skipped;
    bool folderUnreadable = false;
};

inline constexpr const char* folderCouldNotBeRead = "The folder could not be read";
inline constexpr const char* nameNotUtf8 = "The name is not valid UTF-8, so the library cannot keep it";

// Whether the name's extension (after its last ".") is one of the media kinds' extensions.
bool isMediaFileName(std::string_view name);

// Whether each listed file carries its absolute path. A scan lists files without it and joins the
// folder and the relative path only for the files it reads: the parsed absolute paths of a large
// folder would be most of a scan's memory.
enum class ListedURLs { absolute, omitted };

// The whole folder (files absent) or the requested files and trees of it. Stop and
// cancellation are polled before every entry, tree and folder group.
EnumerationOutcome enumerateMediaFiles(const std::filesystem::path& folder,
                                       const std::optional<std::set<std::string>>& files,
                                       const std::set<std::string>& trees, const ScanControl* control,
                                       const std::function<bool()>& isCancelled = {},
                                       ListedURLs urls = ListedURLs::absolute, std::size_t expectedFiles = 0);

// A deep walk of folder; relative paths are relative to it.
// expectedFiles sizes the listing up front (a rescan expects about as many files as it has
// records), so a large listing is not copied while it grows.
EnumerationOutcome enumerateMediaTree(const std::filesystem::path& folder, const std::function<bool()>& shouldStop,
                                      ListedURLs urls = ListedURLs::absolute, std::size_t expectedFiles = 0);

// The requested names in one folder ("" for the project folder) of root.
EnumerationOutcome listMediaFiles(const std::set<std::string>& names, const std::string& folder,
                                  const std::filesystem::path& root, ListedURLs urls = ListedURLs::absolute);

struct FolderVisibility {
    enum class Kind { visible, excluded, unreadable };
    Kind kind = Kind::visible;
    std::string reason;  // for unreadable
};

// Checks each component of a relative folder path below root: a missing, hidden, package,
// symbolic-link or non-folder component excludes it; an error reading one makes it unreadable.
FolderVisibility folderVisibility(const std::string& relativeFolder, const std::filesystem::path& root);

}  // namespace vardel
