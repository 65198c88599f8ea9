#pragma once

// The mounted file systems. The running system's table comes from /proc/self/mountinfo; tests and
// callers that need a fixed view use FixedMountTable.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

struct MountEntry {
    std::string mountPoint;      // absolute path where the file system is mounted
    dev_t device = 0;            // major:minor of the mount
    std::string fileSystemType;  // "ext4", "vfat", ...
    std::string source;          // "/dev/sdb1", "tmpfs", ...
    std::string fileSystemUuid;  // the file system's UUID when the system knows it, else empty

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

class MountTable {
public:
    virtual ~MountTable() = default;
    // The mounts in mount order; an unreadable table is empty.
    virtual std::vector<MountEntry> mounts() const = 0;

    // The mount that holds the absolute, canonical path: the one with the longest mount point that
    // is the path or one of its ancestors; of stacked mounts on one point, the last mounted.
    static std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& mounts,
                                                     const std::filesystem::path& path);
};

// The running system's mounts, read from mountinfo on every call. File-system UUIDs come from the
// links in /dev/disk/by-uuid, matched to the mounts by device number.
class ProcMountTable : public MountTable {
public:
    explicit ProcMountTable(std::filesystem::path mountInfo = "/proc/self/mountinfo",
                            std::filesystem::path uuidLinks = "/dev/disk/by-uuid");
    std::vector<MountEntry> mounts() const override;

    // The entries of a mountinfo text (without UUIDs); malformed lines are skipped.
    static std::vector<MountEntry> parse(std::string_view mountInfo);

private:
    std::filesystem::path mountInfo_;
    std::filesystem::path uuidLinks_;
};

// A table set by its owner; safe to change while other threads read it.
class FixedMountTable : public MountTable {
public:
    explicit FixedMountTable(std::vector<MountEntry> mounts = {});
    std::vector<MountEntry> mounts() const override;
    void setMounts(std::vector<MountEntry> mounts);

private:
    mutable std::mutex mutex_;
    std::vector<MountEntry> mounts_;
};

}  // namespace vardel
