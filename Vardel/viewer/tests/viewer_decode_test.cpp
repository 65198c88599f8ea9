#include "Vardel/viewer/prefetch_plan.h"
#include "Vardel/viewer/viewer_decode.h"

#include "viewer_test_files.h"

#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace viewer_test;

TEST(DecodeBucket, RoundsTheViewportsLongestPixelSideUpToSteps) {
    struct Case {
        QSizeF viewport;
        double zoom;
        int expected;
    };
    const Case cases[] = {
        {{1200, 800}, 1.0, 2560},  {{1200, 800}, 2.0, 4864}, {{1200, 800}, 8.0, 16384},
        {{1200, 800}, 0.5, 2560},  {{0, 0}, 4.0, 3072},      {{1, 1}, 1.0, 256},
        {{128, 64}, 1.0, 256},     {{128.5, 10}, 1.0, 512},   {{1300, 800}, 1.0, 2816},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeBucket(c.viewport, 2.0, c.zoom, 2880), c.expected)
            << c.viewport.width() << "x" << c.viewport.height() << " zoom " << c.zoom;
}

TEST(BoundedDecodeSize, NeverDecodesMoreThanTheLimitAndFallsBackForFullResolution) {
    struct Case {
        int width, height;
        std::optional<int> request;
        int fallback;
        int expected;
    };
    const Case cases[] = {
        {4000, 3000, 3072, 3072, 3072},            // the bucket
        {4000, 3000, std::nullopt, 3072, 4000},    // full resolution of a camera picture
        {1000, 800, 3072, 3072, 1000},             // never enlarged
        {30000, 30000, std::nullopt, 3072, 3072},  // a bomb falls back to the screen's size
        {30000, 30000, 16384, 3072, 8192},         // and a huge bucket is bounded too
        {20000, 1000, std::nullopt, 2560, 20000},  // long but within the limit
    };
    for (const Case& c : cases) {
        const int side = boundedDecodeSize(c.width, c.height, c.request, c.fallback);
        EXPECT_EQ(side, c.expected) << c.width << "x" << c.height;
        const double f = static_cast<double>(side) / std::max(c.width, c.height);
        EXPECT_LE(c.width * f * c.height * f, static_cast<double>(kMaxDecodedPixels) + 1);
    }
}

TEST(PrefetchPlan, FollowsTheSteppingDirectionAndWraps) {
    const std::vector<QUuid> order{QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(),
                                   QUuid::createUuid(), QUuid::createUuid()};
    enum { A, B, C, D, E };
    PrefetchPlanner planner;
    EXPECT_EQ(planner.neighbourIDs(order, B), (std::vector<QUuid>{order[C], order[A]}));
    EXPECT_EQ(planner.neighbourIDs(order, C), (std::vector<QUuid>{order[D], order[B]}));
    EXPECT_EQ(planner.neighbourIDs(order, D), (std::vector<QUuid>{order[E], order[C]}));
    EXPECT_EQ(planner.neighbourIDs(order, C), (std::vector<QUuid>{order[B], order[D]}));
    EXPECT_FALSE(planner.isSteppingForward());
    EXPECT_EQ(planner.neighbourIDs(order, D), (std::vector<QUuid>{order[E], order[C]}));
    EXPECT_EQ(planner.neighbourIDs(order, E), (std::vector<QUuid>{order[A], order[D]}));
    // A jump keeps the direction.
    EXPECT_EQ(planner.neighbourIDs(order, B), (std::vector<QUuid>{order[C], order[A]}));

    PrefetchPlanner two;
    const std::vector<QUuid> pair{order[A], order[B]};
    EXPECT_EQ(two.neighbourIDs(pair, 0), (std::vector<QUuid>{order[B]}));
    EXPECT_EQ(two.neighbourIDs(pair, 1), (std::vector<QUuid>{order[A]}));
    EXPECT_TRUE(two.isSteppingForward());
    PrefetchPlanner one;
    EXPECT_TRUE(one.neighbourIDs({order[A]}, 0).empty());
}

TEST(PrefetchPlan, EstimatesTheDecodedSizeAtTheBucketNeverEnlarged) {
    EXPECT_FALSE(exceedsCacheEntryLimit(20000, 20000, 2560));  // 25 MiB at the bucket
    EXPECT_FALSE(exceedsCacheEntryLimit(1000, 1000, 6144));    // stays 1000 × 1000
    EXPECT_TRUE(exceedsCacheEntryLimit(8000, 8000, 6144));     // 144 MiB
    EXPECT_FALSE(exceedsCacheEntryLimit(0, 0, 16384));         // no stored size: not checked
}

class ViewerDecodeFiles : public ::testing::Test {
protected:
    fs::path root() const { return fs::path(dir.path().toStdString()); }
    static std::optional<QImage> decode(const fs::path& file, std::optional<int> size, const std::string& key = "k") {
        auto future = decodeViewerImage(ViewerDecodeRequest{file, key, size, 1024, std::nullopt},
                                        std::make_shared<std::atomic<bool>>(false), &viewerDecodePool());
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future.result();
    }
    QTemporaryDir dir;
};

