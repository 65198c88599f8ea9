#include "LocalWorker/worker/process_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lumagen {

namespace {

std::uint64_t statusField(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    std::uint64_t value = 0;
    std::size_t nameLength = std::strlen(name);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            unsigned long long kilobytes = 0;
            if (std::sscanf(line + nameLength + 1, "%llu", &kilobytes) == 1) value = kilobytes * 1024ull;
            break;
        }
    }
    std::fclose(f);
    return value;
}

}  // namespace

std::uint64_t residentBytes() { return statusField("VmRSS"); }
std::uint64_t peakResidentBytes() { return statusField("VmHWM"); }

namespace {
std::atomic<std::uint64_t> peakBeforeReset{0};
}

std::uint64_t lifetimePeakResidentBytes() { return std::max(peakBeforeReset.load(), peakResidentBytes()); }

void resetPeakResident() {
    std::uint64_t current = lifetimePeakResidentBytes();
    std::uint64_t stored = peakBeforeReset.load();
    while (stored < current && !peakBeforeReset.compare_exchange_weak(stored, current)) {
    }
    int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, "5", 1);
    (void)ignored;
    ::close(fd);
}

}  // namespace lumagen
