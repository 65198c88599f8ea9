/*
 * Builds an in-memory copy of a PNG in two passes over the same descriptor. The first walks the
 * chunk headers, reads eight bytes of each and notes the ranges to keep without touching chunk
 * bodies. The second allocates the result once, at its known size, and reads those ranges into it
 * in file order. CRCs travel with their chunks unchanged and are not checked here: each covers
 * only its own chunk, so leaving out a neighbour does not upset it.
 */
#include "Vardel/imaging/png_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

bool readAt(int fd, char* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, into, length, static_cast<off_t>(offset));
        // An interrupted read moved nothing, so the same range is asked for again.
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the file: a file that shrank after its size was taken fails here
        // instead of looping.
        if (got <= 0) return false;
        into += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool isTextChunk(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }

}  // namespace

std::optional<std::string> pngWithoutBulkyChunks(int fd, std::size_t maxKeptBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::array<char, 8> signature{};
    if (size < 8 || !readAt(fd, signature.data(), signature.size(), 0) ||
        std::string_view(signature.data(), signature.size()) != kSignature)
        return std::nullopt;
    // The chunks kept, as (offset, whole length with header and CRC).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    std::uint64_t keptBytes = kSignature.size(), leftOut = 0, offset = kSignature.size();
    bool ended = false;
    // Twelve bytes are the smallest chunk: length, type and CRC of four each, with an empty body.
    while (!ended && offset + 12 <= size) {
        std::array<unsigned char, 8> header{};
        if (!readAt(fd, reinterpret_cast<char*>(header.data()), header.size(), offset)) return std::nullopt;
        const std::uint32_t length = bigEndian32(header.data());
        if (length > 0x7fffffffu) return std::nullopt;
        const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
        const std::uint64_t whole = std::uint64_t{length} + 12;
        if (offset + whole > size) return std::nullopt;
        // A chunk whose type starts in lower case is ancillary: the picture can be shown without it.
        const bool ancillary = (header[4] & 0x20) != 0;
        if (isTextChunk(type) || (ancillary && length >= kBulkyPngChunkBytes)) {
            leftOut += whole;
        } else {
            kept.emplace_back(offset, whole);
            keptBytes += whole;
            // Checked during the walk, so an over-large result is given up before anything is
            // allocated for it.
            if (keptBytes > maxKeptBytes) return std::nullopt;
        }
        ended = type == "IEND";
        offset += whole;
    }
    // The sum counts whole chunks: one text chunk of 1048564 bytes makes 1048576 with its 12 and
    // just reaches the limit.
    if (!ended || leftOut < kBulkyPngChunkBytes) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(keptBytes));
    std::memcpy(bytes.data(), kSignature.data(), kSignature.size());
    std::size_t at = kSignature.size();
    for (const auto& [from, length] : kept) {
        if (!readAt(fd, bytes.data() + at, static_cast<std::size_t>(length), from)) return std::nullopt;
        at += static_cast<std::size_t>(length);
    }
    return bytes;
}

std::optional<std::string> pngWithoutBulkyChunks(const std::filesystem::path& path, std::size_t maxKeptBytes) {
    // With O_NONBLOCK the open of a FIFO returns at once instead of waiting for a writer; the
    // regular-file check then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto bytes = pngWithoutBulkyChunks(fd, maxKeptBytes);
    ::close(fd);
    return bytes;
}

}  // namespace vardel
