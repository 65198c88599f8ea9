#pragma once

// Bytes this process has read through read(2) and its kin so far, on every thread ("rchar" of
// /proc/self/io); -1 where the kernel keeps no such account. Tests bound what a hostile file costs
// with it.

#include <cstdint>
#include <fstream>
#include <string>

namespace vardel::test {

inline std::int64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

}  // namespace vardel::test
