/*
 * Checks that reducing a JPEG in bands on several threads gives the same bytes as streaming it
 * through one resampler, and that pictures outside its reach yield no result. The reference comes
 * from libvips' loader at the same decoding scale, and both paths get their output memory through
 * a callback that records the size and the number of requests. Damaged files must match the
 * streamed result as well, while a refused header or a cancelled run gives none. The remaining
 * tests cover how the height is divided among decoders and how many threads an awaited decode
 * gets.
 */
#include "Vardel/imaging/parallel_jpeg_reduction.h"

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vardel {
namespace {

// A photo-like picture with fine noise, so that a row decoded or weighed wrongly changes bytes.
vips::VImage content(int width, int height) {
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 25)->set("seed", 5));
    // The same noise goes into all three bands, which makes it mainly a change of brightness. It
    // therefore keeps its fine detail even where the file stores colour at half resolution.
    return ((xy.extract_band(0) * 0.05).sin() * 60 + 100 + noise)
        .bandjoin(xy.extract_band(1) * (200.0 / height) + noise)
        .bandjoin((xy.extract_band(0) + xy.extract_band(1)) * 0.05 + noise)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

struct Bitmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
    int allocations = 0;
    std::function<std::uint8_t*(int, int)> memory() {
        // The callback keeps a pointer to this bitmap, so the bitmap must stay in place until the
        // reduction is done. If no memory is requested, the sizes and the count stay zero.
        return [this](int w, int h) {
            ++allocations;
            width = w;
            height = h;
            // Four bytes a pixel and no padding between rows. The fill of 7 makes a pixel that one
            // path leaves unwritten differ from the other path's real one.
            bytes.assign(4 * static_cast<std::size_t>(w) * h, 7);
            return bytes.data();
        };
    }
};

// Both paths are given this order, so their bitmaps can be compared byte for byte.
constexpr FourByteOrder kWords{2, 1, 0, 3};

// The picture as the streaming path makes it: libvips' loader at the same DCT scale, one
// resampler fed every row.
Bitmap streamed(const std::string& file, int width, int height, int maxPixelSize) {
    // Sequential access means the rows are decoded from top to bottom as the resampler asks for
    // them, so the file has to stay in place until the reduction below has run.
    const vips::VImage loaded = vips::VImage::new_from_file(
        file.c_str(), vips::VImage::option()
                          ->set("access", VIPS_ACCESS_SEQUENTIAL)
                          ->set("shrink", jpegShrink(width, height, maxPixelSize)));
    Bitmap out;
    // The width and height are those of the full picture, not of the loaded one, which may already
    // be shrunk.
    EXPECT_TRUE(reducedHereInFourBytes(loaded, width, height, maxPixelSize, kWords, out.memory()).has_value());
    return out;
}

TEST(ParallelJpegReduction, EveryBandingGivesTheStreamedBytes) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    // Odd sizes, so that neither the rows of MCUs nor the bands come out even.
    const vips::VImage picture = content(1203, 905);
    const std::string full = dir.filePath("full-chroma.jpg").toStdString();
    const std::string half = dir.filePath("half-chroma.jpg").toStdString();
    picture.jpegsave(full.c_str(), vips::VImage::option()->set("Q", 92));
    picture.jpegsave(half.c_str(),
                     vips::VImage::option()->set("Q", 85)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
    struct Case {
        // A reference to one of the two path strings above, which outlive the cases.
        const std::string& file;
        int maxPixelSize;  // 1000: decoded whole; 560: decoded at half scale first
        int threads;
    };
    // At 1000 the resampler reduces 1203 columns by about 1.2. At 560 the ratio is about 2.15, so
    // decoding at half scale gives 602 columns and leaves a factor of about 1.08 to the resampler.
    const Case cases[] = {{full, 1000, 1}, {full, 1000, 3}, {full, 1000, 7}, {full, 560, 4},
                          {half, 1000, 2}, {half, 1000, 7}, {half, 560, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.maxPixelSize) + " on " + std::to_string(c.threads));
        const Bitmap want = streamed(c.file, 1203, 905, c.maxPixelSize);
        Bitmap got;
        const auto size = reducedJpegInParallel(c.file, 1203, 905, c.maxPixelSize,
                                                jpegShrink(1203, 905, c.maxPixelSize), kWords, got.memory(), c.threads);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, std::make_pair(want.width, want.height));
        EXPECT_EQ(got.width, c.maxPixelSize);
        // Compared as a plain truth value, so that a failure does not print megabytes of pixels.
        EXPECT_TRUE(got.bytes == want.bytes);
    }
}

