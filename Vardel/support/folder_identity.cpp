/*
 * Takes the inode and device numbers from stat or fstat, so a path and an open descriptor of the
 * same folder give equal identities.
 */
#include "Vardel/support/folder_identity.h"

#include <sys/stat.h>

namespace vardel {

std::optional<FolderIdentity> FolderIdentity::forPath(const std::filesystem::path& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Inode numbers repeat between file systems, so the device is needed to tell two folders
    // apart.
    return FolderIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

std::optional<FolderIdentity> FolderIdentity::forDescriptor(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

}  // namespace vardel
