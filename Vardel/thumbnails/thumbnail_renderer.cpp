#include "Vardel/thumbnails/thumbnail_renderer.h"

#include "Vardel/imaging/picture_reduction.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/image_signature.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/imaging/png_chunks.h"

#include "metadata/video_metadata_extractor.h"
#include "metadata/video_module.h"
#include "metadata/vips_startup.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

namespace vardel {

namespace {

using provenix::VideoMetadataExtractor::kProbeSizeBytes;
using provenix::VideoMetadataExtractor::kReadTimeLimitSeconds;

constexpr const char* kVideoFormats = "mov,mp4,m4a,3gp,3g2,mj2";
// Audio files carry their cover art in these containers as well (ID3 pictures, FLAC picture blocks).
constexpr const char* kAudioFormats = "mov,mp4,m4a,3gp,3g2,mj2,mp3,flac,wav";
constexpr int kMaxPacketsForFrame = 4000;

// A file descriptor of a regular file, opened without blocking on FIFOs or becoming a terminal.
class RegularFile {
public:
    static std::optional<RegularFile> open(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return RegularFile(fd, static_cast<std::int64_t>(st.st_size));
    }
    RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    RegularFile& operator=(RegularFile&&) = delete;
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int descriptor() const { return fd_; }
    std::int64_t size() const { return size_; }
    bool rewind() const { return ::lseek(fd_, 0, SEEK_SET) == 0; }

private:
    RegularFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::int64_t size_;
};

bool allowedLoader(const std::string& loader) {
    for (const char* prefix : {"jpegload", "pngload", "webpload", "heifload", "gifload"})
        if (loader.rfind(prefix, 0) == 0) return true;
    return false;
}

// Header first (no pixels decoded): only the loaders of the library's image formats, and no
// image over the pixel limit. Then libvips' thumbnailing, which shrinks while loading.
std::optional<vips::VImage> thumbnailOf(const std::function<vips::VSource()>& source, int maxPixelSize,
                                        std::uint64_t maxSourcePixels) {
    try {
        vips::VImage header = vips::VImage::new_from_source(source(), "",
                                                            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const char* loader = nullptr;
        if (vips_image_get_string(header.get_image(), "vips-loader", &loader) != 0 || !loader ||
            !allowedLoader(loader))
            return std::nullopt;
        const auto pixels = static_cast<std::uint64_t>(header.width()) * static_cast<std::uint64_t>(header.height());
        if (header.width() <= 0 || header.height() <= 0 || pixels > maxSourcePixels) return std::nullopt;
        vips::VImage picture;
        const bool jpeg = std::string_view(loader).starts_with("jpegload");
        const bool png = std::string_view(loader).starts_with("pngload");
        if (jpeg || png || std::string_view(loader).starts_with("heifload")) {
            auto* load = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
            if (jpeg) {
                // JPEG decodes at 1/2, 1/4 or 1/8 scale in the DCT. libvips' thumbnailing keeps a
                // further factor of two above the target, which for a 4000 x 3000 photo means
                // decoding 2000 x 1500 pixels; the largest scale that still leaves the longest
                // side at or above the target is taken here instead, and the rest is resampled.
                load->set("shrink", jpegShrink(header.width(), header.height(), maxPixelSize));
            } else if (!png) {
                // libvips' thumbnailing takes a HEIC file's embedded preview when it is large
                // enough; a thumbnail is always made from the primary picture itself.
                load->set("thumbnail", false);
            }
            const vips::VImage loaded = vips::VImage::new_from_source(source(), "", load);
            if (auto here = reducedHere(loaded, header.width(), header.height(), maxPixelSize)) return here;
            picture = loaded.thumbnail_image(maxPixelSize, vips::VImage::option()
                                                             ->set("height", maxPixelSize)
                                                             ->set("size", VIPS_SIZE_DOWN));
        } else {
            picture = vips::VImage::thumbnail_source(source(), maxPixelSize,
                                                     vips::VImage::option()
                                                         ->set("height", maxPixelSize)
                                                         ->set("size", VIPS_SIZE_DOWN)
                                                         ->set("fail_on", VIPS_FAIL_ON_ERROR));
        }
        picture = computedHere(picture);
        if (picture.width() <= 0 || picture.height() <= 0) return std::nullopt;
        return picture;
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

// Plain PNG files of at most this many bytes, with at most this many bytes of decoded rows, are
// decoded here in one piece (2048 x 2048 RGBA is 16 MiB); larger ones stream through libvips.
constexpr std::size_t kPlainPngLimit = std::size_t{32} << 20;

// The whole file, read from its start into buffer (at least the file's size); false when it
// cannot be read or is not size bytes long.
bool readWhole(const RegularFile& file, ScratchBuffer& buffer) {
    const auto size = static_cast<std::size_t>(file.size());
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(file.descriptor(), buffer.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The thumbnail of a plain PNG (plain_png.h), decoded and reduced here: the pixels libvips'
// decode and the reduction give, at about half the decode's cost. None for any other file, which
// goes to libvips.
std::optional<vips::VImage> plainPngThumbnail(const RegularFile& file, int maxPixelSize, std::uint64_t maxSourcePixels) {
    if (file.size() < 8 || static_cast<std::uint64_t>(file.size()) > kPlainPngLimit) return std::nullopt;
    char start[8];
    if (::pread(file.descriptor(), start, sizeof(start), 0) != static_cast<ssize_t>(sizeof(start)) ||
        !PlainPng::hasSignature(std::string_view(start, sizeof(start))))
        return std::nullopt;
    std::optional<PlainPng> png;
    {
        ScratchBuffer bytes(static_cast<std::size_t>(file.size()));
        if (!readWhole(file, bytes)) return std::nullopt;
        png = PlainPng::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::size_t>(file.size())),
                               maxSourcePixels, kPlainPngLimit);
    }
    if (!png) return std::nullopt;
    try {
        return reducedHere(*png, maxPixelSize);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

// FFmpeg over a checked regular file through our own reads: nothing else is ever opened.
provenix::video::Source sourceOf(const RegularFile& file) {
    return {file.descriptor(), file.size(), std::string()};
}

}  // namespace

ThumbnailRenderer::ThumbnailRenderer(ThumbnailStore& store, ThumbnailRenderOptions options)
    : store_(store), options_(options) {
    [[maybe_unused]] static const bool ready = [] {
        if (!provenix::startVips()) return false;
        // Every render opens another file, so libvips' operation cache never answers one. It
        // would only keep the last pipelines alive, with their decoded buffers and a descriptor
        // of each source file (a volume that cannot be unmounted, a deleted file whose space is
        // not freed), and take its lock for every operation built. The application keeps its
        // own caches of pictures.
        vips_cache_set_max(0);
        return true;
    }();
}

std::optional<HSBColor> ThumbnailRenderer::store(const vips::VImage& picture, const QUuid& id,
                                                 std::string_view contentKey) const {
    if (!store_.writeThumbnail(picture, id, contentKey)) return std::nullopt;
    return ThumbnailStore::dominantColor(picture);
}

std::optional<HSBColor> ThumbnailRenderer::renderThumbnail(const std::filesystem::path& source, MediaKind kind,
                                                           const QUuid& id, std::string_view contentKey) const {
    const auto picture = renderPicture(source, kind, id, contentKey);
    if (!picture) return std::nullopt;
    return storePicture(*picture, id, contentKey);
}

std::optional<vips::VImage> ThumbnailRenderer::renderPicture(const std::filesystem::path& source, MediaKind kind,
                                                             const QUuid& id, std::string_view contentKey) const {
    const int size = options_.maxPixelSize;
    std::optional<vips::VImage> picture;
    switch (kind) {
    case MediaKind::image:
        picture = imageThumbnail(source, size);
        break;
    case MediaKind::video:
        picture = videoThumbnail(source, size);
        break;
    case MediaKind::audio:
        picture = artworkThumbnail(source, size);
        if (!picture) {
            if (auto file = RegularFile::open(source); file && ::access(source.c_str(), R_OK) == 0)
                store_.writeNoThumbnailMarker(id, contentKey);
        }
        break;
    }
    if (!picture) return std::nullopt;
    try {
        // Computed into memory once: the encoder, the colour and a caller showing it early all
        // read the same pixels.
        vips::VImage image = ThumbnailStore::normalised(*picture);
        if (!image.data()) return std::nullopt;
        return image;
    } catch (const vips::VError& error) {
        AppLogger::fileSystem().error("Thumbnail picture could not be prepared: {}", error.what());
        return std::nullopt;
    }
}

std::optional<HSBColor> ThumbnailRenderer::storePicture(const vips::VImage& picture, const QUuid& id,
                                                        std::string_view contentKey) const {
    return store(picture, id, contentKey);
}

std::optional<vips::VImage> ThumbnailRenderer::imageThumbnail(const std::filesystem::path& source,
                                                              int maxPixelSize) const {
    auto file = RegularFile::open(source);
    if (!file) return std::nullopt;
    if (auto plain = plainPngThumbnail(*file, maxPixelSize, options_.maxSourcePixels)) return plain;
    if (!file->rewind()) return std::nullopt;
    const int fd = file->descriptor();
    // Bytes that announce none of the library's picture formats are no picture: libvips would try
    // every loader it has on them, and one that looks for the end of a first line reads a file of
    // zeros through to its end.
    const ImageSignature signature = imageSignatureOfDescriptor(fd);
    if (signature == ImageSignature::none || signature == ImageSignature::tiff) return std::nullopt;
    // Text chunks are not needed to make a thumbnail: a PNG with bulky ones is read without them.
    if (const auto stripped = pngWithoutBulkyChunks(fd))
        return thumbnailOf([&] { return vips::VSource::new_from_memory(stripped->data(), stripped->size()); },
                           maxPixelSize, options_.maxSourcePixels);
    return thumbnailOf(
        [&] {
            file->rewind();
            return vips::VSource::new_from_descriptor(fd);
        },
        maxPixelSize, options_.maxSourcePixels);
}

std::optional<vips::VImage> ThumbnailRenderer::artworkThumbnail(const std::filesystem::path& source,
                                                                int maxPixelSize) const {
    auto file = RegularFile::open(source);
    if (!file) return std::nullopt;
    const provenix::video::Module* module = provenix::video::module();
    if (!module) return std::nullopt;  // the reason is logged once
    std::vector<std::uint8_t> art;
    if (!module->attachedPicture(sourceOf(*file), {kAudioFormats, kProbeSizeBytes, kReadTimeLimitSeconds}, art) ||
        art.empty())
        return std::nullopt;
    const ImageSignature signature =
        imageSignature(std::string_view(reinterpret_cast<const char*>(art.data()), std::min<std::size_t>(art.size(), 16)));
    if (signature == ImageSignature::none || signature == ImageSignature::tiff) return std::nullopt;
    return thumbnailOf([&] { return vips::VSource::new_from_memory(art.data(), art.size()); }, maxPixelSize,
                       options_.maxSourcePixels);
}

std::optional<vips::VImage> ThumbnailRenderer::videoThumbnail(const std::filesystem::path& source,
                                                              int maxPixelSize) const {
    auto file = RegularFile::open(source);
    if (!file) return std::nullopt;
    const provenix::video::Module* module = provenix::video::module();
    if (!module) return std::nullopt;  // the reason is logged once
    provenix::video::Frame frame;
    if (!module->decodeFrame(sourceOf(*file), {kVideoFormats, kProbeSizeBytes, kReadTimeLimitSeconds}, maxPixelSize,
                             options_.maxSourcePixels, kMaxPacketsForFrame, frame))
        return std::nullopt;
    const int turns = frame.clockwiseTurns;
    std::vector<std::uint8_t>& rgb = frame.rgb;
    const int outWidth = frame.width;
    const int outHeight = frame.height;
    try {
        vips::VImage picture = vips::VImage::new_from_memory(rgb.data(), rgb.size(), outWidth, outHeight, 3,
                                                             VIPS_FORMAT_UCHAR);
        static constexpr VipsAngle angles[4] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
        if (turns != 0) picture = picture.rot(angles[turns]);
        return picture.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

}  // namespace vardel