TEST(ParallelJpegReduction, LeavesOtherPicturesToTheStreamingPath) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    const vips::VImage picture = content(640, 480);
    const std::string progressive = dir.filePath("progressive.jpg").toStdString();
    const std::string grey = dir.filePath("grey.jpg").toStdString();
    const std::string png = dir.filePath("picture.png").toStdString();
    const std::string plain = dir.filePath("plain.jpg").toStdString();
    picture.jpegsave(progressive.c_str(), vips::VImage::option()->set("interlace", true));
    picture.colourspace(VIPS_INTERPRETATION_B_W).jpegsave(grey.c_str());
    picture.pngsave(png.c_str());
    picture.jpegsave(plain.c_str());
    struct Case {
        std::string file;
        int maxPixelSize;
    };
    // For the same 640 by 480 picture, a limit of 640 leaves the size as it is and a limit of 100
    // asks for a factor of 6.4 at decoding scale 1. The last file does not exist.
    const Case cases[] = {
        {progressive, 500}, {grey, 500}, {png, 500}, {plain, 640} /* nothing to reduce */,
        {plain, 100} /* more than four times at scale 1 */, {dir.filePath("missing.jpg").toStdString(), 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.maxPixelSize));
        Bitmap got;
        EXPECT_FALSE(reducedJpegInParallel(c.file, 640, 480, c.maxPixelSize, 1, kWords, got.memory(), 4).has_value());
        // The refusal has to come before any output memory is requested, so that a caller can turn
        // to the streaming path with nothing to throw away.
        EXPECT_EQ(got.allocations, 0);
    }
}

TEST(ParallelJpegReduction, DamagedCancelledAndCutShortFiles) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    const std::string photo = dir.filePath("photo.jpg").toStdString();
    content(1200, 900).jpegsave(photo.c_str(), vips::VImage::option()->set("Q", 90));
    std::ifstream in(photo, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Cut short, bytes of the data changed, a marker in the middle of the data: decoded through as
    // libvips' loader decodes them (grey below a cut), every band alike, so the result is the
    // streamed one.
    struct Damage {
        const char* name;
        std::string bytes;
    };
    // Works on a copy, so each damage starts from the intact file. The last argument is how many
    // bytes give way: equal to the new length it overwrites in place, zero inserts and moves the
    // rest back.
    const auto changed = [&](std::size_t at, const std::string& with, std::size_t replacing) {
        std::string damaged = bytes;
        damaged.replace(at, replacing, with);
        return damaged;
    };
    const Damage damages[] = {{"cut.jpg", bytes.substr(0, bytes.size() / 2)},
                              {"changed.jpg", changed(bytes.size() / 3, "\x5a\xa5\x3c", 3)},
                              {"zeroed.jpg", changed(bytes.size() / 2, std::string(64, '\0'), 64)},
                              {"marker.jpg", changed(bytes.size() * 2 / 3, "\xff\xd3", 0)}};
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string path = dir.filePath(damage.name).toStdString();
        std::ofstream(path, std::ios::binary) << damage.bytes;
        // The reference is made from the same damaged file, so the streaming path has to get
        // through the damage too.
        const Bitmap want = streamed(path, 1200, 900, 1000);
        Bitmap got;
        ASSERT_TRUE(reducedJpegInParallel(path, 1200, 900, 1000, 1, kWords, got.memory(), 6).has_value());
        EXPECT_TRUE(got.bytes == want.bytes);
    }

    // A header that names a picture but frame data that libjpeg refuses: none, no hang.
    const std::string broken = dir.filePath("broken.jpg").toStdString();
    std::string damaged = bytes;
    // This marker opens the baseline frame header. The component count sits nine bytes on: two for
    // the marker, two for the length, one for the precision and two each for height and width.
    // Raised to 7, it no longer fits the segment's length, and libjpeg reports an error.
    const std::size_t frame = damaged.find("\xff\xc0");
    ASSERT_NE(frame, std::string::npos);
    damaged[frame + 9] = 7;  // seven components
    std::ofstream(broken, std::ios::binary) << damaged;
    Bitmap none;
    EXPECT_FALSE(reducedJpegInParallel(broken, 1200, 900, 1000, 1, kWords, none.memory(), 6).has_value());

    // Cancelled: none.
    const std::atomic<bool> cancelled{true};
    Bitmap dropped;
    EXPECT_FALSE(
        reducedJpegInParallel(photo, 1200, 900, 1000, 1, kWords, dropped.memory(), 6, &cancelled).has_value());

    // Through decodeImage: as many threads as asked or the streaming two, the same bitmap.
    const auto awaited = decodeImage(photo, 1000, false, nullptr, PixelLayout::premultipliedArgb32, 6);
    const auto streaming = decodeImage(photo, 1000, false, nullptr, PixelLayout::premultipliedArgb32, 2);
    ASSERT_TRUE(awaited.has_value());
    ASSERT_TRUE(streaming.has_value());
    EXPECT_EQ(awaited->width, 1000);
    EXPECT_TRUE(awaited->opaque);
    EXPECT_EQ(awaited->pixels, streaming->pixels);
}

