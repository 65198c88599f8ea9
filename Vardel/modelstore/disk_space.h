#pragma once

// Room on the file system that holds the model store, checked before every download, import and
// conversion: the bytes still missing plus a fixed margin must be free.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vardel {

inline constexpr std::int64_t diskSpaceMargin = 1073741824;  // 1 GiB, added to every requirement

// The bytes an unprivileged user may still write on the file system of folder (statvfs: free
// blocks for unprivileged users times the fragment size); 0 when it cannot be read.
std::int64_t availableCapacity(const std::filesystem::path& folder);

using CapacityReader = std::function<std::int64_t(const std::filesystem::path&)>;

// Throws LocalModelStoreError::insufficientDiskSpace(missingBytes + margin, available) when the file
// system of folder has less room than that.
void requireDiskSpace(const std::filesystem::path& folder, std::int64_t missingBytes,
                      const CapacityReader& capacity = availableCapacity, std::int64_t margin = diskSpaceMargin);

}  // namespace vardel
