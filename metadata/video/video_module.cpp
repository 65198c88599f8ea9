// The video module: everything that calls FFmpeg, opened by the program only when a video or an
// audio file is first read (see metadata/video_module.h).

#include "metadata/video_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

namespace provenix::video {

namespace {

constexpr int kIOBufferSize = 32768;

// The demuxer reads the file through these, from the caller's descriptor, until the deadline.
struct Input {
    // What the callbacks get as their opaque pointer. The position is kept here and not in the
    // descriptor.
    struct IO {
        int fd = -1;
        std::int64_t size = 0;
        std::int64_t position = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    // Fills the buffer with pread at the kept position, so the offset of the caller's descriptor
    // neither matters nor moves. A short read is passed on as it is, and the position advances by
    // what was really read.
    static int readPacket(void* opaque, std::uint8_t* buffer, int size) {
        auto* io = static_cast<IO*>(opaque);
        if (size <= 0) return 0;
        // A file that keeps the demuxer busy this long is given up.
        if (std::chrono::steady_clock::now() > io->deadline) return AVERROR_EXIT;
        for (;;) {
            const ssize_t got = ::pread(io->fd, buffer, static_cast<std::size_t>(size), io->position);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return AVERROR(EIO);
            // The end must be reported as AVERROR_EOF; a return of 0 does not mean end of file to
            // libavformat.
            if (got == 0) return AVERROR_EOF;
            io->position += got;
            return static_cast<int>(got);
        }
    }

    // Only moves the kept position; the next readPacket uses it. A target past the end is
    // accepted, and the read there then reports the end of the file.
    static std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<IO*>(opaque);
        // A question about the size, not a move: the position must stay as it is.
        if (whence & AVSEEK_SIZE) return io->size;
        std::int64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = io->position; break;
        case SEEK_END: base = io->size; break;
        default: return AVERROR(EINVAL);
        }
        // Checked before adding, since signed overflow is undefined. A negative offset cannot
        // overflow, because base is not negative; it can only give a negative target, refused
        // below.
        if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return AVERROR(EINVAL);
        const std::int64_t target = base + offset;
        if (target < 0) return AVERROR(EINVAL);
        io->position = target;
        return target;
    }

    // The demuxer never opens anything but the file it was given: no data references, no segments.
    static int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

    // Libavformat polls this during its own work, and a result of 1 makes it stop. It uses the
    // same deadline as readPacket.
    static int interrupt(void* opaque) {
        return std::chrono::steady_clock::now() > static_cast<const IO*>(opaque)->deadline ? 1 : 0;
    }

    IO io;
    AVFormatContext* context = nullptr;
    AVIOContext* avio = nullptr;

    // The AVIOContext and the interrupt callback hold the address of io, so an Input must stay
    // where it was built and cannot be copied.
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    // The demuxer goes first because it still refers to avio. As the I/O is custom, closing it
    // leaves avio to this object. The buffer is freed through avio->buffer and not through the
    // pointer allocated in open, since libavformat may have replaced it while probing;
    // avio_context_free does not free it.
    ~Input() {
        if (context) avformat_close_input(&context);
        if (avio) {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
    }

    // Prepares the custom I/O and opens the container with it. The descriptor is borrowed: it must
    // stay open as long as this object is used, and it is not closed here. After a failure the
    // destructor releases whatever was already built.
    bool open(const Source& source, const Limits& limits) {
        if (source.descriptor < 0) return false;
        io.fd = source.descriptor;
        io.size = source.size;
        // Set once, so the limit covers the opening and all later packet reads together.
        io.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeLimitSeconds);
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
        if (!buffer) return false;
        avio = avio_alloc_context(buffer, kIOBufferSize, 0, &io, readPacket, nullptr, seekPacket);
        if (!avio) {
            // Until avio exists the buffer has no other owner, so the destructor would not free
            // it.
            av_free(buffer);
            return false;
        }
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) return false;
        ctx->pb = avio;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->io_open = refuseOpen;
        ctx->interrupt_callback = {interrupt, &io};
        // The options narrow what may be opened: only the listed demuxers, and no external data
        // references. Entries the demuxer did not take remain in the dictionary, which is
        // therefore freed after the call in either case.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", limits.formats, 0);
        av_dict_set_int(&options, "probesize", limits.probeSizeBytes, 0);
        av_dict_set_int(&options, "formatprobesize", limits.probeSizeBytes, 0);
        av_dict_set(&options, "enable_drefs", "0", 0);
        av_dict_set(&options, "use_absolute_path", "0", 0);
        // The name only hints the container by its extension; nothing is opened by it.
        const std::string url = source.name.empty() ? std::string("file:media") : "file:" + source.name;
        const int opened = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) return false;  // the context is freed on failure
        // Stored only after success, so the destructor never closes a context that
        // avformat_open_input has already freed.
        context = ctx;
        return true;
    }
};

