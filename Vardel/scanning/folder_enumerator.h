#pragma once

// Lists the media files of a project folder for one scan, through directory descriptors
// (openat, statx with AT_SYMLINK_NOFOLLOW): symbolic links are never followed, hidden entries
// (names beginning with ".") and package folders are never entered, and every entry that exists
// but cannot be read becomes a skipped entry with the reason. Names are bytes: two names that
// differ only in Unicode normalisation are two files. A name that is not valid UTF-8 cannot be
// kept as text in the library and is skipped with a reason. Never throws; nothing is logged.
//
// Another volume mounted inside the project folder is never entered: it is a skipped entry, so
// the records below it are kept, and unmounting it (which leaves an empty folder) removes nothing
// that was listed there. Given the project folder's open descriptor, everything is listed from it:
// a project folder renamed, replaced or unmounted while it is listed still lists as itself.

#include "Vardel/scanning/scan_records.h"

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
    // The walk was stopped (by cancellation or a stop request) before it had listed everything.
    bool stopped = false;
    // Hidden unfinished copies of this program (see partial_copies.h) met in the walked folders.
    std::vector<std::string> leftoverCopies;
};

inline constexpr const char* folderCouldNotBeRead = "The folder could not be read";
inline constexpr const char* nameNotUtf8 = "The name is not valid UTF-8, so the library cannot keep it";
inline constexpr const char* otherVolumeNotScanned =
    "Another volume is mounted at this folder; the project's scan does not enter it";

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

// The same, listed from folderFd, an open descriptor of the project folder (folder only names the
// listed files' absolute paths).
EnumerationOutcome enumerateMediaFiles(int folderFd, const std::filesystem::path& folder,
                                       const std::optional<std::set<std::string>>& files,
                                       const std::set<std::string>& trees, const ScanControl* control,
                                       const std::function<bool()>& isCancelled = {},
                                       ListedURLs urls = ListedURLs::absolute, std::size_t expectedFiles = 0);

// A deep walk of folder; relative paths are relative to it.
// expectedFiles sizes the listing up front (a rescan expects about as many files as it has
// records), so a large listing is not copied while it grows.
EnumerationOutcome enumerateMediaTree(const std::filesystem::path& folder, const std::function<bool()>& shouldStop,
                                      ListedURLs urls = ListedURLs::absolute, std::size_t expectedFiles = 0);

// Files of a listing, handed over in path order while the walk goes on.
using ListedFilesSink = std::function<void(std::vector<ScannedFile>&& files)>;

// A deep walk of the folder open as folderFd (which stays open), as enumerateMediaTree, that hands
// its files to sink in runs of about chunkSize, in path order, as it lists them; the outcome holds
// everything else (its files stay empty). A project folder that cannot be read hands over nothing.
EnumerationOutcome enumerateMediaTree(int folderFd, const std::filesystem::path& folder,
                                      const std::function<bool()>& shouldStop, ListedURLs urls, std::size_t chunkSize,
                                      const ListedFilesSink& sink);

// The requested names in one folder ("" for the project folder) of root. A project folder that
// cannot be opened gives one skipped entry per name, never an empty listing.
EnumerationOutcome listMediaFiles(const std::set<std::string>& names, const std::string& folder,
                                  const std::filesystem::path& root, ListedURLs urls = ListedURLs::absolute);
// The same below rootFd, an open descriptor of root.
EnumerationOutcome listMediaFiles(const std::set<std::string>& names, const std::string& folder, int rootFd,
                                  const std::filesystem::path& root, ListedURLs urls = ListedURLs::absolute);

struct FolderVisibility {
    enum class Kind { visible, excluded, unreadable };
    Kind kind = Kind::visible;
    std::string reason;  // for unreadable
};

// Checks each component of a relative folder path below root: a missing, hidden, package,
// symbolic-link or non-folder component excludes it; an error reading one, or another volume
// mounted at one, makes it unreadable.
FolderVisibility folderVisibility(const std::string& relativeFolder, const std::filesystem::path& root);
FolderVisibility folderVisibility(const std::string& relativeFolder, int rootFd);

// Called right before a folder is opened to be listed, on the listing's thread, with its path
// relative to the folder being walked (the project folder, or a partial scan's tree for the
// folders inside that tree) or, for a partial scan's tree or folder of files, below the project
// folder. Empty in the application; tests mount volumes over folders there. A folder that is not,
// once open, the folder that was looked at (a volume was mounted at it meanwhile) is skipped,
// never listed.
using FolderOpenHook = std::function<void(const std::string& relativeFolder)>;
void setFolderOpenHook(FolderOpenHook hook);

// Opens relativeFolder below rootFd one component at a time without following links ("" gives a
// new descriptor of rootFd's folder itself). -1 with error set when a component cannot be opened.
int openFolderBelow(int rootFd, const std::string& relativeFolder, int& error);

}  // namespace vardel