TEST(ParallelJpegReduction, BandsShortenAsTheirDecodersReadFurther) {
    struct Case {
        int height, step, decoders;
        double skipShare;
        std::vector<int> bands;
    };
    // A decoder pays skipShare of the full cost for each row above its band, and the bands are
    // balanced so that all finish together. With 3000 rows, two decoders and 0.5, the first
    // decodes 2000 rows, and the second pays 1000 for skipping those and 1000 for its own. Inner
    // bounds fall on multiples of the step, here 125 times 16, and the last bound is the height
    // itself.
    const std::vector<Case> cases{
        {3000, 1, 1, 0.3, {0, 3000}},
        {3000, 1, 3, 0.0, {0, 1000, 2000, 3000}},         // skipping free: equal bands
        {3000, 16, 2, 0.5, {0, 2000, 3000}},              // 2/3 and 1/3, on rows of 16
        {3000, 1, 3, 1.0, {0, 3000}},                     // skipping costs as much as decoding
        {20, 16, 4, 0.3, {0, 16, 20}},                    // too short for four bands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.height << " rows, " << c.decoders << " decoders, " << c.skipShare);
        EXPECT_EQ(jpegDecodeBands(c.height, c.step, c.decoders, c.skipShare), c.bands);
    }
    // At a share of 0.3, equal finishing times make each band about 0.7 of the one before: some
    // 753 rows for the first of seven and 89 for the last. A step of 1 keeps rounding from hiding
    // the difference.
    const std::vector<int> seven = jpegDecodeBands(2304, 1, 7, 0.3);
    ASSERT_EQ(seven.size(), 8u);
    // Starts at 2 because it takes three bounds to compare two neighbouring bands.
    for (std::size_t k = 2; k < seven.size(); ++k) EXPECT_LT(seven[k] - seven[k - 1], seven[k - 1] - seven[k - 2]);
}

TEST(ParallelJpegReduction, AwaitedDecodesLeaveAProcessorToTheGuiThread) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    struct Case {
        int processors, threads;
    };
    // One processor is held back, but one thread remains even where there is a single processor: 1
    // gives 1, 2 gives 1 and 4 gives 3.
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{4, 3}}) {
        cpu_set_t few;
        CPU_ZERO(&few);
        // Picks from the processors this thread was already allowed to use, as the lowest numbers
        // may be closed to it in a container or under a restricted mask.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.processors; ++cpu)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &few);
                ++taken;
            }
        if (CPU_COUNT(&few) < c.processors) continue;  // a smaller machine
        ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
        // A wrong count does not end the test here, so the saved mask is still put back.
        EXPECT_EQ(awaitedDecodeThreads(), c.threads) << c.processors << " processors";
    }
    // Tests that run later on this thread would otherwise keep the reduced set of processors.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace vardel
