#pragma once
// How much memory the process can still take: what the kernel reports available, bounded by the
// memory limit of the process's control group (v2 or v1). No libtorch here.

#include <cstdint>
#include <functional>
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

  // The refusal of a width x height run of the model that needs `needed` bytes when more than
  // `available` ("a 1024x1024 image with <model> needs about 12.3 GiB of memory, but only 8.0 GiB is
  // available"); nothing when it fits or nothing is known.
  static std::optional<std::string> shortfall(int64_t needed, std::optional<int64_t> available, int64_t width,
                                              int64_t height, const std::string& modelName);

  // The memory check of an engine before a load or a run: throws Error with the shortfall's text.
  // available reports the bytes the process can still take; empty, availableBytes() does.
  template <class Error>
  static void require(int64_t needed, const std::function<std::optional<int64_t>()>& available, int64_t width,
                      int64_t height, const std::string& modelName) {
    if (auto refusal = shortfall(needed, available ? available() : availableBytes(), width, height, modelName))
      throw Error(*refusal);
  }
};

}  // namespace lumagen
