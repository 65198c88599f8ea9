#pragma once

// Small media files written by the tests themselves: PNG chunk streams, JPEG and WebP files with
// an EXIF block spliced in, and the TIFF blocks that go into them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace provenix::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
void append(Bytes& to, const Bytes& bytes);
void append(Bytes& to, std::string_view text);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(std::string_view name) const { return path_ / std::string(name); }
    // Writes the bytes under the name and returns the path.
    std::filesystem::path write(std::string_view name, const Bytes& bytes) const;

private:
    std::filesystem::path path_;
};

// ---- PNG -----------------------------------------------------------------------------------------

inline const Bytes kPNGSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// One chunk: length, type, data and a correct CRC.
Bytes pngChunk(std::string_view type, const Bytes& data);
Bytes ihdrData(std::uint32_t width, std::uint32_t height);
Bytes tEXt(std::string_view keyword, std::string_view text);
// zlib-wrapped unless `raw`, then a bare deflate stream.
Bytes zTXt(std::string_view keyword, std::string_view text, bool raw = false);
Bytes iTXt(std::string_view keyword, std::string_view text, bool compressed = false);
Bytes zlibCompress(std::string_view text, bool raw = false);

// A decodable greyscale PNG of the given size with `before` chunks after IHDR and `after` chunks
// after IDAT.
Bytes makePNG(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& before,
              const std::vector<Bytes>& after = {});

// ---- EXIF ----------------------------------------------------------------------------------------

struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 7;
    std::uint32_t count = 0;  // 0: the number of data bytes (per unit of the type)
    Bytes data;               // the value bytes, already in the block's byte order
};

// A TIFF block with IFD0 and, when `exif` is not empty, an EXIF IFD linked from IFD0.
Bytes tiffBlock(bool littleEndian, const std::vector<TiffEntry>& ifd0, const std::vector<TiffEntry>& exif = {});
// A UserComment entry: the 8-byte prefix followed by the text bytes.
TiffEntry userCommentEntry(std::string_view prefix8, const Bytes& text, std::uint16_t type = 7);
// The orientation entry (SHORT) in the given byte order.
TiffEntry orientationEntry(std::uint16_t orientation, bool littleEndian);
Bytes utf16(std::string_view ascii, bool bigEndian);
Bytes asciiPrefix();    // "ASCII\0\0\0"
Bytes unicodePrefix();  // "UNICODE\0"

// A real JPEG of the given size, written by libvips without metadata; with `tiff` not empty, an
// EXIF APP1 segment holding it is spliced in right after the start of image.
Bytes makeJPEG(int width, int height, const Bytes& tiff = {});
// APP1 segment bytes (marker, length, "Exif\0\0", TIFF).
Bytes exifAPP1(const Bytes& tiff);
// A real WebP of the given size, rewritten into the extended layout with an "EXIF" chunk when
// `tiff` is not empty (with the "Exif\0\0" header when `exifHeader`).
Bytes makeWebP(int width, int height, const Bytes& tiff = {}, bool exifHeader = false);
// A real TIFF image (for content the sniffing does not recognise).
Bytes makeTIFF(int width, int height);

}  // namespace provenix::testing
