#include "Vardel/thumbnails/hevc_still_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vardel {
namespace {

// A 4:2:0 picture held in three planes.
struct Planes {
    int width = 0, height = 0;
    std::vector<std::uint8_t> plane[3];

    HevcStillPicture view() const {
        HevcStillPicture picture;
        for (int p = 0; p < 3; ++p) {
            picture.planes[p] = plane[p].data();
            picture.strides[p] = p == 0 ? width : width / 2;
        }
        picture.width = width;
        picture.height = height;
        return picture;
    }
};

enum class Content { scene, noise, flat, stripes };

// Pictures that reach every part of the coder: soft gradients with a hard-edged box and a ripple
// (every prediction direction, small residuals), noise (large levels and their escape codes at
// low quantisers), a flat colour (blocks with nothing to code) and one-pixel stripes (the last
// coefficient far from the corner).
Planes makePicture(Content content, int width, int height) {
    Planes out;
    out.width = width;
    out.height = height;
    std::uint32_t seed = 12345;
    const auto random = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 24);
    };
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2;
        out.plane[p].resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = 0;
                switch (content) {
                case Content::scene: {
                    const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
                    v = static_cast<int>(40 + 120 * fx + 60 * fy * (p + 1) / 3 +
                                         20 * std::sin(x * 0.3 + y * 0.11 * (p + 1)));
                    if (fx > 0.3 && fx < 0.55 && fy > 0.2 && fy < 0.7) v = p == 0 ? 230 : 60 + 40 * p;
                    if ((x + 2 * y) % 37 == 0) v = 10;
                    break;
                }
                case Content::noise: v = random(); break;
                case Content::flat: v = p == 0 ? 200 : (p == 1 ? 60 : 170); break;
                case Content::stripes: v = ((x + (p == 2 ? y : 0)) & 1) ? 235 : 16; break;
                }
                out.plane[p][static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
    }
    return out;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> plane[3];
    bool fullRange = false;
    int primaries = 0, transfer = 0, matrix = 0;
    int level = 0;  // general_level_idc: 30 times the level
};

