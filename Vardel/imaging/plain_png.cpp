#include "Vardel/imaging/plain_png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

namespace {

constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool isChunk(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Chunks that change what libvips makes of the pixels or hands on with them (a palette, a
// transparent colour, a colour profile, gamma and colour space hints, significant bits, the
// orientation in an EXIF block) or an animation: a picture with any of them is left to libvips.
bool declinedChunk(const unsigned char* type) {
    for (const char* name : {"PLTE", "tRNS", "iCCP", "eXIf", "gAMA", "cHRM", "sRGB", "sBIT", "acTL"})
        if (isChunk(type, name)) return true;
    // An unknown critical chunk (upper-case first letter) is an error for libvips.
    return (type[0] & 0x20) == 0 && !isChunk(type, "IHDR") && !isChunk(type, "IDAT") && !isChunk(type, "IEND");
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};


// The filters of one row, undone in place; prior is the row above, unfiltered, or none for the first.
bool unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t bytes, std::size_t bpp) {
    switch (filter) {
    case 0: return true;
    case 1:
        for (std::size_t i = bpp; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
        return true;
    case 2:
        if (prior)
            for (std::size_t i = 0; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
        return true;
    case 3:
        if (prior) {
            for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prior[i] >> 1));
            for (std::size_t i = bpp; i < bytes; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((unsigned{row[i - bpp]} + unsigned{prior[i]}) >> 1));
        } else {
            for (std::size_t i = bpp; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (row[i - bpp] >> 1));
        }
        return true;
    case 4:
        if (!prior) {
            // Without a row above, the predictor is the left neighbour: the Sub filter.
            for (std::size_t i = bpp; i < bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        }
        for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
        for (std::size_t i = bpp; i < bytes; ++i) {
            const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            row[i] = static_cast<std::uint8_t>(row[i] + predictor);
        }
        return true;
    default: return false;
    }
}

// The kept buffers, smallest first.
struct KeptBuffers {
    static constexpr std::size_t mostBytes = std::size_t{32} << 20;
    static constexpr std::size_t largestBuffer = std::size_t{16} << 20;
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::unique_ptr<std::uint8_t[]>>> buffers;
    std::size_t bytes = 0;
};

KeptBuffers& kept() {
    static KeptBuffers k;
    return k;
}

}  // namespace

ScratchBuffer::ScratchBuffer(std::size_t bytes) {
    {
        KeptBuffers& k = kept();
        std::lock_guard lock(k.mutex);
        for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it) {
            if (it->first < bytes) continue;
            capacity_ = it->first;
            data_ = std::move(it->second);
            k.bytes -= capacity_;
            k.buffers.erase(it);
            return;
        }
    }
    // Whole MiB, so that a buffer serves the files of a run of similar sizes.
    capacity_ = (std::max<std::size_t>(bytes, 1) + (std::size_t{1} << 20) - 1) & ~((std::size_t{1} << 20) - 1);
    data_.reset(new std::uint8_t[capacity_]);
}

ScratchBuffer::ScratchBuffer(ScratchBuffer&& other) noexcept
    : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}

ScratchBuffer& ScratchBuffer::operator=(ScratchBuffer&& other) noexcept {
    // This one's buffer goes to other, which gives it back when it goes.
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

ScratchBuffer::~ScratchBuffer() {
    if (!data_ || capacity_ > KeptBuffers::largestBuffer) return;
    KeptBuffers& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.bytes + capacity_ > KeptBuffers::mostBytes) return;
    const auto at = std::lower_bound(k.buffers.begin(), k.buffers.end(), capacity_,
                                     [](const auto& b, std::size_t c) { return b.first < c; });
    k.buffers.emplace(at, capacity_, std::move(data_));
    k.bytes += capacity_;
}

void ScratchBuffer::releaseKept() {
    std::vector<std::pair<std::size_t, std::unique_ptr<std::uint8_t[]>>> released;
    KeptBuffers& k = kept();
    std::lock_guard lock(k.mutex);
    released.swap(k.buffers);
    k.bytes = 0;
}

std::size_t ScratchBuffer::keptBytes() {
    KeptBuffers& k = kept();
    std::lock_guard lock(k.mutex);
    return k.bytes;
}

