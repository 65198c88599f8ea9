#include "LocalWorker/worker/prepared_starting_image.h"

#if LUMAGEN_WITH_KLEIN
#include "LocalWorker/klein/klein_starting_image.h"
#endif
#include "LocalWorker/model-core/image_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if LUMAGEN_WITH_KLEIN

namespace lumagen {

void checkPreparedStartingImage(const std::filesystem::path& path, std::int64_t width, std::int64_t height) {
    KleinPreparedStartingImage::read(path, width, height);
}

}  // namespace lumagen

#else

namespace lumagen {

namespace {

// Starting images are prepared at the request's size, at most 8192 x 8192 RGB.
constexpr std::uint64_t maxFileBytes = 512ull * 1024 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

[[noreturn]] void fail(const char* text) { throw KleinInvalidInput(text); }

[[noreturn]] void failErrno(const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error("cannot read starting image", path,
                                            std::error_code(errno, std::generic_category()));
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) failErrno(path);
    struct stat before {};
    if (::fstat(fd, &before) != 0) { int e = errno; ::close(fd); errno = e; failErrno(path); }
    if (!S_ISREG(before.st_mode)) { ::close(fd); fail("prepared input must be a local PNG file"); }
    if (static_cast<std::uint64_t>(before.st_size) > maxFileBytes) { ::close(fd); fail("invalid still PNG"); }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(before.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { int e = errno; ::close(fd); errno = e; failErrno(path); }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    struct stat after {};
    bool changed = ::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
                   after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                   done != bytes.size();
    ::close(fd);
    if (changed) fail("input changed during read");
    return bytes;
}

// Orientation tag of an EXIF (TIFF) block; nothing when the block has no orientation entry.
// Throws when the block is malformed.
std::optional<std::uint16_t> exifOrientation(const std::uint8_t* p, std::size_t n) {
    auto malformed = [] { fail("unprepared or malformed PNG EXIF orientation"); };
    if (n < 8) malformed();
    bool little = p[0] == 'I' && p[1] == 'I';
    bool big = p[0] == 'M' && p[1] == 'M';
    if (!little && !big) malformed();
    auto u16 = [&](std::size_t at) -> std::uint16_t {
        if (at + 2 > n) malformed();
        return little ? std::uint16_t(p[at] | (p[at + 1] << 8)) : std::uint16_t((p[at] << 8) | p[at + 1]);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > n) malformed();
        return little ? std::uint32_t(p[at]) | (std::uint32_t(p[at + 1]) << 8) | (std::uint32_t(p[at + 2]) << 16) |
                            (std::uint32_t(p[at + 3]) << 24)
                      : be32(p + at);
    };
    if (u16(2) != 42) malformed();
    std::size_t ifd = u32(4);
    std::uint16_t count = u16(ifd);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t entry = ifd + 2 + std::size_t(i) * 12;
        if (u16(entry) != 0x0112) continue;
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1) malformed();
        return u16(entry + 8);
    }
    return std::nullopt;
}

}  // namespace

void checkPreparedStartingImage(const std::filesystem::path& path, std::int64_t width, std::int64_t height) {
    std::vector<std::uint8_t> bytes = readFile(path);
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0)
        fail("prepared input must be a local PNG file");

    std::size_t at = 8;
    bool first = true;
    bool sawIDAT = false;
    bool idatClosed = false;
    while (true) {
        if (at + 12 > bytes.size()) fail("truncated PNG chunk");
        std::uint32_t length = be32(&bytes[at]);
        std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        if (length > bytes.size() - at - 12) fail("truncated PNG chunk");
        const std::uint8_t* data = &bytes[at + 8];
        if (first) {
            if (type != "IHDR" || length != 13) fail("invalid still PNG");
            bool exact = be32(data) == static_cast<std::uint64_t>(width) &&
                         be32(data + 4) == static_cast<std::uint64_t>(height) && data[8] == 8 && data[9] == 2 &&
                         data[10] == 0 && data[11] == 0 && data[12] == 0;
            if (!exact) fail("prepared input must be exact-size, noninterlaced 8-bit RGB PNG");
            first = false;
        } else if (type == "acTL" || type == "fcTL" || type == "fdAT") {
            fail("one still PNG required");
        } else if (type == "IDAT") {
            if (idatClosed) fail("invalid still PNG");
            sawIDAT = true;
        } else if (type == "eXIf") {
            auto orientation = exifOrientation(data, length);
            if (orientation && *orientation != 1) fail("unprepared EXIF orientation");
        } else if (type == "IEND") {
            if (length != 0 || at + 12 != bytes.size()) fail("invalid PNG IEND");
            break;
        } else if (type == "IHDR" || type == "PLTE") {
            fail("prepared input must be exact-size, noninterlaced 8-bit RGB PNG");
        }
        if (sawIDAT && type != "IDAT") idatClosed = true;
        at += 12 + std::size_t(length);
    }
    if (!sawIDAT) fail("invalid still PNG");

    // The structure is right; the pixel data must decode too (CRCs, zlib stream, row filters).
    // The decoder bounds the pixel count from the header before it inflates anything.
    ImageOutput::RGBImage image;
    try {
        image = ImageOutput::readRGBPNG(path);
    } catch (const std::exception&) {
        fail("invalid still PNG");
    }
    if (image.width() != width || image.height() != height) fail("invalid still PNG");
}

}  // namespace lumagen

#endif
