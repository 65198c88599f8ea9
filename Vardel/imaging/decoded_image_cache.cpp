#include "Vardel/imaging/decoded_image_cache.h"

#include "Vardel/imaging/png_chunks.h"

#include "Vardel/imaging/parallel_jpeg_reduction.h"
#include "Vardel/imaging/picture_reduction.h"
#include "Vardel/imaging/vips_api.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/image_signature.h"
#include "metadata/vips_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

namespace vardel {

std::size_t DecodedImageCache::KeyHash::operator()(const Key& k) const {
    std::size_t h = std::hash<std::string>()(k.path);
    h = h * 31 + std::hash<std::string>()(k.contentKey);
    return h * 31 + std::hash<int>()(k.maxPixelSize);
}

DecodedImageCache& DecodedImageCache::shared() {
    static DecodedImageCache cache;
    return cache;
}

std::optional<DecodedImage> DecodedImageCache::image(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second.position);
    return it->second.image;
}

void DecodedImageCache::insert(const DecodedImage& image, const Key& key, std::int64_t cost,
                               const std::optional<std::string>& protectedPath) {
    if (cost > byteLimit_ / 2) return;
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
        totalCost_ -= it->second.cost;
        order_.erase(it->second.position);
        entries_.erase(it);
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{image, cost, std::prev(order_.end())});
    totalCost_ += cost;

    while (totalCost_ > byteLimit_ && !order_.empty()) {
        auto victim = order_.begin();
        if (protectedPath)
            victim = std::find_if(order_.begin(), order_.end(),
                                  [&](const Key& k) { return k == key || k.path != *protectedPath; });
        if (victim == order_.end()) break;
        const auto it = entries_.find(*victim);
        totalCost_ -= it->second.cost;
        entries_.erase(it);
        order_.erase(victim);
    }
}

std::int64_t DecodedImageCache::totalCost() const {
    std::lock_guard lock(mutex_);
    return totalCost_;
}

std::size_t DecodedImageCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool DecodedImageCache::contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return entries_.count(key) != 0;
}