TEST_F(ViewerDecodeFiles, DecodesRealFilesAtTheBucketWithTheirOrientation) {
    writePng(root() / "wide.png", 600, 300);
    writeJpeg(root() / "rotated.jpg", 600, 300, 6);
    writeAnimation(root() / "one.gif", 40, {{10, 200, 10}});
    writeAnimation(root() / "moving.webp", 40, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});

    const auto png = decode(root() / "wide.png", 256);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->size(), QSize(256, 128));
    EXPECT_EQ(png->format(), QImage::Format_RGB32);  // opaque
    const auto full = decode(root() / "wide.png", std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), QSize(600, 300));

    // Orientation 6 turns the picture upright: taller than wide, the dark band at the top.
    const auto jpeg = decode(root() / "rotated.jpg", 1024);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->size(), QSize(300, 600));
    EXPECT_LT(qGray(jpeg->pixel(150, 20)), 60);
    EXPECT_GT(qGray(jpeg->pixel(150, 580)), 60);

    const auto gif = decode(root() / "one.gif", 256);
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->size(), QSize(40, 40));
    EXPECT_FALSE(isAnimatedImage(root() / "one.gif"));
    EXPECT_TRUE(isAnimatedImage(root() / "moving.webp"));
    const auto webp = decode(root() / "moving.webp", 256);
    ASSERT_TRUE(webp);
    EXPECT_EQ(webp->size(), QSize(40, 40));  // the first frame

    EXPECT_TRUE(hasAnimatedImageExtension("a/B.GIF"));
    EXPECT_TRUE(hasAnimatedImageExtension("x.webp"));
    EXPECT_FALSE(hasAnimatedImageExtension("x.png"));
}

TEST_F(ViewerDecodeFiles, PicturesArePaintReadyAndMatchTheFilesPixels) {
    // A translucent colour picture, an opaque one and a grey one with alpha, decoded whole: every
    // pixel is what Qt reads from the same file, premultiplied the way its painter wants it.
    provenix::startVips();
    const vips::VImage colour = testPicture(96, 64);
    const vips::VImage ramp = (vips::VImage::xyz(96, 64)[0] * (255.0 / 95)).cast(VIPS_FORMAT_UCHAR);
    colour.bandjoin(ramp).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave((root() / "translucent.png").c_str());
    colour.pngsave((root() / "opaque.png").c_str());
    colour.extract_band(1)
        .bandjoin(ramp)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))
        .pngsave((root() / "grey.png").c_str());
    const std::pair<const char*, QImage::Format> cases[] = {
        {"translucent.png", QImage::Format_ARGB32_Premultiplied},
        {"opaque.png", QImage::Format_RGB32},
        {"grey.png", QImage::Format_ARGB32_Premultiplied},
    };
    for (const auto& [name, format] : cases) {
        SCOPED_TRACE(name);
        const auto picture = decode(root() / name, std::nullopt, name);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->format(), format);
        const QImage expected =
            QImage(QString::fromStdString((root() / name).string())).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(picture->size(), expected.size());
        int worst = 0;
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x) {
                const QRgb a = picture->pixel(x, y);
                const QRgb b = expected.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        EXPECT_LE(worst, 1);
    }
}

TEST_F(ViewerDecodeFiles, BrokenAndMissingFilesGiveNoPicture) {
    writeTruncatedPng(root() / "cut.png", 300, 200);
    fs::create_directories(root());
    std::ofstream(root() / "text.jpg") << "not a picture";
    EXPECT_FALSE(decode(root() / "cut.png", 256));
    EXPECT_FALSE(decode(root() / "text.jpg", 256));
    EXPECT_FALSE(decode(root() / "gone.png", 256));
    EXPECT_FALSE(isAnimatedImage(root() / "gone.webp"));
}

TEST_F(ViewerDecodeFiles, AHugeHeaderIsNeverDecodedWhole) {
    writeHugeJpegHeader(root() / "bomb.jpg", 30000, 30000);
    // The header is read and believed; full resolution is decoded at the fallback size (1024
    // here) instead of allocating 3.6 GB.
    const auto size = imagePixelSize(root() / "bomb.jpg");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 30000);
    const auto bounded = decode(root() / "bomb.jpg", std::nullopt);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), QSize(1024, 1024));
}

TEST_F(ViewerDecodeFiles, TheCacheKeyFollowsTheFileOnDisk) {
    const fs::path file = root() / "changing.png";
    writePng(file, 300, 200, {10, 10, 200});
    const auto first = decodeCacheKey(file, "h:abc", 512);
    EXPECT_EQ(first.path, file.string());
    EXPECT_EQ(first.maxPixelSize, 512);
    EXPECT_EQ(first.contentKey.rfind("h:abc|", 0), 0u);
    EXPECT_EQ(decodeCacheKey(file, "h:abc", std::nullopt).maxPixelSize, 0);

    ASSERT_TRUE(decode(file, 512, "h:abc"));
    EXPECT_TRUE(DecodedImageCache::shared().contains(first));
    // Rewritten with another size and date: a new key, so the old picture is not found.
    writePng(file, 320, 200, {200, 10, 10});
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    const auto second = decodeCacheKey(file, "h:abc", 512);
    EXPECT_NE(first, second);
    const auto redecoded = decode(file, 512, "h:abc");
    ASSERT_TRUE(redecoded);
    EXPECT_EQ(redecoded->width(), 320);
    EXPECT_GT(qRed(redecoded->pixel(300, 100)), qBlue(redecoded->pixel(300, 100)) + 50);  // the new red one
}

TEST_F(ViewerDecodeFiles, ACancelledDecodeCachesNothing) {
    const fs::path file = root() / "cancelled.png";
    writePng(file, 400, 300);
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    auto future = decodeViewerImage(ViewerDecodeRequest{file, "c", 256, 256, std::nullopt}, cancelled,
                                    &viewerDecodePool());
    ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    EXPECT_FALSE(future.result());
    EXPECT_FALSE(DecodedImageCache::shared().contains(decodeCacheKey(file, "c", 256)));
}

}  // namespace
}  // namespace vardel
