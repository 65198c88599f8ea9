/*
 * Builds small PNG, JPEG, WebP and TIFF files in memory, so that tests control the exact metadata
 * bytes. PNG files are assembled by hand from chunks, while the other formats start as a black
 * image that libvips encodes. EXIF entries pass through tiffBlock into makeJPEG or makeWebP, which
 * splice the finished block into the encoded file. The byte order given to orientationEntry must
 * match the one given to tiffBlock, because entry data is copied unchanged.
 */
#include "metadata/tests/test_files.h"

#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace provenix::testing {

namespace {

void put32be(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v >> 24));
    b.push_back(std::uint8_t(v >> 16));
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

void put16(Bytes& b, std::uint16_t v, bool le) {
    if (le) {
        b.push_back(std::uint8_t(v));
        b.push_back(std::uint8_t(v >> 8));
    } else {
        b.push_back(std::uint8_t(v >> 8));
        b.push_back(std::uint8_t(v));
    }
}

void put32(Bytes& b, std::uint32_t v, bool le) {
    if (le) {
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    } else {
        put32be(b, v);
    }
}

void put32le(Bytes& b, std::uint32_t v) { put32(b, v, true); }

void ensureVips() {
    // The static runs vips_init once, on the first call; a failed start is remembered, so later
    // calls throw too without trying again.
    static const bool ready = vips_init("provenix-tests") == 0;
    if (!ready) throw std::runtime_error("libvips did not start");
}

// The caller owns the returned reference and must release it with g_object_unref.
VipsImage* blackImage(int width, int height) {
    ensureVips();
    VipsImage* image = nullptr;
    if (vips_black(&image, width, height, nullptr) != 0) throw std::runtime_error("vips_black failed");
    return image;
}

Bytes takeBuffer(void* buffer, std::size_t length) {
    Bytes bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return bytes;
}

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }
void append(Bytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty vector, with no exception to tell it from an
// empty file.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "provenix-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal instead of throwing; an exception escaping
    // a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, const Bytes& bytes) const {
    const auto target = file(name);
    writeFile(target, bytes);
    return target;
}

