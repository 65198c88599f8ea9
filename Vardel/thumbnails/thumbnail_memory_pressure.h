#pragma once

// Calls a trim function when the system runs short of memory, so the thumbnail caches give their
// memory back. The signal is a pressure-stall trigger on "/proc/pressure/memory" (tasks stalled
// on memory for a while within a window), watched on a thread of its own; the application shell
// can also ask for a trim at any time (a desktop's low-memory notice). Trims caused by pressure
// are at most one per window, as the kernel fires the trigger.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vardel {

class ThumbnailMemoryPressure {
public:
    struct Options {
        std::string pressureFile = "/proc/pressure/memory";
        // "some" stall of this long within the window; windows of unprivileged triggers are whole
        // multiples of two seconds.
        std::uint32_t stallMicroseconds = 150000;
        std::uint32_t windowMicroseconds = 2000000;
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
    // Trims done so far, by either road.
    std::uint64_t trimCount() const { return trims_.load(); }

private:
    void watch();

    std::function<void()> trim_;
    int pressureFd_ = -1;
    int stopFd_ = -1;
    std::atomic<std::uint64_t> trims_{0};
    std::thread watcher_;
};

}  // namespace vardel
