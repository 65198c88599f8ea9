#pragma once

// Where the freedesktop trash keeps trashed items: the home trash ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash) and, on other volumes, $topdir/.Trash/$uid and $topdir/.Trash-$uid. Each
// trash directory keeps the items themselves in its "files" folder.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace vardel {

class TrashLocations {
public:
    TrashLocations(std::filesystem::path homeTrash, uid_t uid);
    // The home trash of $XDG_DATA_HOME (or $HOME/.local/share) and the calling user's uid.
    static TrashLocations fromEnvironment();

    const std::filesystem::path& homeTrash() const { return homeTrash_; }
    uid_t uid() const { return uid_; }

    // The "files" folders that can hold items trashed from the volume mounted at topDir: the
    // volume's own trash directories, and the home trash's when it lies on that volume.
    std::vector<std::filesystem::path> trashedItemFolders(const std::filesystem::path& topDir) const;

    // Whether path lies in a trash: inside the home trash, or below a component that names a trash
    // directory (see pathIsInTrash()).
    bool contains(const std::filesystem::path& path) const;

private:
    std::filesystem::path homeTrash_;
    uid_t uid_;
};

// Whether one component of path names a trash directory: ".Trash", ".Trashes" or ".Trash-" followed
// by a user id. "Trash" or ".Trash2" alone do not count.
bool pathIsInTrash(std::string_view path);

}  // namespace vardel