// Gives the nine-number display matrix of a stream, or null when there is none or it is too short.
// The pointer leads into the stream's own data and is valid only while the container is open.
// Newer libavcodec keeps this data with the codec parameters, older versions with the stream,
// hence the two branches.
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
    // A matrix that cannot be inverted gives NaN, which lround must not get; it counts as no
    // rotation.
    if (!std::isfinite(angle)) return 0;
    const long turns = std::lround(-angle / 90.0);
    // The second modulo brings negative turns into 0 to 3: an angle of 90 gives -1 and thus 3, an
    // angle of -90 gives 1.
    return static_cast<int>(((turns % 4) + 4) % 4);
}

// Cover pictures are also listed as video streams, so they are skipped. Gives -1 when no real
// video track is left.
int firstVideoTrack(const AVFormatContext* context) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(i);
    }
    return -1;
}

// The container's own duration counts in AV_TIME_BASE units, so 12500000 is 12.5 seconds. Without
// it the longest stream decides, each in its own time base: 90000 ticks of 1/30000 are 3 seconds.
// NaN means that no duration is known.
double durationSeconds(const AVFormatContext* context) {
    if (context->duration != AV_NOPTS_VALUE) return static_cast<double>(context->duration) / AV_TIME_BASE;
    double longest = std::numeric_limits<double>::quiet_NaN();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0) {
            const double seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
            if (std::isnan(longest) || seconds > longest) longest = seconds;
        }
    }
    return longest;
}

