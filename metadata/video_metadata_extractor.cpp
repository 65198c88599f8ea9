#include "metadata/video_metadata_extractor.h"

#include "metadata/bounded_file.h"
#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"
#include "metadata/number_text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace provenix::VideoMetadataExtractor {

namespace {

constexpr int kIOBufferSize = 32768;

struct ReadState {
    BoundedFile* file = nullptr;
    std::chrono::steady_clock::time_point deadline;
};

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto* state = static_cast<ReadState*>(opaque);
    if (size <= 0) {
        return 0;
    }
    if (std::chrono::steady_clock::now() > state->deadline) {
        return AVERROR_EXIT;  // a file that keeps the demuxer busy this long is given up
    }
    const auto got = state->file->read(buffer, static_cast<std::size_t>(size));
    if (!got) {
        return AVERROR(EIO);
    }
    if (*got == 0) {
        return AVERROR_EOF;
    }
    return static_cast<int>(*got);
}

std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
    auto* state = static_cast<ReadState*>(opaque);
    BoundedFile& file = *state->file;
    const std::int64_t size = static_cast<std::int64_t>(file.size());
    if (whence & AVSEEK_SIZE) {
        return size;
    }
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<std::int64_t>(file.offset());
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) {
        return AVERROR(EINVAL);
    }
    const std::int64_t target = base + offset;
    if (target < 0 || !file.seek(static_cast<std::uint64_t>(target))) {
        return AVERROR(EINVAL);
    }
    return target;
}

// The demuxer never opens anything but the file it was given: no data references, no segments.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

int interruptAfterDeadline(void* opaque) {
    const auto* state = static_cast<const ReadState*>(opaque);
    return std::chrono::steady_clock::now() > state->deadline ? 1 : 0;
}

const std::int32_t* displayMatrix(const AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* data = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                           stream->codecpar->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX);
    if (data == nullptr || data->size < 9 * sizeof(std::int32_t)) {
        return nullptr;
    }
    return reinterpret_cast<const std::int32_t*>(data->data);
#else
    size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data == nullptr || size < 9 * sizeof(std::int32_t)) {
        return nullptr;
    }
    return reinterpret_cast<const std::int32_t*>(data);
#endif
}

std::int32_t cappedSide(double value) {
    const double capped = std::min(value, 2147483647.0);
    return static_cast<std::int32_t>(std::trunc(capped));
}

void applyVideoTrack(const AVStream* stream, ExtractedMediaMetadata& record) {
    AVRational rate = stream->avg_frame_rate;
    if (rate.num == 0 || rate.den == 0) {
        rate = stream->r_frame_rate;
    }
    if (rate.num != 0 && rate.den != 0) {
        record.frameRate = av_q2d(rate);
    }

    const AVCodecParameters* parameters = stream->codecpar;
    const double width = parameters->width;
    const double height = parameters->height;
    // The display matrix is an affine transform in 16.16 fixed point: [a b u; c d v; x y w].
    double a = 1, b = 0, c = 0, d = 1;
    if (const std::int32_t* matrix = displayMatrix(stream)) {
        a = matrix[0] / 65536.0;
        b = matrix[1] / 65536.0;
        c = matrix[3] / 65536.0;
        d = matrix[4] / 65536.0;
    }
    const double shownWidth = std::fabs(a * width + c * height);
    const double shownHeight = std::fabs(b * width + d * height);
    if (std::isfinite(shownWidth) && std::isfinite(shownHeight)) {
        const std::int32_t w = cappedSide(shownWidth);
        const std::int32_t h = cappedSide(shownHeight);
        if (w >= 1 && h >= 1) {
            record.width = w;
            record.height = h;
            record.aspectRatio = aspectRatioText(w, h);
        }
    }

    if (parameters->codec_tag != 0) {
        // libavformat keeps the code's first character in the lowest byte.
        const std::uint32_t tag = parameters->codec_tag;
        const std::uint32_t code = ((tag & 0xFF) << 24) | (((tag >> 8) & 0xFF) << 16) | (((tag >> 16) & 0xFF) << 8) |
                                   ((tag >> 24) & 0xFF);
        record.codec = fourCharCodeString(code);
    }
}

double durationSeconds(const AVFormatContext* context) {
    if (context->duration != AV_NOPTS_VALUE) {
        return static_cast<double>(context->duration) / AV_TIME_BASE;
    }
    double longest = std::numeric_limits<double>::quiet_NaN();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0) {
            const double seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
            if (std::isnan(longest) || seconds > longest) {
                longest = seconds;
            }
        }
    }
    return longest;
}

