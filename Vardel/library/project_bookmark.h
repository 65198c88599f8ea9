#pragma once

// The bookmark of a project folder: a small versioned record of where the folder was (its canonical
// path), what it is (device and inode) and which volume holds it (mount point and, where the system
// knows it, the file system's UUID). The library stores it as opaque bytes; BookmarkResolver turns
// it back into the folder.
//
// Encoding, all integers little-endian: "VDBK", u16 version, u64 device, u64 inode, from version 2
// the folder's birth time (u8 1 when known, else 0; i64 seconds; u32 nanoseconds), then the path,
// the mount point and the file-system UUID, each as u32 length and bytes. Version 1 records carry no
// birth time and still decode.

#include "Vardel/support/mount_table.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vardel {

// When a file or folder was created, as the file system records it (statx). Inode numbers are
// reused after a deletion; the birth time tells a new folder from the one that had the number before.
struct FileBirthTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    // The birth time of the item at path relative to dirfd (statx flags as given); absent when the
    // item cannot be read or its file system keeps no birth times.
    static std::optional<FileBirthTime> of(int dirfd, const char* path, int flags);

    friend bool operator==(const FileBirthTime&, const FileBirthTime&) = default;
};

struct ProjectBookmark {
    static constexpr std::uint16_t currentVersion = 2;

    std::uint16_t version = currentVersion;
    std::string path;  // canonical path of the folder when the bookmark was made
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<FileBirthTime> birthTime;  // absent when unknown (version 1, or not recorded)
    std::string mountPoint;
    std::string fileSystemUuid;  // empty when unknown

    QByteArray encode() const;
    // Absent for bytes that are not a bookmark, are truncated, carry trailing bytes, come from a
    // newer version or hold a relative path.
    static std::optional<ProjectBookmark> decode(QByteArrayView bytes);

    // The bookmark of the folder at folder (symbolic links resolved). Absent with ec set when the
    // folder cannot be reached (ENOENT, EACCES, ELOOP, ...) or is not a folder (ENOTDIR).
    static std::optional<ProjectBookmark> forFolder(const std::filesystem::path& folder, const MountTable& mounts,
                                                    std::error_code& ec);

    friend bool operator==(const ProjectBookmark&, const ProjectBookmark&) = default;
};

}  // namespace vardel