// The stream decoded by FFmpeg's HEVC decoder, which is told to stop at any fault it finds; nothing
// when it finds one or gives no picture.
std::optional<Decoded> decodeWithFfmpeg(const HevcStillStream& stream) {
    std::vector<std::uint8_t> annexB;
    for (const auto& unit : stream.units) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), unit.begin(), unit.end());
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return std::nullopt;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
    std::optional<Decoded> result;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(annexB.size())) == 0) {
        std::memcpy(packet->data, annexB.data(), annexB.size());
        if (avcodec_send_packet(context, packet) == 0 && avcodec_send_packet(context, nullptr) == 0 &&
            avcodec_receive_frame(context, frame) == 0 && !(frame->decode_error_flags) &&
            (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P)) {
            Decoded d;
            d.width = frame->width;
            d.height = frame->height;
            for (int p = 0; p < 3; ++p) {
                const int w = p == 0 ? d.width : d.width / 2, h = p == 0 ? d.height : d.height / 2;
                for (int y = 0; y < h; ++y)
                    d.plane[p].insert(d.plane[p].end(), frame->data[p] + y * frame->linesize[p],
                                      frame->data[p] + y * frame->linesize[p] + w);
            }
            d.fullRange = frame->color_range == AVCOL_RANGE_JPEG;
            d.primaries = frame->color_primaries;
            d.transfer = frame->color_trc;
            d.matrix = frame->colorspace;
            d.level = context->level;
            result = std::move(d);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

double lumaPsnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    const double mean = sum / static_cast<double>(a.size());
    return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

TEST(HevcStillEncoderTest, AnIndependentDecoderRebuildsExactlyThePictureTheEncoderPredictedFrom) {
    // Without the loop filter a decoder's picture is the encoder's own rebuild sample for sample:
    // any fault in the syntax, the arithmetic coder's contexts, the prediction or the inverse
    // transform shows as a decode error or a differing sample, usually in every block after it.
    struct Case {
        Content content;
        const char* name;
        int width, height;
    };
    const std::vector<Case> cases{{Content::scene, "scene", 640, 480}, {Content::scene, "scene", 32, 32},
                                  {Content::scene, "scene", 96, 64},   {Content::noise, "noise", 160, 96},
                                  {Content::flat, "flat", 64, 64},     {Content::stripes, "stripes", 128, 64}};
    for (const auto& c : cases)
        for (const int qp : {0, 22, 37, 51}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << c.width << "x" << c.height << " qp " << qp);
            const Planes picture = makePicture(c.content, c.width, c.height);
            HevcStillSettings settings;
            settings.qp = qp;
            settings.deblocking = false;
            const HevcStillStream stream = encodeHevcStill(picture.view(), settings, true);
            ASSERT_EQ(stream.units.size(), 4u);
            const auto decoded = decodeWithFfmpeg(stream);
            ASSERT_TRUE(decoded) << "FFmpeg did not decode the stream";
            ASSERT_EQ(decoded->width, c.width);
            ASSERT_EQ(decoded->height, c.height);
            for (int p = 0; p < 3; ++p) {
                ASSERT_EQ(decoded->plane[p].size(), stream.reconstruction[p].size());
                std::size_t firstDifference = 0;
                while (firstDifference < decoded->plane[p].size() &&
                       decoded->plane[p][firstDifference] == stream.reconstruction[p][firstDifference])
                    ++firstDifference;
                EXPECT_EQ(firstDifference, decoded->plane[p].size()) << "plane " << p << " first differs there";
            }
        }
}

// A picture whose 32 x 32 blocks each take one of the kinds above at a random strength, so that
// neighbouring blocks differ as much as they can: each block's modes, last positions and levels
// are then unlike its neighbours'.
Planes mixedPicture(int width, int height, std::uint32_t seed) {
    Planes out;
    out.width = width;
    out.height = height;
    const auto random = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 16);
    };
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2, unit = p == 0 ? 32 : 16;
        out.plane[p].assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        for (int by = 0; by < h; by += unit)
            for (int bx = 0; bx < w; bx += unit) {
                const int kind = random() % 5, base = random() % 256, amplitude = random() % 128;
                const int dx = random() % 9 - 4, dy = random() % 9 - 4;
                for (int y = by; y < by + unit; ++y)
                    for (int x = bx; x < bx + unit; ++x) {
                        int v = base;
                        switch (kind) {
                        case 0: break;
                        case 1: v += (x - bx) * dx + (y - by) * dy; break;
                        case 2: v += random() % (amplitude + 1) - amplitude / 2; break;
                        case 3: v += ((x * dx + y * dy) & 2) ? amplitude : -amplitude; break;
                        default: v += (x - bx) * dy > (y - by) * dx ? amplitude : 0; break;
                        }
                        out.plane[p][static_cast<std::size_t>(y) * w + x] =
                            static_cast<std::uint8_t>(std::clamp(v, 0, 255));
                    }
            }
    }
    return out;
}

TEST(HevcStillEncoderTest, MixedBlocksOfRandomSizesAndQuantisersDecodeExactly) {
    std::uint32_t seed = 2026;
    const auto random = [&] {
        seed = seed * 22695477u + 1u;
        return static_cast<int>(seed >> 16);
    };
    for (int round = 0; round < 16; ++round) {
        const int width = 32 * (1 + random() % 10), height = 32 * (1 + random() % 10), qp = random() % 52;
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << width << "x" << height << " qp " << qp);
        const Planes picture = mixedPicture(width, height, static_cast<std::uint32_t>(round * 7919 + 1));
        HevcStillSettings settings;
        settings.qp = qp;
        settings.deblocking = false;
        const HevcStillStream stream = encodeHevcStill(picture.view(), settings, true);
        const auto decoded = decodeWithFfmpeg(stream);
        ASSERT_TRUE(decoded) << "FFmpeg did not decode the stream";
        for (int p = 0; p < 3; ++p) EXPECT_EQ(decoded->plane[p], stream.reconstruction[p]) << "plane " << p;
    }
}

