#include "LocalWorker/model-core/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumagen {

namespace {

// Values at or above this mean "no limit" (cgroup v1 writes the largest page-aligned 64-bit number).
constexpr int64_t unlimited = int64_t{1} << 60;

std::optional<int64_t> readNumber(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // "max" and the like
  return value;
}

std::optional<int64_t> statValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string name;
  int64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return std::nullopt;
}

struct CgroupFiles {
  std::filesystem::path limit, usage, stat;
  std::string cacheKey;
};

// The first folder of the candidates that has the limit file.
std::optional<CgroupFiles> locate() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<std::string> v2Path, v1Path;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) v2Path = line.substr(3);
    const auto colon = line.find(':');
    const auto second = line.find(':', colon + 1);
    if (colon != std::string::npos && second != std::string::npos) {
      const std::string controllers = line.substr(colon + 1, second - colon - 1);
      std::stringstream list(controllers);
      std::string c;
      while (std::getline(list, c, ',')) {
        if (c == "memory") v1Path = line.substr(second + 1);
      }
    }
  }
  // Inside a container the group's own folder is often mounted as the root.
  auto candidates = [](const std::filesystem::path& mount, const std::optional<std::string>& path) {
    std::vector<std::filesystem::path> out;
    if (path) out.push_back(mount / std::filesystem::path(*path).relative_path());
    out.push_back(mount);
    return out;
  };
  for (const auto& folder : candidates("/sys/fs/cgroup/memory", v1Path)) {
    if (std::filesystem::exists(folder / "memory.limit_in_bytes")) {
      return CgroupFiles{folder / "memory.limit_in_bytes", folder / "memory.usage_in_bytes", folder / "memory.stat",
                         "total_cache"};
    }
  }
  if (v2Path) {
    for (const auto& folder : candidates("/sys/fs/cgroup", v2Path)) {
      if (std::filesystem::exists(folder / "memory.max")) {
        return CgroupFiles{folder / "memory.max", folder / "memory.current", folder / "memory.stat", "file"};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> MemoryBudget::systemAvailableBytes() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  int64_t kilobytes = 0;
  std::string unit;
  while (in >> name >> kilobytes) {
    std::getline(in, unit);
    if (name == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}

std::optional<int64_t> MemoryBudget::cgroupAvailableBytes() {
  static const std::optional<CgroupFiles> files = locate();
  if (!files) return std::nullopt;
  const auto limit = readNumber(files->limit);
  if (!limit || *limit >= unlimited) return std::nullopt;
  const int64_t usage = readNumber(files->usage).value_or(0);
  const int64_t cache = statValue(files->stat, files->cacheKey).value_or(0);
  return std::max<int64_t>(0, *limit - (usage - std::min(usage, cache)));
}

std::optional<int64_t> MemoryBudget::availableBytes() {
  const auto system = systemAvailableBytes();
  const auto group = cgroupAvailableBytes();
  if (system && group) return std::min(*system, *group);
  return system ? system : group;
}

std::string MemoryBudget::describe(int64_t bytes) {
  char text[32];
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (mib >= 1024.0) std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024.0);
  else std::snprintf(text, sizeof text, "%.0f MiB", mib);
  return text;
}

std::optional<std::string> MemoryBudget::shortfall(int64_t needed, std::optional<int64_t> available, int64_t width,
                                                   int64_t height, const std::string& modelName) {
  if (!available || needed <= *available) return std::nullopt;
  return "a " + std::to_string(width) + "x" + std::to_string(height) + " image with " + modelName + " needs about " +
         describe(needed) + " of memory, but only " + describe(std::max<int64_t>(0, *available)) + " is available";
}

}  // namespace lumagen
