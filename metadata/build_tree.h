#pragma once

// Where a program of a build tree finds what the build put elsewhere in that tree (the video
// module, lumagen). The tree is recognised by the CMakeCache.txt at its root, never by a path
// compiled into the program: an installed program carries no trace of the tree it was built in, and
// a tree that was moved still finds its own parts.

#include <filesystem>
#include <optional>
#include <system_error>

namespace provenix {

// The nearest folder at or above `directory` that holds a CMakeCache.txt; none for a program
// outside any build tree (an installed one).
inline std::optional<std::filesystem::path> buildTreeRoot(const std::filesystem::path& directory) {
    if (directory.empty() || !directory.is_absolute()) return std::nullopt;
    std::error_code ec;
    for (auto folder = directory.lexically_normal(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", ec)) return folder;
        if (folder == folder.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace provenix
