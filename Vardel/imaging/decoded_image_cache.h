#pragma once

// Decoded full-size images for display, the cache they live in (bounded by bytes, least recently
// used first out, with an optional protected file whose other decodes an insertion never evicts),
// and the decode itself over libvips: a shrink-on-load thumbnail of the needed size with the
// orientation applied.

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vardel {

// How the four bytes of a decoded pixel are laid out.
enum class PixelLayout {
    rgba,  // R, G, B, A in memory, not premultiplied
    // The 32-bit words 0xAARRGGBB in native byte order, colours premultiplied by alpha: Qt's
    // ARGB32_Premultiplied, the format its raster painting draws without converting.
    premultipliedArgb32,
};

// An 8-bit four-channel bitmap, rows packed (stride = 4 × width).
struct DecodedImage {
    int width = 0;
    int height = 0;
    QByteArray pixels;
    PixelLayout layout = PixelLayout::rgba;
    // Every alpha is 255 (the source had no alpha channel).
    bool opaque = false;

    std::int64_t cost() const { return 4LL * width * height; }
};

class DecodedImageCache {
public:
    struct Key {
        std::string path;
        std::string contentKey;  // changes whenever the file's content changes
        int maxPixelSize = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    static constexpr std::int64_t defaultByteLimit = 268435456;  // 256 MiB

    explicit DecodedImageCache(std::int64_t byteLimit = defaultByteLimit) : byteLimit_(byteLimit) {}
    static DecodedImageCache& shared();

    // The image, which becomes the most recently used; none on a miss.
    std::optional<DecodedImage> image(const Key& key);
    // Images costing more than half the limit are not cached.
    void insert(const DecodedImage& image, const Key& key, std::int64_t cost,
                const std::optional<std::string>& protectedPath = std::nullopt);

    std::int64_t totalCost() const;
    std::size_t size() const;
    bool contains(const Key& key) const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Entry {
        DecodedImage image;
        std::int64_t cost = 0;
        std::list<Key>::iterator position;
    };

    const std::int64_t byteLimit_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::list<Key> order_;  // least recently used first
    std::int64_t totalCost_ = 0;
};

// Pictures with more pixels than this to decode (a JPEG counted at its smallest DCT scale, an
// eighth of each side) are refused by their header before any pixel is read: a few bytes can claim
// a picture whose decode would take minutes and gigabytes.
inline constexpr std::uint64_t kMaxDecodeSourcePixels = 16383ull * 16383ull;

// What a display decode reads of a picture before its pixels.
struct ImageHeader {
    int width = 0;   // as stored, before orientation
    int height = 0;
    int pages = 1;   // frames of an animation
};

// The header of a still-image file (JPEG, PNG, GIF, WebP, HEIF, told by the first bytes of a regular
// file, so that nothing else is offered to every loader of the library in turn), none when the file
// is anything else, cannot be read, or claims more than kMaxDecodeSourcePixels.
std::optional<ImageHeader> readImageHeader(const std::filesystem::path& path);

// The largest pixel side of the file's first image as stored (before orientation); none when the
// header cannot be read.
std::optional<int> imagePixelSize(const std::filesystem::path& path);

// Decodes the file's first image with its longest side at most maxPixelSize (never enlarged), the
// orientation applied, its pixels in the given layout. With fullResolution the stored size is used
// instead, still oriented; when the size cannot be read the image is decoded as stored. None when
// the file cannot be decoded, its header is refused (readImageHeader()), or the decode was
// cancelled; the decode stops at the first error in the file's data. A reduced picture is decoded a few rows
// ahead of its resampling on a second thread; with threads above 2 (for a picture someone waits
// for) a JPEG is decoded and resampled by that many threads at once.
std::optional<DecodedImage> decodeImage(const std::filesystem::path& path, int maxPixelSize, bool fullResolution,
                                        const std::atomic<bool>* cancelled = nullptr,
                                        PixelLayout layout = PixelLayout::rgba, int threads = 2);

}  // namespace vardel
