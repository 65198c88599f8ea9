#pragma once

// Decoding of the plain PNG files that generators write, straight from the file's bytes: 8-bit
// grey, grey with alpha, RGB or RGBA, not interlaced, without a palette, transparency chunk,
// colour profile or EXIF block. The compressed stream is inflated in one call by libdeflate (about
// twice as fast as zlib's streaming inflate) and the rows are unfiltered in place. Anything else,
// and any file that is not entirely sound (a chunk's CRC, the stream's checksum, its length, the
// order of the chunks), is declined, for libvips to decode or refuse as it does every other file:
// a plain PNG decoded here gives the pixels libvips gives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vardel {

// A byte buffer lent for one decode. A few buffers given back are kept (at most 32 MiB of them,
// none over 16 MiB), so that a run of thumbnails reuses their pages instead of faulting in and
// clearing fresh ones for every file. Not cleared: the borrower writes every byte it reads.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t bytes);
    ~ScratchBuffer();
    ScratchBuffer(ScratchBuffer&& other) noexcept;
    ScratchBuffer& operator=(ScratchBuffer&& other) noexcept;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    std::uint8_t* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }

    // Frees the kept buffers (under memory pressure, or to measure without them).
    static void releaseKept();
    // Bytes in kept buffers.
    static std::size_t keptBytes();

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

class PlainPng {
public:
    // The decoded picture; none when bytes are not a plain, sound PNG, or it has more than
    // maxPixels pixels or more than maxBytes bytes of decoded rows.
    static std::optional<PlainPng> decode(std::string_view bytes, std::uint64_t maxPixels, std::size_t maxBytes);

    // Whether bytes start with the PNG signature.
    static bool hasSignature(std::string_view bytes);

    int width() const { return width_; }
    int height() const { return height_; }
    // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    int bands() const { return bands_; }
    // Row y, width() * bands() bytes.
    const std::uint8_t* row(int y) const {
        return rows_->data() + static_cast<std::size_t>(y) * (rowBytes() + 1) + 1;
    }

private:
    std::size_t rowBytes() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(bands_); }

    int width_ = 0;
    int height_ = 0;
    int bands_ = 0;
    // The inflated stream: each row's filter byte, then its bytes (unfiltered once decoded).
    std::optional<ScratchBuffer> rows_;
};

}  // namespace vardel
