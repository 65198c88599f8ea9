#include "LocalWorker/worker/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lumagen {

LineReader::LineReader(int fd, std::size_t maxLineBytes)
    : fd_(fd), wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), maxLineBytes_(maxLineBytes) {}

LineReader::~LineReader() {
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

bool LineReader::fill(const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeFD_, &one, sizeof one);
        (void)ignored;
    });
    char chunk[65536];
    while (true) {
        if (stop.stop_requested()) return false;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
        int ready = ::poll(fds, wakeFD_ >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents & POLLIN) return false;
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (n == 0) return false;
        const auto count = static_cast<std::size_t>(n);
        if (buffer_.size() + count > buffer_.capacity()) {
            // Doubling up to the limit would copy a buffer of the limit's size into one twice as
            // large; past half the limit the buffer takes the limit's room at once.
            const std::size_t limit = maxLineBytes_ + sizeof chunk + 1;
            std::size_t next = std::max(buffer_.capacity() * 2, buffer_.size() + count);
            if (next > limit / 2) next = std::max(limit, buffer_.size() + count);
            buffer_.reserve(next);
        }
        buffer_.append(chunk, count);
        return true;
    }
}

LineReader::Result LineReader::read(std::stop_token stop) {
    while (true) {
        std::size_t newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            scanned_ = 0;
            if (discarding_ || newline > maxLineBytes_) {
                // Refused before anything of it is copied.
                discarding_ = false;
                buffer_.erase(0, newline + 1);
                if (buffer_.empty()) std::string().swap(buffer_);
                return {Status::tooLong, {}};
            }
            // The line keeps the buffer's bytes; only what follows it is copied.
            std::string rest = buffer_.substr(newline + 1);
            buffer_.resize(newline);
            std::string line = std::move(buffer_);
            buffer_ = std::move(rest);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return {Status::line, std::move(line)};
        }
        if (discarding_ || buffer_.size() > maxLineBytes_) {
            // Past the limit nothing of the line is kept; only its end is looked for.
            discarding_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
            scanned_ = 0;
        } else {
            scanned_ = buffer_.size();
        }
        if (ended_ || !fill(stop)) {
            ended_ = true;
            if (discarding_) {
                discarding_ = false;
                return {Status::tooLong, {}};
            }
            if (!buffer_.empty()) {
                std::string line = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return {Status::line, std::move(line)};
            }
            return {Status::end, {}};
        }
    }
}

}  // namespace lumagen
