#pragma once

// The identity of a folder on disk: its inode and the device of the file system holding it. A
// folder that is renamed or moved within its file system keeps its identity, so a project can
// recognise its folder again after the path changed.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vardel {

struct FolderIdentity {
    std::uint64_t file = 0;    // inode number
    std::uint64_t volume = 0;  // st_dev of the file system

    // The identity of the item at path, following symbolic links, so a link to a folder has the
    // folder's identity. Absent when the item cannot be read.
    static std::optional<FolderIdentity> forPath(const std::filesystem::path& path);
    // The identity of an open descriptor.
    static std::optional<FolderIdentity> forDescriptor(int fd);

    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

}  // namespace vardel
