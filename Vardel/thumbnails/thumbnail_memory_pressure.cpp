/*
 * Registers a stall trigger with the kernel and keeps one thread blocked in poll on it; each
 * wake-up takes a fresh memory reading before the trim function may run. The constructor ends with
 * both descriptors and the thread in place, or with none of them, and then trims come from direct
 * calls alone. The destructor wakes the thread through an eventfd and joins it before closing what
 * it polls. The trim function therefore runs on the watcher thread or on a caller's.
 */
#include "Vardel/thumbnails/thumbnail_memory_pressure.h"

#include "Vardel/support/app_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace vardel {

namespace memory_pressure {

bool isShort(const MemoryReading& reading) {
    // With a zero total, the resident test below would hold for any non-zero resident size.
    if (reading.physical == 0) return false;
    // With 16000 MB physical, this holds below 1600 MB available or above 8000 MB resident;
    // exactly 1600 or 8000 is not short.
    return reading.available < reading.physical / 10 || reading.resident > reading.physical / 2;
}

namespace {

// The number of a "Name:   1234 kB" line, in bytes.
std::optional<std::uint64_t> kilobytesField(std::string_view line, std::string_view name) {
    // The colon must follow the name at once, so a longer field name with the same beginning does
    // not match.
    if (line.substr(0, name.size()) != name || line.size() <= name.size() || line[name.size()] != ':')
        return std::nullopt;
    std::string_view rest = line.substr(name.size() + 1);
    const auto first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(first);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Parsing stops at the first non-digit, and what is left must be exactly " kB": "MemTotal:
    // 2048 kB" yields 2048, returned as 2097152 bytes.
    if (error != std::errc() || std::string_view(end, rest.data() + rest.size()) != " kB") return std::nullopt;
    if (value > UINT64_MAX / 1024) return std::nullopt;
    return value * 1024;
}

}  // namespace

std::optional<MemoryReading> read(const std::string& meminfoFile, const std::string& statmFile) {
    std::ifstream meminfo(meminfoFile);
    if (!meminfo) return std::nullopt;
    std::optional<std::uint64_t> total, available;
    for (std::string line; std::getline(meminfo, line) && !(total && available);) {
        // A value once found is kept; parsing again on a later line would replace it with none.
        if (!total) total = kilobytesField(line, "MemTotal");
        if (!available) available = kilobytesField(line, "MemAvailable");
    }
    if (!total || !available) return std::nullopt;
    std::ifstream statm(statmFile);
    std::uint64_t sizePages = 0, residentPages = 0;
    // The first number is read only to reach the second, the resident pages: 25600 pages of 4096
    // bytes make 104857600 bytes.
    if (!(statm >> sizePages >> residentPages)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return MemoryReading{*total, *available, residentPages * static_cast<std::uint64_t>(page)};
}

}  // namespace memory_pressure

ThumbnailMemoryPressure::ThumbnailMemoryPressure(std::function<void()> trim)
    : ThumbnailMemoryPressure(std::move(trim), Options{}) {}

ThumbnailMemoryPressure::ThumbnailMemoryPressure(std::function<void()> trim, Options options)
    : trim_(std::move(trim)), readMemory_(std::move(options.readMemory)) {
    const int fd = ::open(options.pressureFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    const std::string trigger =
        "full " + std::to_string(options.stallMicroseconds) + " " + std::to_string(options.windowMicroseconds);
    // The trigger text goes in with its terminating zero, as the kernel expects.
    if (::write(fd, trigger.c_str(), trigger.size() + 1) < 0) {
        AppLogger::fileSystem().info("No memory pressure trigger: {}", std::strerror(errno));
        ::close(fd);
        return;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        ::close(fd);
        return;
    }
    // Set only after every step that returns early, since isWatching() tests it, and before the
    // thread starts, since watch() reads both descriptors.
    pressureFd_ = fd;
    watcher_ = std::thread([this] { watch(); });
}

ThumbnailMemoryPressure::~ThumbnailMemoryPressure() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        // Nothing reads the eventfd, so it stays readable and the stop is seen even if the thread
        // is not yet in poll.
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
        watcher_.join();
    }
    if (pressureFd_ >= 0) ::close(pressureFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

void ThumbnailMemoryPressure::signalPressure() {
    if (trim_) trim_();
    ++trims_;
}

bool ThumbnailMemoryPressure::stallReported() {
    ++stalls_;
    const std::optional<MemoryReading> reading = readMemory_ ? readMemory_() : std::nullopt;
    if (!reading || !memory_pressure::isShort(*reading)) {
        AppLogger::fileSystem().debug("Memory stall without a shortage ({} MB of {} MB available): caches kept",
                                      reading ? reading->available >> 20 : 0, reading ? reading->physical >> 20 : 0);
        return false;
    }
    AppLogger::fileSystem().info(
        "Memory pressure: emptying the thumbnail caches ({} MB of {} MB available, {} MB resident)",
        reading->available >> 20, reading->physical >> 20, reading->resident >> 20);
    signalPressure();
    return true;
}

void ThumbnailMemoryPressure::watch() {
    for (;;) {
        pollfd fds[2] = {{pressureFd_, POLLPRI, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the pressure event, so a pending stall cannot start another trim while the
        // destructor waits.
        if (fds[1].revents) return;
        // The trigger is gone (its file went away): nothing more will come.
        if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) return;
        if (fds[0].revents & POLLPRI) stallReported();
    }
}

}  // namespace vardel
