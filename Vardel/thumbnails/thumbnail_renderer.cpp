#include "Vardel/thumbnails/thumbnail_renderer.h"

#include "Vardel/imaging/picture_reduction.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/imaging/png_chunks.h"

#include "metadata/video_metadata_extractor.h"
#include "metadata/vips_startup.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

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
constexpr int kIOBufferSize = 32768;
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
struct MediaInput {
    struct IO {
        int fd = -1;
        std::int64_t size = 0;
        std::int64_t position = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    static int readPacket(void* opaque, std::uint8_t* buffer, int size) {
        auto* io = static_cast<IO*>(opaque);
        if (size <= 0) return 0;
        if (std::chrono::steady_clock::now() > io->deadline) return AVERROR_EXIT;
        for (;;) {
            const ssize_t got = ::pread(io->fd, buffer, static_cast<std::size_t>(size), io->position);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return AVERROR(EIO);
            if (got == 0) return AVERROR_EOF;
            io->position += got;
            return static_cast<int>(got);
        }
    }

    static std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<IO*>(opaque);
        if (whence & AVSEEK_SIZE) return io->size;
        std::int64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = io->position; break;
        case SEEK_END: base = io->size; break;
        default: return AVERROR(EINVAL);
        }
        if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return AVERROR(EINVAL);
        const std::int64_t target = base + offset;
        if (target < 0) return AVERROR(EINVAL);
        io->position = target;
        return target;
    }

    static int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

    static int interrupt(void* opaque) {
        return std::chrono::steady_clock::now() > static_cast<const IO*>(opaque)->deadline ? 1 : 0;
    }

    IO io;
    AVFormatContext* context = nullptr;
    AVIOContext* avio = nullptr;

    ~MediaInput() {
        if (context) avformat_close_input(&context);
        if (avio) {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
    }

    bool open(const RegularFile& file, const char* formats) {
        io.fd = file.descriptor();
        io.size = file.size();
        io.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadTimeLimitSeconds);
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
        if (!buffer) return false;
        avio = avio_alloc_context(buffer, kIOBufferSize, 0, &io, readPacket, nullptr, seekPacket);
        if (!avio) {
            av_free(buffer);
            return false;
        }
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) return false;
        ctx->pb = avio;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->io_open = refuseOpen;
        ctx->interrupt_callback = {interrupt, &io};
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", formats, 0);
        av_dict_set_int(&options, "probesize", kProbeSizeBytes, 0);
        av_dict_set_int(&options, "formatprobesize", kProbeSizeBytes, 0);
        av_dict_set(&options, "enable_drefs", "0", 0);
        av_dict_set(&options, "use_absolute_path", "0", 0);
        const int opened = avformat_open_input(&ctx, "file:media", nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) return false;  // the context is freed on failure
        context = ctx;
        return true;
    }
};

const std::int32_t* displayMatrix(const AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* data = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                           stream->codecpar->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX);
    if (!data || data->size < 9 * sizeof(std::int32_t)) return nullptr;
    return reinterpret_cast<const std::int32_t*>(data->data);
#else
    size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(std::int32_t)) return nullptr;
    return reinterpret_cast<const std::int32_t*>(data);
#endif
}

// Clockwise quarter turns that bring the stored picture upright.
int clockwiseQuarterTurns(const AVStream* stream) {
    const std::int32_t* matrix = displayMatrix(stream);
    if (!matrix) return 0;
    const double angle = av_display_rotation_get(matrix);  // counter-clockwise degrees
    if (!std::isfinite(angle)) return 0;
    const long turns = std::lround(-angle / 90.0);
    return static_cast<int>(((turns % 4) + 4) % 4);
}

struct FrameGuard {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* kept = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    ~FrameGuard() {
        if (scaler) sws_freeContext(scaler);
        if (packet) av_packet_free(&packet);
        if (kept) av_frame_free(&kept);
        if (frame) av_frame_free(&frame);
        if (codec) avcodec_free_context(&codec);
    }
};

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
    MediaInput input;
    if (!input.open(*file, kAudioFormats)) return std::nullopt;
    const AVStream* art = nullptr;
    for (unsigned i = 0; i < input.context->nb_streams; ++i) {
        const AVStream* stream = input.context->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0) {
            art = stream;
            break;
        }
    }
    if (!art) return std::nullopt;
    const AVPacket& pic = art->attached_pic;
    return thumbnailOf([&] { return vips::VSource::new_from_memory(pic.data, static_cast<std::size_t>(pic.size)); },
                       maxPixelSize, options_.maxSourcePixels);
}