bool PlainPng::hasSignature(std::string_view bytes) {
    return bytes.size() >= sizeof(signature) && std::memcmp(bytes.data(), signature, sizeof(signature)) == 0;
}

std::optional<PlainPng> PlainPng::decode(std::string_view bytes, std::uint64_t maxPixels, std::size_t maxBytes) {
    if (!hasSignature(bytes)) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = sizeof(signature);
    PlainPng png;
    // The data chunks' bodies, in order.
    std::vector<std::string_view> parts;
    bool seenHeader = false, seenData = false, dataEnded = false, seenEnd = false;
    while (!seenEnd) {
        if (size - at < 12) return std::nullopt;
        const std::uint32_t length = bigEndian32(data + at);
        if (length > 0x7FFFFFFFu || size - at - 12 < length) return std::nullopt;
        const unsigned char* type = data + at + 4;
        const unsigned char* body = type + 4;
        // The CRC covers the type and the data.
        if (libdeflate_crc32(0, type, length + 4) != bigEndian32(body + length)) return std::nullopt;
        if (!seenHeader) {
            if (!isChunk(type, "IHDR") || length != 13) return std::nullopt;
            const std::uint32_t width = bigEndian32(body), height = bigEndian32(body + 4);
            const int depth = body[8], colour = body[9];
            if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return std::nullopt;
            if (depth != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;
            switch (colour) {
            case 0: png.bands_ = 1; break;
            case 4: png.bands_ = 2; break;
            case 2: png.bands_ = 3; break;
            case 6: png.bands_ = 4; break;
            default: return std::nullopt;
            }
            if (std::uint64_t{width} * height > maxPixels) return std::nullopt;
            const std::uint64_t rows = (std::uint64_t{width} * static_cast<std::uint64_t>(png.bands_) + 1) * height;
            if (rows > maxBytes) return std::nullopt;
            png.width_ = static_cast<int>(width);
            png.height_ = static_cast<int>(height);
            seenHeader = true;
        } else if (isChunk(type, "IDAT")) {
            // The data chunks follow one another.
            if (dataEnded) return std::nullopt;
            seenData = true;
            parts.emplace_back(reinterpret_cast<const char*>(body), length);
        } else if (isChunk(type, "IEND")) {
            seenEnd = true;
        } else if (isChunk(type, "IHDR") || declinedChunk(type)) {
            return std::nullopt;
        } else if (seenData) {
            dataEnded = true;
        }
        at += 12 + std::size_t{length};
    }
    if (!seenData) return std::nullopt;

    // The compressed stream in one piece: the one data chunk's body, or the bodies joined.
    std::string_view stream = parts.front();
    std::optional<ScratchBuffer> joined;
    if (parts.size() > 1) {
        std::size_t length = 0;
        for (const auto& part : parts) length += part.size();
        joined.emplace(length);
        std::size_t offset = 0;
        for (const auto& part : parts) {
            std::memcpy(joined->data() + offset, part.data(), part.size());
            offset += part.size();
        }
        stream = std::string_view(reinterpret_cast<const char*>(joined->data()), length);
    }

    const std::size_t rowBytes = png.rowBytes();
    const std::size_t total = (rowBytes + 1) * static_cast<std::size_t>(png.height_);
    // Every byte is written by the inflation: none is cleared first.
    png.rows_.emplace(total);
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return std::nullopt;
    std::size_t consumed = 0, produced = 0;
    // The whole stream must make exactly the rows, with nothing left over.
    if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), png.rows_->data(), total, &consumed,
                                      &produced) != LIBDEFLATE_SUCCESS ||
        consumed != stream.size() || produced != total)
        return std::nullopt;

    const auto bpp = static_cast<std::size_t>(png.bands_);
    const std::uint8_t* prior = nullptr;
    for (int y = 0; y < png.height_; ++y) {
        std::uint8_t* line = png.rows_->data() + static_cast<std::size_t>(y) * (rowBytes + 1);
        if (!unfilter(line[0], line + 1, prior, rowBytes, bpp)) return std::nullopt;
        prior = line + 1;
    }
    return png;
}

}  // namespace vardel
