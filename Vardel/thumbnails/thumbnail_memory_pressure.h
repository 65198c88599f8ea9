#pragma once

// Calls a trim function when the system runs short of memory, so the thumbnail caches give their
// memory back. The kernel's pressure-stall trigger on "/proc/pressure/memory" wakes a thread of
// its own; the trigger watches the "full" figure (every running task stalled on memory at once),
// not "some" (one task stalled), which any busy moment sets off, the program's own first scan
// included. A wake-up is only a question: the caches are emptied when a memory reading taken then
// shows a real shortage (the memory the system has left, or the program's own resident memory,
// against the physical memory). The application shell can also ask for a trim at any time (a
// desktop's low-memory notice). Trims caused by pressure are at most one per window, as the kernel
// fires the trigger.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vardel {

// One reading of memory, in bytes.
struct MemoryReading {
    std::uint64_t physical = 0;   // MemTotal
    std::uint64_t available = 0;  // MemAvailable: what the system can still give without swapping
    std::uint64_t resident = 0;   // the program's own resident set
    bool operator==(const MemoryReading&) const = default;
};

namespace memory_pressure {

// Short of memory: less than a tenth of the physical memory is left, or the program itself holds
// more than half of it. A reading without a physical figure is never a shortage.
bool isShort(const MemoryReading& reading);
// Reads MemTotal and MemAvailable from a meminfo file and the resident pages from a statm file;
// none when either cannot be read or parsed.
std::optional<MemoryReading> read(const std::string& meminfoFile = "/proc/meminfo",
                                  const std::string& statmFile = "/proc/self/statm");

}  // namespace memory_pressure

class ThumbnailMemoryPressure {
public:
    struct Options {
        std::string pressureFile = "/proc/pressure/memory";
        // "full" stall of this long within the window; windows of unprivileged triggers are whole
        // multiples of two seconds.
        std::uint32_t stallMicroseconds = 150000;
        std::uint32_t windowMicroseconds = 2000000;
        // The reading taken when the trigger fires; none answers as no shortage.
        std::function<std::optional<MemoryReading>()> readMemory = [] { return memory_pressure::read(); };
    };

    explicit ThumbnailMemoryPressure(std::function<void()> trim);
    ThumbnailMemoryPressure(std::function<void()> trim, Options options);
    // Stops watching; a trim in progress ends first.
    ~ThumbnailMemoryPressure();
    ThumbnailMemoryPressure(const ThumbnailMemoryPressure&) = delete;
    ThumbnailMemoryPressure& operator=(const ThumbnailMemoryPressure&) = delete;

    // Whether the kernel accepted the trigger; without it only explicit trims happen.
    bool isWatching() const { return pressureFd_ >= 0; }
    // The shell's call (or a pressure signal from elsewhere): trims now, on the calling thread.
    void signalPressure();
    // The trigger fired: trims on the calling thread when the memory reading shows a shortage.
    // True when it trimmed.
    bool stallReported();
    // Trims done so far, by either road.
    std::uint64_t trimCount() const { return trims_.load(); }
    // Stalls reported by the trigger, trimmed or not.
    std::uint64_t stallCount() const { return stalls_.load(); }

private:
    void watch();

    std::function<void()> trim_;
    std::function<std::optional<MemoryReading>()> readMemory_;
    int pressureFd_ = -1;
    int stopFd_ = -1;
    std::atomic<std::uint64_t> trims_{0};
    std::atomic<std::uint64_t> stalls_{0};
    std::thread watcher_;
};

}  // namespace vardel