Bytes pngChunk(std::string_view type, const Bytes& data) {
    Bytes chunk;
    // The length counts the data alone, not the type or CRC: a chunk with 5 data bytes is 17 bytes
    // long in all.
    put32be(chunk, static_cast<std::uint32_t>(data.size()));
    append(chunk, type);
    append(chunk, data);
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers type and data but not the length field, hence the skip of 4 bytes.
    crc = crc32(crc, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    put32be(chunk, static_cast<std::uint32_t>(crc));
    return chunk;
}

Bytes ihdrData(std::uint32_t width, std::uint32_t height) {
    Bytes data;
    put32be(data, width);
    put32be(data, height);
    append(data, Bytes{8, 0, 0, 0, 0});  // 8-bit greyscale, no interlace
    return data;
}

Bytes zlibCompress(std::string_view text, bool raw) {
    z_stream s{};
    // A negative window size makes zlib write bare deflate data without its header and checksum.
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete the
    // stream; total_out then cuts the vector to what was written.
    Bytes out(deflateBound(&s, static_cast<uLong>(text.size())) + 16);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

Bytes tEXt(std::string_view keyword, std::string_view text) {
    Bytes data = bytesOf(keyword);
    data.push_back(0);
    append(data, text);
    return pngChunk("tEXt", data);
}

Bytes zTXt(std::string_view keyword, std::string_view text, bool raw) {
    Bytes data = bytesOf(keyword);
    data.push_back(0);
    data.push_back(0);  // method
    append(data, zlibCompress(text, raw));
    return pngChunk("zTXt", data);
}

Bytes iTXt(std::string_view keyword, std::string_view text, bool compressed) {
    Bytes data = bytesOf(keyword);
    data.push_back(0);
    data.push_back(compressed ? 1 : 0);
    data.push_back(0);
    append(data, "en");
    data.push_back(0);
    data.push_back(0);  // empty translated keyword
    if (compressed) {
        append(data, zlibCompress(text));
    } else {
        append(data, text);
    }
    return pngChunk("iTXt", data);
}

Bytes makePNG(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& before,
              const std::vector<Bytes>& after) {
    Bytes png = kPNGSignature;
    append(png, pngChunk("IHDR", ihdrData(width, height)));
    for (const auto& c : before) append(png, c);
    std::string raw;
    // A row is a filter byte of 0 plus one byte per pixel, so 10x10 needs 10 * 11 = 110 zero
    // bytes. Above a million pixels IDAT holds an empty compressed stream, so a huge size can be
    // declared without the memory for it. In 32 bits, 65536 * 65536 would wrap to 0 and pass the
    // limit.
    if (std::uint64_t(width) * height <= 1'000'000) {
        raw.assign(std::size_t(height) * (std::size_t(width) + 1), '\0');
    }
    append(png, pngChunk("IDAT", zlibCompress(raw)));
    for (const auto& c : after) append(png, c);
    append(png, pngChunk("IEND", {}));
    return png;
}

Bytes tiffBlock(bool le, const std::vector<TiffEntry>& ifd0In, const std::vector<TiffEntry>& exif) {
    auto unitOf = [](std::uint16_t type) -> std::uint32_t { return type == 3 ? 2 : type == 4 ? 4 : 1; };
    std::vector<TiffEntry> ifd0 = ifd0In;
    const bool withExif = !exif.empty();
    if (withExif) {
        // The empty data marks this entry for writeIFD, which fills in the EXIF offset itself.
        ifd0.push_back({0x8769, 4, 1, {}});  // value patched below
    }
    // TIFF wants the entries of an IFD in ascending tag order, so the appended pointer has to find
    // its place. Entries with equal tags keep the caller's order; the EXIF entries are not sorted
    // and go out as given.
    std::stable_sort(ifd0.begin(), ifd0.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    // An IFD takes a 2-byte count, 12 bytes per entry and a 4-byte link. With one caller entry,
    // the EXIF pointer and one EXIF entry, IFD0 takes 30 bytes after the 8-byte header, the EXIF
    // IFD starts at 38 and the data area at 56.
    const std::uint32_t ifd0Size = 2 + 12 * std::uint32_t(ifd0.size()) + 4;
    const std::uint32_t exifOffset = 8 + ifd0Size;
    const std::uint32_t exifSize = withExif ? 2 + 12 * std::uint32_t(exif.size()) + 4 : 0;
    std::uint32_t dataOffset = exifOffset + exifSize;

    Bytes block;
    append(block, le ? "II" : "MM");
    put16(block, 42, le);
    put32(block, 8, le);
    Bytes dataArea;
    auto writeIFD = [&](const std::vector<TiffEntry>& entries) {
        put16(block, static_cast<std::uint16_t>(entries.size()), le);
        for (const TiffEntry& e : entries) {
            put16(block, e.tag, le);
            put16(block, e.type, le);
            if (e.tag == 0x8769 && e.data.empty()) {
                put32(block, 1, le);
                put32(block, exifOffset, le);
                continue;
            }
            const std::uint32_t count = e.count ? e.count : std::uint32_t(e.data.size() / unitOf(e.type));
            put32(block, count, le);
            if (e.data.size() <= 4) {
                Bytes inline4 = e.data;
                inline4.resize(4, 0);
                append(block, inline4);
            } else {
                // The offset is taken before the value is appended, so it points at the value's
                // first byte. Both IFDs share dataArea, which is why it is written after them.
                put32(block, dataOffset + std::uint32_t(dataArea.size()), le);
                append(dataArea, e.data);
            }
        }
        put32(block, 0, le);
    };
    writeIFD(ifd0);
    if (withExif) writeIFD(exif);
    append(block, dataArea);
    return block;
}

Bytes asciiPrefix() { return Bytes{'A', 'S', 'C', 'I', 'I', 0, 0, 0}; }
Bytes unicodePrefix() { return Bytes{'U', 'N', 'I', 'C', 'O', 'D', 'E', 0}; }

TiffEntry userCommentEntry(std::string_view prefix8, const Bytes& text, std::uint16_t type) {
    TiffEntry e;
    e.tag = 0x9286;
    e.type = type;
    e.data = bytesOf(prefix8);
    append(e.data, text);
    return e;
}

TiffEntry orientationEntry(std::uint16_t orientation, bool le) {
    TiffEntry e;
    e.tag = 0x0112;
    e.type = 3;
    e.count = 1;
    put16(e.data, orientation, le);
    return e;
}

Bytes utf16(std::string_view ascii, bool bigEndian) {
    Bytes out;
    for (const char c : ascii) {
        // The cast to an unsigned byte stops characters above 0x7F from being sign-extended. 'A'
        // becomes 00 41 in big-endian order and 41 00 otherwise; no byte order mark is written.
        put16(out, static_cast<std::uint8_t>(c), !bigEndian);
    }
    return out;
}

Bytes exifAPP1(const Bytes& tiff) {
    Bytes segment = {0xFF, 0xE1};
    // The length counts its own 2 bytes and the 6-byte Exif header but not the marker. It has 16
    // bits, so the TIFF block may hold at most 65527 bytes.
    const std::size_t length = 2 + 6 + tiff.size();
    segment.push_back(std::uint8_t(length >> 8));
    segment.push_back(std::uint8_t(length));
    append(segment, Bytes{'E', 'x', 'i', 'f', 0, 0});
    append(segment, tiff);
    return segment;
}

Bytes makeJPEG(int width, int height, const Bytes& tiff) {
    VipsImage* image = blackImage(width, height);
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status = vips_jpegsave_buffer(image, &buffer, &length, "strip", TRUE, "Q", 50, nullptr);
    g_object_unref(image);
    if (status != 0) throw std::runtime_error("jpegsave failed");
    Bytes jpeg = takeBuffer(buffer, length);
    if (!tiff.empty()) {
        const Bytes app1 = exifAPP1(tiff);
        jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    }
    return jpeg;
}

Bytes makeWebP(int width, int height, const Bytes& tiff, bool exifHeader) {
    VipsImage* image = blackImage(width, height);
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status = vips_webpsave_buffer(image, &buffer, &length, "strip", TRUE, "lossless", TRUE, nullptr);
    g_object_unref(image);
    if (status != 0) throw std::runtime_error("webpsave failed");
    Bytes webp = takeBuffer(buffer, length);
    if (tiff.empty()) return webp;
    // Rewrite as the extended layout: VP8X, the image chunk(s), then EXIF.
    Bytes chunks;
    Bytes vp8x = bytesOf("VP8X");
    // The 10 payload bytes are a flag byte, 3 reserved bytes, and width and height in 3 bytes
    // each, stored less one: a width of 64 is written as 63.
    put32le(vp8x, 10);
    vp8x.push_back(0x08);  // EXIF present
    append(vp8x, Bytes{0, 0, 0});
    const std::uint32_t w = static_cast<std::uint32_t>(width - 1);
    const std::uint32_t h = static_cast<std::uint32_t>(height - 1);
    append(vp8x, Bytes{std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16)});
    append(vp8x, Bytes{std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16)});
    append(chunks, vp8x);
    // Keep only the image chunks of what libvips wrote (it may add VP8X and EXIF of its own).
    for (std::size_t at = 12; at + 8 <= webp.size();) {
        // The walk starts at 12, past RIFF, the file size and WEBP. Chunk sizes leave out the pad
        // byte that follows odd data, so a size of 5 moves on by 8 + 5 + 1 = 14.
        const std::uint32_t size = std::uint32_t(webp[at + 4]) | (std::uint32_t(webp[at + 5]) << 8) |
                                   (std::uint32_t(webp[at + 6]) << 16) | (std::uint32_t(webp[at + 7]) << 24);
        const std::size_t end = std::min(webp.size(), at + 8 + size + (size & 1));
        const std::string code(webp.begin() + static_cast<long>(at), webp.begin() + static_cast<long>(at) + 4);
        if (code == "VP8 " || code == "VP8L" || code == "ALPH") {
            chunks.insert(chunks.end(), webp.begin() + static_cast<long>(at), webp.begin() + static_cast<long>(end));
        }
        at = end;
    }
    Bytes exif = bytesOf("EXIF");
    Bytes payload;
    if (exifHeader) append(payload, Bytes{'E', 'x', 'i', 'f', 0, 0});
    append(payload, tiff);
    put32le(exif, static_cast<std::uint32_t>(payload.size()));
    append(exif, payload);
    // The pad byte keeps the chunk even in length but is not counted in its size field, which is
    // already written.
    if (payload.size() % 2) exif.push_back(0);
    append(chunks, exif);
    Bytes out = bytesOf("RIFF");
    // The RIFF size counts the WEBP tag and the chunks, not the 8 bytes in front of them.
    put32le(out, static_cast<std::uint32_t>(4 + chunks.size()));
    append(out, "WEBP");
    append(out, chunks);
    return out;
}

Bytes makeTIFF(int width, int height) {
    VipsImage* image = blackImage(width, height);
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status = vips_tiffsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
    g_object_unref(image);
    if (status != 0) throw std::runtime_error("tiffsave failed");
    return takeBuffer(buffer, length);
}

}  // namespace provenix::testing