// Collects the facts from the container, decoding at most a few frames to find a missing size. It
// returns false only when the file cannot be opened; a file without a video track still yields its
// duration and texts.
bool readFacts(const Source& source, const Limits& limits, ContainerFacts& facts) {
    Input input;
    if (!input.open(source, limits)) return false;
    AVFormatContext* context = input.context;
    facts.duration = durationSeconds(context);

    const int index = firstVideoTrack(context);
    if (index >= 0) {
        const AVStream* video = context->streams[index];
        if (video->codecpar->width <= 0 || video->codecpar->height <= 0) {
            // For some codecs (MPEG-4 part 2, H.263) the demuxer leaves the size to the decoder:
            // look at the first frames, within the probe size and a short analysis window.
            context->max_analyze_duration = 2 * AV_TIME_BASE;
            // The result is not needed: if the size stays unknown, the shown sides come out as 0
            // and the extractor records no dimensions.
            avformat_find_stream_info(context, nullptr);
        }
        facts.hasVideo = true;
        AVRational rate = video->avg_frame_rate;
        // The average rate is preferred; the stream's base rate is the substitute when either part
        // is 0, which would make the division meaningless.
        if (rate.num == 0 || rate.den == 0) rate = video->r_frame_rate;
        if (rate.num != 0 && rate.den != 0) facts.frameRate = av_q2d(rate);

        const AVCodecParameters* parameters = video->codecpar;
        const double width = parameters->width;
        const double height = parameters->height;
        // The display matrix is an affine transform in 16.16 fixed point: [a b u; c d v; x y w].
        double a = 1, b = 0, c = 0, d = 1;
        if (const std::int32_t* matrix = displayMatrix(video)) {
            // A quarter turn has a = d = 0, b = 1 and c = -1, so 1920x1080 is shown as 1080 by
            // 1920. The absolute values below remove the sign that rotation or mirroring brings
            // in. The translation is not used, as it does not change the size.
            a = matrix[0] / 65536.0;
            b = matrix[1] / 65536.0;
            c = matrix[3] / 65536.0;
            d = matrix[4] / 65536.0;
        }
        facts.shownWidth = std::fabs(a * width + c * height);
        facts.shownHeight = std::fabs(b * width + d * height);
        facts.codecTag = parameters->codec_tag;
    }

    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
    // dictionary; passing the previous entry back in is what advances it.
    while ((entry = av_dict_get(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (entry->value != nullptr && entry->value[0] != '\0') facts.texts.emplace_back(entry->value);
    return true;
}

// Releases the decoding objects on every return path of decodeFrame. It is declared there after
// the Input, so it is destroyed first.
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

// Decodes one frame from about a tenth into the clip and scales it to packed RGB. The picture is
// delivered unrotated, with the needed turns beside it. Out is written only at the end, so a
// failure leaves it untouched.
bool decodeFrame(const Source& source, const Limits& limits, int maxPixelSize, std::uint64_t maxSourcePixels,
                 int maxPackets, Frame& out) {
    Input input;
    if (!input.open(source, limits)) return false;
    AVFormatContext* context = input.context;

    const int streamIndex = firstVideoTrack(context);
    if (streamIndex < 0) return false;
    AVStream* stream = context->streams[streamIndex];
    if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) {
        context->max_analyze_duration = 2 * AV_TIME_BASE;
        avformat_find_stream_info(context, nullptr);
    }
    const int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    // Tested before a decoder is opened, so an oversized picture costs no decoding memory. The
    // product is formed in 64 bits because two int sides can exceed the 32-bit range.
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > maxSourcePixels)
        return false;

    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return false;
    FrameGuard g;
    g.codec = avcodec_alloc_context3(decoder);
    if (!g.codec || avcodec_parameters_to_context(g.codec, stream->codecpar) < 0) return false;
    g.codec->thread_count = 1;
    if (avcodec_open2(g.codec, decoder, nullptr) < 0) return false;
    g.frame = av_frame_alloc();
    g.kept = av_frame_alloc();
    g.packet = av_packet_alloc();
    if (!g.frame || !g.kept || !g.packet) return false;

    // A tenth into the clip; the start when the duration is unknown or not positive.
    double duration = context->duration != AV_NOPTS_VALUE ? static_cast<double>(context->duration) / AV_TIME_BASE
                                                          : std::numeric_limits<double>::quiet_NaN();
    // Written as a negation so that NaN takes this branch too.
    if (!(duration > 0) && stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0)
        duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    std::int64_t target = 0;
    if (std::isfinite(duration) && duration > 0 && stream->time_base.num > 0) {
        // From seconds to stream ticks: 20 s with a time base of 1/90000 gives 2 / (1/90000) =
        // 180000. Streams need not begin at 0, so the start time is added next.
        target = static_cast<std::int64_t>(std::llround(duration * 0.1 / av_q2d(stream->time_base)));
        if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
        // Backward lands on a key frame at or before the target, from which decoding can start;
        // the loop below then runs forward to the target.
        if (av_seek_frame(context, streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0) {
            av_seek_frame(context, streamIndex, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
        }
        avcodec_flush_buffers(g.codec);
    }

    bool haveFrame = false;
    bool reached = false;
    // Takes the decoder's finished frames, keeping just the latest one in g.kept, until one
    // reaches the target. A frame without a timestamp cannot be compared and is accepted, as is
    // the first frame when the target is 0. If the target is never reached, the last frame decoded
    // still serves.
    auto takeFrames = [&]() {
        while (avcodec_receive_frame(g.codec, g.frame) == 0) {
            // av_frame_move_ref overwrites its destination, so the older frame must be released
            // first or its buffers leak.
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
    // Packets of other streams count towards maxPackets too, so the work is bounded even when the
    // video packets are rare.
    for (int packets = 0; !reached && packets < maxPackets; ++packets) {
        const int read = av_read_frame(context, g.packet);
        if (read < 0) break;
        if (g.packet->stream_index == streamIndex) {
            if (avcodec_send_packet(g.codec, g.packet) >= 0) takeFrames();
        }
        av_packet_unref(g.packet);
    }
    if (!reached) {
        // A null packet tells the decoder that no more input comes, and it hands out the frames it
        // was holding back for reordering.
        avcodec_send_packet(g.codec, nullptr);
        takeFrames();
    }
    if (!haveFrame || g.kept->width <= 0 || g.kept->height <= 0) return false;

    // Scale to fit maxPixelSize on the longest side as shown (after rotation), never up.
    const AVFrame* frame = g.kept;
    double shownWidth = frame->width;
    // Pixels need not be square: 720x576 with a ratio of 16:15 is shown 768 wide. With
    // maxPixelSize 256 the scale is 1/3 and the output 256x192. The longest side is the same
    // before and after a quarter turn, so the rotation need not be applied here.
    const AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : stream->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) shownWidth *= av_q2d(sar);
    const double shownHeight = frame->height;
    const double longest = std::max(shownWidth, shownHeight);
    const double scale = std::min(1.0, maxPixelSize / longest);
    // A very thin picture could round to 0, which the scaler does not accept, so each side is at
    // least 1.
    const int outWidth = std::max(1, static_cast<int>(std::lround(shownWidth * scale)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(shownHeight * scale)));
    g.scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), outWidth,
                              outHeight, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!g.scaler) return false;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(outWidth) * outHeight * 3);
    std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding: the stride is three bytes for each pixel.
    int strides[4] = {outWidth * 3, 0, 0, 0};
    if (sws_scale(g.scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) != outHeight) return false;
    out.width = outWidth;
    out.height = outHeight;
    out.clockwiseTurns = clockwiseQuarterTurns(stream);
    out.rgb = std::move(rgb);
    return true;
}

// Hands out the first non-empty cover picture in its stored, still compressed form.
bool attachedPicture(const Source& source, const Limits& limits, std::vector<std::uint8_t>& bytes) {
    Input input;
    if (!input.open(source, limits)) return false;
    for (unsigned i = 0; i < input.context->nb_streams; ++i) {
        const AVStream* stream = input.context->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0) {
            const AVPacket& pic = stream->attached_pic;
            // Copied, because the packet belongs to the container, which closes when this function
            // returns.
            bytes.assign(pic.data, pic.data + pic.size);
            return true;
        }
    }
    return false;
}

