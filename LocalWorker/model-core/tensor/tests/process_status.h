#pragma once
// A field of this process's /proc/self/status that counts kilobytes ("VmRSS", "VmSize", "RssFile",
// ...), for the tests that watch the process's memory.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace lumagen::testing {

// The field's value in KiB, or -1 when the file or the field cannot be read.
inline int64_t statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace lumagen::testing