namespace {

bool isCancelled(const std::atomic<bool>* cancelled) { return cancelled && cancelled->load(); }

// The picture in sRGB with 8-bit samples, written straight into the bitmap's own buffer in the
// layout asked for (one pass over the computed rows, no intermediate copy).
std::optional<DecodedImage> toPixels(vips::VImage image, PixelLayout layout) {
    // A picture already in sRGB is read as it is: converting it anyway would copy it once more.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    if (image.bands() != 3 && image.bands() != 4) return std::nullopt;
    VipsImage* in = image.get_image();
    if (vips_image_wio_input(in) != 0) throw vips::VError();
    DecodedImage out;
    out.width = image.width();
    out.height = image.height();
    out.layout = layout;
    if (out.width <= 0 || out.height <= 0) return std::nullopt;
    out.pixels = QByteArray(static_cast<qsizetype>(out.cost()), Qt::Uninitialized);
    const bool alpha = image.bands() == 4;
    out.opaque = !alpha;
    const int step = alpha ? 4 : 3;
    auto* target = reinterpret_cast<std::uint8_t*>(out.pixels.data());
    for (int y = 0; y < out.height; ++y) {
        const auto* from = static_cast<const std::uint8_t*>(static_cast<void*>(VIPS_IMAGE_ADDR(in, 0, y)));
        std::uint8_t* to = target + static_cast<std::ptrdiff_t>(4) * out.width * y;
        if (layout == PixelLayout::rgba) {
            for (int x = 0; x < out.width; ++x, from += step, to += 4) {
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
                to[3] = alpha ? from[3] : 255;
            }
            continue;
        }
        auto* words = reinterpret_cast<std::uint32_t*>(to);
        for (int x = 0; x < out.width; ++x, from += step) {
            std::uint32_t r = from[0], g = from[1], b = from[2];
            const std::uint32_t a = alpha ? from[3] : 255;
            if (a != 255) {
                // c·a/255 rounded as Qt's own premultiplication rounds it.
                const auto times = [a](std::uint32_t c) {
                    const std::uint32_t t = c * a;
                    return (t + (t >> 8) + 0x80) >> 8;
                };
                r = times(r);
                g = times(g);
                b = times(b);
            }
            words[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return out;
}

enum class StillFormat { none, jpeg, png, gif, webp, heif };

// The format the first bytes of a regular file announce; none for anything else (a folder, a
// device, a file of zeros named .jpg).
StillFormat stillFormatOf(const std::filesystem::path& path) {
    switch (imageSignatureOfFile(path)) {
    case ImageSignature::jpeg: return StillFormat::jpeg;
    case ImageSignature::png: return StillFormat::png;
    case ImageSignature::gif: return StillFormat::gif;
    case ImageSignature::webp: return StillFormat::webp;
    case ImageSignature::heif: return StillFormat::heif;
    case ImageSignature::tiff:
    case ImageSignature::none: break;
    }
    return StillFormat::none;
}

// Pixels the decode has to produce at least: a JPEG's at an eighth of each side.
std::uint64_t pixelsToDecode(int width, int height, StillFormat format) {
    const int scale = format == StillFormat::jpeg ? 8 : 1;
    return static_cast<std::uint64_t>((width + scale - 1) / scale) * static_cast<std::uint64_t>((height + scale - 1) / scale);
}

// The header as libvips reads it, after the checks of readImageHeader().
// A PNG with bulky text chunks is read from its bytes without them (png_chunks.h), which must
// stay in place while the image is in use.
vips::VImage opened(const std::filesystem::path& path, const std::string* bytes, vips::VOption* options) {
    if (bytes) return vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "", options);
    return vips::VImage::new_from_file(path.c_str(), options);
}

std::optional<vips::VImage> checkedHeader(const std::filesystem::path& path, const std::string* bytes = nullptr) {
    const StillFormat format = stillFormatOf(path);
    if (format == StillFormat::none) return std::nullopt;
    vips::VImage header = opened(path, bytes, vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    if (header.width() <= 0 || header.height() <= 0 ||
        pixelsToDecode(header.width(), header.height(), format) > kMaxDecodeSourcePixels)
        return std::nullopt;
    return header;
}

// A PNG or JPEG loaded for reducedHere() to bring to maxPixelSize (a JPEG decoded by libjpeg at the
// largest DCT scale that keeps the bound), with its size as stored; none for other formats.
struct LoadedForReduction {
    vips::VImage loaded;
    int width = 0;
    int height = 0;
    int shrink = 0;  // the JPEG's DCT scale is 1/shrink; 0 for a PNG
};
std::optional<LoadedForReduction> loadedForReduction(const std::filesystem::path& path, const vips::VImage& header,
                                                    int maxPixelSize, const std::string* bytes) {
    const char* loader = nullptr;
    if (vips_image_get_string(header.get_image(), "vips-loader", &loader) != 0 || !loader) return std::nullopt;
    const std::string_view name(loader);
    const bool jpeg = name.starts_with("jpegload");
    if (!jpeg && !name.starts_with("pngload")) return std::nullopt;
    auto* options = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
    const int shrink = jpeg ? jpegShrink(header.width(), header.height(), maxPixelSize) : 0;
    if (jpeg) options->set("shrink", shrink);
    return LoadedForReduction{opened(path, jpeg ? nullptr : bytes, options), header.width(), header.height(), shrink};
}

// The four bytes of an opaque pixel in each layout: R, G, B, 255 in memory, or the native 32-bit
// word 0xFFRRGGBB.
FourByteOrder fourByteOrder(PixelLayout layout) {
    if (layout == PixelLayout::rgba) return {0, 1, 2, 3};
    if constexpr (std::endian::native == std::endian::little) return {2, 1, 0, 3};
    return {1, 2, 3, 0};
}

// A picture on its way to the screen: its decode runs a few rows ahead of the resampling. An
// opaque colour picture with nothing to turn is resampled straight into the bitmap's layout (no
// conversion pass after the decode), a JPEG by several threads when more than two may be used;
// none when the picture is not one that reducedHere() takes.
std::variant<std::monostate, vips::VImage, DecodedImage> reducedFromFile(const std::filesystem::path& path,
                                                                        const vips::VImage& header,
                                                                        int maxPixelSize, PixelLayout layout,
                                                                        int threads,
                                                                        const std::atomic<bool>* cancelled,
                                                                        const std::string* bytes) {
    auto load = loadedForReduction(path, header, maxPixelSize, bytes);
    if (!load) return {};
    DecodedImage out;
    const auto memory = [&](int width, int height) {
        out.width = width;
        out.height = height;
        out.pixels = QByteArray(static_cast<qsizetype>(out.cost()), Qt::Uninitialized);
        return reinterpret_cast<std::uint8_t*>(out.pixels.data());
    };
    VipsImage* loaded = load->loaded.get_image();
    const int orientation = vips_image_get_orientation(loaded);
    if (threads > 2 && load->shrink > 0 && loaded->Bands == 3 && loaded->Type == VIPS_INTERPRETATION_sRGB &&
        (orientation <= 1 || orientation > 8)) {
        if (reducedJpegInParallel(path, load->width, load->height, maxPixelSize, load->shrink, fourByteOrder(layout),
                                  memory, threads, cancelled)) {
            out.layout = layout;
            out.opaque = true;
            return out;
        }
        // Cancelled, or a file libjpeg alone does not take: the path below decides.
        if (isCancelled(cancelled)) return {};
    }
    const auto written = reducedHereInFourBytes(load->loaded, load->width, load->height, maxPixelSize,
                                                fourByteOrder(layout), memory, true);
    if (written) {
        out.layout = layout;
        out.opaque = true;
        return out;
    }
    if (auto reduced = reducedHere(load->loaded, load->width, load->height, maxPixelSize, true)) return *reduced;
    return {};
}

}  // namespace

std::optional<ImageHeader> readImageHeader(const std::filesystem::path& path) {
    provenix::startVips();
    try {
        const auto stripped = stillFormatOf(path) == StillFormat::png ? pngWithoutBulkyChunks(path) : std::nullopt;
        const auto header = checkedHeader(path, stripped ? &*stripped : nullptr);
        if (!header) return std::nullopt;
        ImageHeader out{header->width(), header->height(), 1};
        if (vips_image_get_typeof(header->get_image(), "n-pages") != 0) out.pages = std::max(1, header->get_int("n-pages"));
        return out;
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::optional<int> imagePixelSize(const std::filesystem::path& path) {
    const auto header = readImageHeader(path);
    if (!header) return std::nullopt;
    return std::max(header->width, header->height);
}

std::optional<DecodedImage> decodeImage(const std::filesystem::path& path, int maxPixelSize, bool fullResolution,
                                        const std::atomic<bool>* cancelled, PixelLayout layout, int threads) {
    if (isCancelled(cancelled)) return std::nullopt;
    provenix::startVips();
    try {
        const auto stripped = stillFormatOf(path) == StillFormat::png ? pngWithoutBulkyChunks(path) : std::nullopt;
        const std::string* bytes = stripped ? &*stripped : nullptr;
        const auto header = checkedHeader(path, bytes);
        if (!header) return std::nullopt;
        std::optional<vips::VImage> decoded;
        if (fullResolution) maxPixelSize = std::max(header->width(), header->height());
        if (maxPixelSize <= 0) return std::nullopt;
        auto reduced = reducedFromFile(path, *header, maxPixelSize, layout, threads, cancelled, bytes);
        if (isCancelled(cancelled)) return std::nullopt;
        if (auto* pixels = std::get_if<DecodedImage>(&reduced)) {
            if (isCancelled(cancelled)) return std::nullopt;
            return std::move(*pixels);
        }
        if (auto* picture = std::get_if<vips::VImage>(&reduced)) decoded = std::move(*picture);
        if (!decoded) {
            auto* options =
                vips::VImage::option()->set("height", maxPixelSize)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_ERROR);
            decoded = bytes ? vips::VImage::thumbnail_source(vips::VSource::new_from_memory(bytes->data(), bytes->size()),
                                                             maxPixelSize, options)
                            : vips::VImage::thumbnail(path.c_str(), maxPixelSize, options);
        }
        auto out = toPixels(*decoded, layout);
        if (isCancelled(cancelled)) return std::nullopt;
        return out;
    } catch (const vips::VError& e) {
        AppLogger::fileSystem().debug("Could not decode {}: {}", priv(path.string()), e.what());
        return std::nullopt;
    }
}

}  // namespace vardel
