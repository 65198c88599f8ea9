#include "metadata/bounded_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace provenix {

namespace {
constexpr std::size_t kWindowSize = 65536;
constexpr std::size_t kSmallestWindow = 4096;

// A window that holds the whole of a small file, in pages.
std::size_t windowSizeFor(std::uint64_t fileSize) {
    const std::uint64_t pages = (fileSize + kSmallestWindow) / kSmallestWindow;  // one byte more tells the end
    return static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, pages * kSmallestWindow));
}
}  // namespace

bool isRegularFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<BoundedFile> BoundedFile::open(const std::filesystem::path& path) {
    if (!isRegularFile(path)) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    // The name may have been replaced between the check and the open: look at what was opened.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    BoundedFile file;
    file.fd_ = fd;
    file.size_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return file;
}

BoundedFile BoundedFile::overMemory(std::span<const std::uint8_t> bytes) {
    BoundedFile file;
    file.memory_ = bytes;
    file.size_ = bytes.size();
    return file;
}

BoundedFile::BoundedFile(BoundedFile&& other) noexcept { *this = std::move(other); }

BoundedFile& BoundedFile::operator=(BoundedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        memory_ = other.memory_;
        size_ = other.size_;
        position_ = other.position_;
        window_ = std::move(other.window_);
        windowCapacity_ = std::exchange(other.windowCapacity_, 0);
        windowStart_ = other.windowStart_;
        windowLength_ = std::exchange(other.windowLength_, 0);
    }
    return *this;
}

BoundedFile::~BoundedFile() { close(); }

void BoundedFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);  // an error on closing a read-only descriptor changes nothing for the reader
        fd_ = -1;
    }
}

std::optional<std::size_t> BoundedFile::readFromDescriptor(std::uint64_t at, std::uint8_t* destination,
                                                           std::size_t count, std::size_t atLeast) {
    std::size_t done = 0;
    // A regular file reads short only at its end; what is past atLeast needs no second call to
    // find that out.
    while (done < atLeast) {
        const ssize_t got = ::pread(fd_, destination + done, count - done, static_cast<off_t>(at + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::optional<std::size_t> BoundedFile::read(std::uint8_t* destination, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    if (fd_ < 0) {
        if (position_ >= memory_.size()) {
            return 0;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, memory_.size() - position_));
        std::memcpy(destination, memory_.data() + position_, n);
        position_ += n;
        return n;
    }
    std::size_t done = 0;
    // Serve what the read-ahead window already holds.
    if (position_ >= windowStart_ && position_ < windowStart_ + windowLength_) {
        const std::size_t offsetInWindow = static_cast<std::size_t>(position_ - windowStart_);
        const std::size_t n = std::min(count, windowLength_ - offsetInWindow);
        std::memcpy(destination, window_.get() + offsetInWindow, n);
        done = n;
        position_ += n;
    }
    if (done == count) {
        return done;
    }
    const std::size_t rest = count - done;
    if (!window_) {
        windowCapacity_ = windowSizeFor(size_);
        window_.reset(new std::uint8_t[windowCapacity_]);
    }
    if (rest >= windowCapacity_) {
        const auto got = readFromDescriptor(position_, destination + done, rest, rest);
        if (!got) {
            return std::nullopt;
        }
        position_ += *got;
        return done + *got;
    }
    const auto got = readFromDescriptor(position_, window_.get(), windowCapacity_, rest);
    if (!got) {
        windowLength_ = 0;
        return std::nullopt;
    }
    windowStart_ = position_;
    windowLength_ = *got;
    const std::size_t n = std::min(rest, windowLength_);
    std::memcpy(destination + done, window_.get(), n);
    position_ += n;
    return done + n;
}

std::optional<std::vector<std::uint8_t>> BoundedFile::read(std::size_t count) {
    // Never allocate more than the file can still deliver.
    const std::uint64_t available = position_ < size_ ? size_ - position_ : 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, available)));
    if (bytes.size() < count) {
        // The file may have grown since it was opened; a short read reports what is really there.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, available + kWindowSize)));
    }
    const auto got = read(bytes.data(), bytes.size());
    if (!got) {
        return std::nullopt;
    }
    bytes.resize(*got);
    return bytes;
}

bool BoundedFile::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    position_ = offset;
    return true;
}

}  // namespace provenix
