#pragma once
// How much memory the process can still take: what the kernel reports available, bounded by the
// memory limit of the process's control group (v2 or v1). No libtorch here.

#include <cstdint>
#include <optional>
#include <string>

namespace lumagen {

struct MemoryBudget {
  // MemAvailable of /proc/meminfo; nothing when it cannot be read.
  static std::optional<int64_t> systemAvailableBytes();
  // Room left under the control group's limit: the limit less what the group uses, counting its page
  // cache as reclaimable. Nothing without a limit.
  static std::optional<int64_t> cgroupAvailableBytes();
  // The smaller of the two; nothing when neither is known.
  static std::optional<int64_t> availableBytes();

  // "12.3 GiB", "512 MiB": byte counts in messages.
  static std::string describe(int64_t bytes);
};

}  // namespace lumagen