void copyGenerationFields(const ExtractedMediaMetadata& from, ExtractedMediaMetadata& to) {
    to.prompt = from.prompt;
    to.negativePrompt = from.negativePrompt;
    to.model = from.model;
    to.sampler = from.sampler;
    to.scheduler = from.scheduler;
    to.steps = from.steps;
    to.denoise = from.denoise;
    to.guidanceScale = from.guidanceScale;
    to.seed = from.seed;
    to.sourcePlatform = from.sourcePlatform;
}

struct ContextGuard {
    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    ~ContextGuard() {
        if (context != nullptr) {
            avformat_close_input(&context);
        }
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

}  // namespace

std::string fourCharCodeString(std::uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>((code >> (8 * (3 - i))) & 0xFF);
        if (byte >= 0x80) {
            return NumberText::formatUInt(code);
        }
        text[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return text;
}

ExtractedMediaMetadata interpretMetadataStrings(const std::vector<std::string>& texts) {
    ExtractedMediaMetadata record;
    for (const std::string& text : texts) {
        const std::string_view trimmed = NumberText::trimWhitespace(text);
        if (trimmed.empty()) {
            continue;
        }
        if (trimmed.front() == '{') {
            if (const auto object = FormatParsers::readJSONObject(trimmed)) {
                if (const std::string* prompt = FormatParsers::textMember(*object, "prompt")) {
                    if (FormatParsers::promptGraph(*object).has_value()) {
                        record = FormatParsers::parseComfyUI(trimmed, std::move(record));
                        record.sourcePlatform = "ComfyUI";
                        return record;
                    }
                    record.prompt = *prompt;
                    record.model = FormatParsers::textOrEmpty(*object, "model");
                    record.sourcePlatform = "Runway";
                    return record;
                }
            }
            if (trimmed.find("\"class_type\"") != std::string_view::npos) {
                record = FormatParsers::parseComfyUI(trimmed, std::move(record));
                record.sourcePlatform = "ComfyUI";
                return record;
            }
        }
        if (trimmed.find("Steps:") != std::string_view::npos) {
            record = FormatParsers::parseAutomatic1111(trimmed, std::move(record));
            record.sourcePlatform = "Automatic1111";
            return record;
        }
    }
    return record;
}

ExtractedMediaMetadata extract(const std::filesystem::path& path) {
    ExtractedMediaMetadata record;
    auto file = BoundedFile::open(path);
    if (!file) {
        return record;
    }
    ReadState state{&*file, std::chrono::steady_clock::now() + std::chrono::seconds(kReadTimeLimitSeconds)};

    ContextGuard guard;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (buffer == nullptr) {
        return record;
    }
    guard.io = avio_alloc_context(buffer, kIOBufferSize, 0, &state, readPacket, nullptr, seekPacket);
    if (guard.io == nullptr) {
        av_free(buffer);
        return record;
    }
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        return record;
    }
    context->pb = guard.io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuseOpen;
    context->interrupt_callback = {interruptAfterDeadline, &state};

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    av_dict_set_int(&options, "probesize", kProbeSizeBytes, 0);
    av_dict_set_int(&options, "formatprobesize", kProbeSizeBytes, 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    const std::string url = "file:" + path.string();
    const int opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return record;  // avformat_open_input frees the context on failure
    }
    guard.context = context;

    const double duration = durationSeconds(context);
    if (std::isfinite(duration) && duration >= 0 && duration <= kMaxPlausibleDuration) {
        record.duration = duration;
    }

    // The first video track that is not cover art.
    const AVStream* video = nullptr;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video = stream;
            break;
        }
    }
    if (video != nullptr) {
        if (video->codecpar->width <= 0 || video->codecpar->height <= 0) {
            // For some codecs (MPEG-4 part 2, H.263) the demuxer leaves the size to the decoder:
            // look at the first frames, within the probe size and a short analysis window.
            context->max_analyze_duration = 2 * AV_TIME_BASE;
            avformat_find_stream_info(context, nullptr);
        }
        applyVideoTrack(video, record);
    }

    std::vector<std::string> texts;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (entry->value != nullptr && entry->value[0] != '\0') {
            texts.emplace_back(entry->value);
        }
    }
    if (!texts.empty()) {
        copyGenerationFields(interpretMetadataStrings(texts), record);
    }
    return record;
}

std::future<ExtractedMediaMetadata> extractAsync(std::filesystem::path path) {
    return std::async(std::launch::async, [path = std::move(path)] { return extract(path); });
}

}  // namespace provenix::VideoMetadataExtractor
