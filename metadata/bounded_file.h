#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace provenix {

// True when the path names a regular file (after following symbolic links). FIFOs, devices,
// sockets and directories are refused before anything opens them.
bool isRegularFile(const std::filesystem::path& path);

// A sequential reader with explicit seeks over a regular file (or, for tests and fuzzing, over
// bytes in memory). Reads are served from a small read-ahead window so that walking a chunked
// container costs few system calls. Move-only; the file is closed on destruction.
class BoundedFile {
public:
    // Opens a regular file for reading without blocking on FIFOs and without becoming a
    // controlling terminal; anything but a regular file gives nothing.
    static std::optional<BoundedFile> open(const std::filesystem::path& path);
    // Reads from the given bytes, which must outlive the reader.
    static BoundedFile overMemory(std::span<const std::uint8_t> bytes);

    BoundedFile(BoundedFile&& other) noexcept;
    BoundedFile& operator=(BoundedFile&& other) noexcept;
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;
    ~BoundedFile();

    // Reads up to `count` bytes at the current offset and advances by what was read. Fewer bytes
    // than asked mean the end of the file; nothing means a read error.
    std::optional<std::size_t> read(std::uint8_t* destination, std::size_t count);
    // Reads up to `count` bytes into a new buffer (shorter at the end of the file).
    std::optional<std::vector<std::uint8_t>> read(std::size_t count);
    // Moves to an absolute offset. Offsets past the end are allowed (later reads return 0 bytes);
    // offsets beyond the signed 64-bit range fail.
    bool seek(std::uint64_t offset);
    std::uint64_t offset() const { return position_; }
    // The size of the file when it was opened.
    std::uint64_t size() const { return size_; }
    // The descriptor of a file-backed reader, -1 for one over memory.
    int descriptor() const { return fd_; }

private:
    BoundedFile() = default;
    void close();
    // Reads up to count bytes, calling again after a short read until at least atLeast are there
    // or the file ends.
    std::optional<std::size_t> readFromDescriptor(std::uint64_t at, std::uint8_t* destination, std::size_t count,
                                                  std::size_t atLeast);

    int fd_ = -1;
    std::span<const std::uint8_t> memory_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    // Allocated at the first read, no larger than the file needs (up to 64 KiB) and not cleared.
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t windowCapacity_ = 0;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

}  // namespace provenix