// Looks for a stream of the wanted kind for which the linked libavcodec has a decoder. The answer
// says nothing about whether the stream's data really decodes.
bool hasPlayableStream(const char* path, bool video) {
    const AVMediaType type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path, nullptr, nullptr) < 0) return false;
    bool playable = false;
    if (avformat_find_stream_info(context, nullptr) >= 0) {
        for (unsigned i = 0; i < context->nb_streams && !playable; ++i) {
            const AVStream* stream = context->streams[i];
            if (stream->codecpar->codec_type != type) continue;
            // A cover picture is a video stream of one frame, not a video.
            if (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
            playable = avcodec_find_decoder(stream->codecpar->codec_id) != nullptr;
        }
    }
    avformat_close_input(&context);
    return playable;
}

// Atomic, because FFmpeg can log from one thread while another sets the sink.
std::atomic<LogSink> sink{nullptr};

// FFmpeg's log callback. Levels grow as messages become less severe, so a higher one than the set
// level is dropped. Without a sink the message goes to FFmpeg's default output.
void forwardLog(void* context, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;
    const LogSink to = sink.load();
    if (!to) {
        av_log_default_callback(context, level, format, arguments);
        return;
    }
    char line[1024];
    int prefix = 1;
    va_list copy;
    va_copy(copy, arguments);
    // Writes at most the size of line and ends it with a null byte, so a longer message is cut to
    // 1023 characters. The prefix flag is local, so each call asks for the prefix that names the
    // context.
    const int length = av_log_format_line2(context, level, format, copy, line, sizeof line, &prefix);
    va_end(copy);
    if (length <= 0) return;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    to(level <= AV_LOG_ERROR ? 0 : 1, text.c_str());
}

void setLogSink(LogSink to) { sink.store(to); }

// The table of functions through which the program reaches this module. A new entry has to be
// filled in here as well.
const Module theModule = [] {
    Module m;
    m.version = kModuleVersion;
    m.readFacts = readFacts;
    m.decodeFrame = decodeFrame;
    m.attachedPicture = attachedPicture;
    m.hasPlayableStream = hasPlayableStream;
    m.setLogSink = setLogSink;
    return m;
}();

}  // namespace

}  // namespace provenix::video

// The entry point, exported under its plain C name. A caller built for another module version gets
// null, before any log setting is changed.
extern "C" __attribute__((visibility("default"))) const provenix::video::Module* vardel_video_module(int version) {
    if (version != provenix::video::kModuleVersion) return nullptr;
    // The initializer of a local static runs once, even with concurrent first calls, so the log
    // setup is not repeated. The returned table is static and must not be freed.
    static const bool quiet = [] {
        // Only errors: a damaged file would otherwise warn once a packet.
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(provenix::video::forwardLog);
        return true;
    }();
    (void)quiet;
    return &provenix::video::theModule;
}