std::optional<vips::VImage> ThumbnailRenderer::videoThumbnail(const std::filesystem::path& source,
                                                              int maxPixelSize) const {
    auto file = RegularFile::open(source);
    if (!file) return std::nullopt;
    MediaInput input;
    if (!input.open(*file, kVideoFormats)) return std::nullopt;
    AVFormatContext* context = input.context;

    int streamIndex = -1;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            streamIndex = static_cast<int>(i);
            break;
        }
    }
    if (streamIndex < 0) return std::nullopt;
    AVStream* stream = context->streams[streamIndex];
    if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) {
        context->max_analyze_duration = 2 * AV_TIME_BASE;
        avformat_find_stream_info(context, nullptr);
    }
    const int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > options_.maxSourcePixels)
        return std::nullopt;

    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return std::nullopt;
    FrameGuard g;
    g.codec = avcodec_alloc_context3(decoder);
    if (!g.codec || avcodec_parameters_to_context(g.codec, stream->codecpar) < 0) return std::nullopt;
    g.codec->thread_count = 1;
    if (avcodec_open2(g.codec, decoder, nullptr) < 0) return std::nullopt;
    g.frame = av_frame_alloc();
    g.kept = av_frame_alloc();
    g.packet = av_packet_alloc();
    if (!g.frame || !g.kept || !g.packet) return std::nullopt;

    // A tenth into the clip; the start when the duration is unknown or not positive.
    double duration = context->duration != AV_NOPTS_VALUE ? static_cast<double>(context->duration) / AV_TIME_BASE
                                                          : std::numeric_limits<double>::quiet_NaN();
    if (!(duration > 0) && stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0)
        duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    std::int64_t target = 0;
    if (std::isfinite(duration) && duration > 0 && stream->time_base.num > 0) {
        target = static_cast<std::int64_t>(std::llround(duration * 0.1 / av_q2d(stream->time_base)));
        if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
        if (av_seek_frame(context, streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0) {
            av_seek_frame(context, streamIndex, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
        }
        avcodec_flush_buffers(g.codec);
    }

    bool haveFrame = false;
    bool reached = false;
    auto takeFrames = [&]() {
        while (avcodec_receive_frame(g.codec, g.frame) == 0) {
            av_frame_unref(g.kept);
            av_frame_move_ref(g.kept, g.frame);
            haveFrame = true;
            const std::int64_t pts = g.kept->best_effort_timestamp;
            if (target == 0 || pts == AV_NOPTS_VALUE || pts >= target) {
                reached = true;
                return;
            }
        }
    };
    for (int packets = 0; !reached && packets < kMaxPacketsForFrame; ++packets) {
        const int read = av_read_frame(context, g.packet);
        if (read < 0) break;
        if (g.packet->stream_index == streamIndex) {
            if (avcodec_send_packet(g.codec, g.packet) >= 0) takeFrames();
        }
        av_packet_unref(g.packet);
    }
    if (!reached) {
        avcodec_send_packet(g.codec, nullptr);
        takeFrames();
    }
    if (!haveFrame || g.kept->width <= 0 || g.kept->height <= 0) return std::nullopt;

    // Scale to fit maxPixelSize on the longest side as shown (after rotation), never up.
    const AVFrame* frame = g.kept;
    const int turns = clockwiseQuarterTurns(stream);
    double shownWidth = frame->width;
    const AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : stream->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) shownWidth *= av_q2d(sar);
    const double shownHeight = frame->height;
    const double longest = std::max(shownWidth, shownHeight);
    const double scale = std::min(1.0, maxPixelSize / longest);
    const int outWidth = std::max(1, static_cast<int>(std::lround(shownWidth * scale)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(shownHeight * scale)));
    g.scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), outWidth,
                              outHeight, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!g.scaler) return std::nullopt;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(outWidth) * outHeight * 3);
    std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {outWidth * 3, 0, 0, 0};
    if (sws_scale(g.scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) != outHeight)
        return std::nullopt;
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