TEST(HevcStillEncoderTest, QualityFollowsTheQuantiserAndTheLoopFilterHelpsCoarseOnes) {
    // The scene picture at 640 x 480 against its source: each coarser quantiser loses detail and
    // takes fewer bytes, the bounds are about half a decibel under what the coder gives, and the
    // decoder's loop filter, left on in the stream, brings coarse pictures closer to the source.
    const Planes picture = makePicture(Content::scene, 640, 480);
    struct Case {
        int qp;
        double minDb;
    };
    double lastDb = 100;
    std::size_t lastBytes = SIZE_MAX;
    for (const Case c : {Case{12, 48.9}, Case{22, 39.4}, Case{32, 30.9}, Case{42, 24.8}}) {
        SCOPED_TRACE(testing::Message() << "qp " << c.qp);
        HevcStillSettings settings;
        settings.qp = c.qp;
        const HevcStillStream stream = encodeHevcStill(picture.view(), settings);
        const auto decoded = decodeWithFfmpeg(stream);
        ASSERT_TRUE(decoded);
        const double db = lumaPsnr(decoded->plane[0], picture.plane[0]);
        std::size_t bytes = 0;
        for (const auto& unit : stream.units) bytes += unit.size();
        EXPECT_GE(db, c.minDb);
        EXPECT_LT(db, lastDb);
        EXPECT_LT(bytes, lastBytes);
        lastDb = db;
        lastBytes = bytes;
        if (c.qp >= 32) {
            settings.deblocking = false;
            const auto unfiltered = decodeWithFfmpeg(encodeHevcStill(picture.view(), settings));
            ASSERT_TRUE(unfiltered);
            EXPECT_GT(db, lumaPsnr(unfiltered->plane[0], picture.plane[0]));
        }
    }
}

TEST(HevcStillEncoderTest, TheStreamCarriesTheRangeAndColourDescription) {
    const Planes picture = makePicture(Content::scene, 64, 64);
    struct Case {
        bool fullRange, description;
        int primaries, transfer, matrix;
    };
    for (const Case c : {Case{true, true, 1, 13, 6}, Case{false, true, 9, 16, 9}, Case{true, false, 2, 2, 2}}) {
        SCOPED_TRACE(testing::Message() << c.fullRange << " " << c.primaries);
        HevcStillSettings settings;
        settings.fullRange = c.fullRange;
        settings.colourDescription = c.description;
        settings.colourPrimaries = c.primaries;
        settings.transferCharacteristics = c.transfer;
        settings.matrixCoefficients = c.matrix;
        const auto decoded = decodeWithFfmpeg(encodeHevcStill(picture.view(), settings));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->fullRange, c.fullRange);
        EXPECT_EQ(decoded->primaries, c.primaries);
        EXPECT_EQ(decoded->transfer, c.transfer);
        EXPECT_EQ(decoded->matrix, c.matrix);
    }
}

TEST(HevcStillEncoderTest, TheStreamNamesTheLowestLevelThatHoldsThePicture) {
    // A level bounds the samples of a picture and its longer side (the square root of eight
    // times those samples): a 640 x 32 strip fits level 1's samples but not its sides.
    struct Case {
        int width, height, level;
    };
    for (const Case c : {Case{32, 32, 30}, Case{192, 192, 30}, Case{640, 32, 60}, Case{352, 320, 60},
                         Case{640, 352, 63}, Case{640, 640, 90}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto decoded =
            decodeWithFfmpeg(encodeHevcStill(makePicture(Content::flat, c.width, c.height).view(), {}));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->level, c.level);
    }
}

TEST(HevcStillEncoderTest, PicturesItCannotCodeGiveNoUnits) {
    const Planes picture = makePicture(Content::scene, 64, 64);
    const auto units = [](HevcStillPicture p) { return encodeHevcStill(p, HevcStillSettings{}).units.size(); };
    HevcStillPicture p = picture.view();
    EXPECT_EQ(units(p), 4u);
    p.width = 48;  // not whole coding units
    EXPECT_EQ(units(p), 0u);
    p = picture.view();
    p.height = 0;
    EXPECT_EQ(units(p), 0u);
    p = picture.view();
    p.planes[2] = nullptr;
    EXPECT_EQ(units(p), 0u);
    p = picture.view();
    p.strides[1] = 16;  // shorter than a chroma row
    EXPECT_EQ(units(p), 0u);
}

}  // namespace
}  // namespace vardel
