#pragma once

// Moving items to the desktop's trash in the freedesktop.org trash layout: an item on
// the file system of the home trash ($XDG_DATA_HOME/Trash) goes there; an item on another file
// system goes to its volume's $topdir/.Trash/$uid (only when $topdir/.Trash is a real folder with
// the sticky bit) or else $topdir/.Trash-$uid. The ".trashinfo" is created exclusively before the
// item moves, and the item moves with renameat2(RENAME_NOREPLACE). When an item cannot be trashed
// the call fails and the item stays where it is: nothing is ever deleted instead.

#include <sys/types.h>

#include <QDateTime>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vardel {

struct TrashedItem {
    std::filesystem::path trashedPath;  // the item inside the trash's "files" folder
    std::filesystem::path infoPath;     // its ".trashinfo" in the "info" folder
};

class FreedesktopTrash {
public:
    // The mount point of the file system holding an absolute, canonical path.
    using TopDirFinder = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

    FreedesktopTrash(std::filesystem::path homeTrash, uid_t uid, TopDirFinder topDirOf = {});
    // The home trash of $XDG_DATA_HOME (or $HOME/.local/share) and the calling user's uid.
    static FreedesktopTrash fromEnvironment();

    const std::filesystem::path& homeTrash() const { return homeTrash_; }

    // Moves the item (a file, folder or link; a link is trashed itself) to its trash. Absent with
    // error set when it cannot be trashed; the item is then untouched.
    std::optional<TrashedItem> trashItem(const std::filesystem::path& item, std::error_code& error) const;
    // The same for the item name in the folder dirFd (which may be an O_PATH descriptor, as
    // ContainedPath gives it), whose absolute path is path (written to the ".trashinfo"). Nothing is
    // looked up by path: a folder swapped for a link meanwhile cannot make another item go.
    std::optional<TrashedItem> trashItemAt(int dirFd, const std::string& name, const std::filesystem::path& path,
                                           std::error_code& error) const;

    // Moves the item into the given trash directory (holding "files" and "info", both created when
    // absent); infoPathText is the text written as Path (before encoding).
    static std::optional<TrashedItem> moveIntoTrashDirectory(const std::filesystem::path& item,
                                                             const std::filesystem::path& trashDirectory,
                                                             const std::string& infoPathText,
                                                             std::error_code& error);
    static std::optional<TrashedItem> moveIntoTrashDirectoryAt(int dirFd, const std::string& name,
                                                               const std::filesystem::path& trashDirectory,
                                                               const std::string& infoPathText,
                                                               std::error_code& error);
    // The trash directory of the volume mounted at topDir for uid: $topdir/.Trash/$uid when
    // $topdir/.Trash is a folder (not a link) with the sticky bit, else $topdir/.Trash-$uid; created
    // when absent. Absent with error set when neither can be used.
    static std::optional<std::filesystem::path> volumeTrashDirectory(const std::filesystem::path& topDir, uid_t uid,
                                                                     std::error_code& error);

    // The ".trashinfo" text of an item.
    static std::string trashInfoText(std::string_view path, const QDateTime& deletionDate);
    // Percent-encodes every byte of a path except unreserved characters and "/".
    static std::string encodePath(std::string_view path);

private:
    std::filesystem::path homeTrash_;
    uid_t uid_;
    TopDirFinder topDirOf_;
};

}  // namespace vardel
