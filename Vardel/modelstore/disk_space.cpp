/*
 * Measures free space with statvfs and refuses work that would not fit. A file system that cannot
 * be read counts as full, so with a positive requirement the check then throws.
 */
#include "Vardel/modelstore/disk_space.h"

#include "Vardel/modelstore/local_model_store_error.h"

#include <sys/statvfs.h>

#include <limits>

namespace vardel {

std::int64_t availableCapacity(const std::filesystem::path& folder)
{
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return 0;
    // The product is formed in 128 bits and capped, as it may exceed 64 bits on huge file systems.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

void requireDiskSpace(const std::filesystem::path& folder, std::int64_t missingBytes, const CapacityReader& capacity,
                      std::int64_t margin)
{
    // A negative count is taken as 0, so the margin is still required.
    const std::int64_t needed = std::max<std::int64_t>(missingBytes, 0) + margin;
    // An empty reader falls back to the real measurement.
    const std::int64_t available = capacity ? capacity(folder) : availableCapacity(folder);
    if (available < needed) throw LocalModelStoreError::insufficientDiskSpace(needed, available);
}

}  // namespace vardel
