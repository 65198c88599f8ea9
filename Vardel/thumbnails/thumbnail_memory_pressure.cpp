#include "Vardel/thumbnails/thumbnail_memory_pressure.h"

#include "Vardel/support/app_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vardel {

ThumbnailMemoryPressure::ThumbnailMemoryPressure(std::function<void()> trim)
    : ThumbnailMemoryPressure(std::move(trim), Options{}) {}

ThumbnailMemoryPressure::ThumbnailMemoryPressure(std::function<void()> trim, Options options)
    : trim_(std::move(trim)) {
    const int fd = ::open(options.pressureFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    const std::string trigger =
        "some " + std::to_string(options.stallMicroseconds) + " " + std::to_string(options.windowMicroseconds);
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
    pressureFd_ = fd;
    watcher_ = std::thread([this] { watch(); });
}

ThumbnailMemoryPressure::~ThumbnailMemoryPressure() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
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

void ThumbnailMemoryPressure::watch() {
    for (;;) {
        pollfd fds[2] = {{pressureFd_, POLLPRI, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // The trigger is gone (its file went away): nothing more will come.
        if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) return;
        if (fds[0].revents & POLLPRI) {
            AppLogger::fileSystem().info("Memory pressure: emptying the thumbnail caches");
            signalPressure();
        }
    }
}

}  // namespace vardel
