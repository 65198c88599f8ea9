#include "Vardel/components/video_playback.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/file_fingerprint.h"
#include "Vardel/viewer/views/full_size_media_view_model.h"
#include "Vardel/support/thread_handover.h"

#include "Vardel/components/tests/media_files.h"
#include "Vardel/viewer/views/tests/viewer_fixture.h"

#include <QPromise>

#include <gtest/gtest.h>

#include <optional>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace viewer_test;
using Failure = FullSizeMediaViewModel::OpenFailure;

TEST(FileFingerprintTest, DatesThenSizesThenKnownHashesDecide) {
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    struct Case {
        FileFingerprint a, b;
        bool differs;
    };
    const Case cases[] = {
        {{"abc", t, 10}, {std::nullopt, t, 10}, false},
        {{"abc", t, 10}, {"abd", t, 10}, true},
        {{"abc", t, 10}, {"abc", std::nullopt, 10}, true},
        {{std::nullopt, std::nullopt, 10}, {std::nullopt, std::nullopt, 10}, false},
        {{"abc", t, 100}, {"abc", t, 101}, true},
        {{"abc", t, 10}, {"abc", t.addSecs(1), 10}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.differs(c.b), c.differs);
        EXPECT_EQ(c.b.differs(c.a), c.differs);
    }
}

using ViewerModel = ViewerFixture;

TEST_F(ViewerModel, ShowsAStillAtTheViewportsBucketAndReDecodesOnlyToGrow) {
    auto wide = picture("wide.png", 3000, 2000);
    auto& model = makeModel({600, 400});
    open(wide);
    ASSERT_TRUE(settled(model));
    EXPECT_FALSE(model.openFailure());
    EXPECT_EQ(model.requestedBucket(), 1280);  // 600 points at scale 2, rounded up
    EXPECT_EQ(model.displayedImage().size(), QSize(1280, 853));
    EXPECT_EQ(model.contentOpacity(), 1.0);
    EXPECT_EQ(model.resolvedURL(), folder() / "wide.png");

    // A larger window plans a re-decode; shrinking back before it ran drops it.
    model.setViewportSize({700, 400});
    model.viewportDidChange();
    EXPECT_TRUE(model.hasPendingViewportDecode());
    model.setViewportSize({600, 400});
    model.viewportDidChange();
    EXPECT_FALSE(model.hasPendingViewportDecode());
    // Within the same bucket nothing is planned.
    model.setViewportSize({620, 400});
    model.viewportDidChange();
    EXPECT_FALSE(model.hasPendingViewportDecode());

    // Zooming in decodes more pixels once the debounce has passed.
    const int before = model.decodeID();
    window->setViewerZoom(2.0);
    drain();
    EXPECT_TRUE(model.hasPendingViewportDecode());
    ASSERT_TRUE(pumpUntil([&] { return model.decodeID() > before && model.displayedImage().width() == 2560; }));
    EXPECT_EQ(model.requestedBucket(), 2560);
    // Zooming out never decodes fewer.
    window->setViewerZoom(0.5);
    drain();
    EXPECT_FALSE(model.hasPendingViewportDecode());
}

TEST_F(ViewerModel, OnlyAChangeOfTheFileReloadsTheOpenRecord) {
    auto photo = picture("photo.png", 800, 600);
    auto& model = makeModel();
    open(photo);
    ASSERT_TRUE(settled(model));
    const int loaded = model.decodeID();
    // A second attach with the same selection changes nothing.
    model.attach(false);
    drain();
    EXPECT_EQ(model.decodeID(), loaded);

    photo->setRating(4);
    view().save();
    drain();
    EXPECT_EQ(model.decodeID(), loaded);

    // The file was re-saved: a new date reloads it, the shown picture fading out under it. What the
    // fade starts from is read as it starts: the old picture goes 300 ms later, which a slow build's
    // event loop may pass in one turn.
    std::optional<bool> fadedFromThePicture;
    const auto fading = QObject::connect(&model, &FullSizeMediaViewModel::crossfadeStarted, &model, [&] {
        if (model.displayedImage().size() == QSize(600, 800)) fadedFromThePicture = !model.previousImage().isNull();
    });
    writePng(folder() / "photo.png", 600, 800);
    photo->setFileDate(photo->fileDate()->addSecs(60));
    view().save();
    ASSERT_TRUE(pumpUntil([&] { return model.decodeID() > loaded && model.hasDisplayedImage(); }));
    EXPECT_EQ(model.displayedImage().size(), QSize(600, 800));
    EXPECT_EQ(fadedFromThePicture, std::optional<bool>(true));
    QObject::disconnect(fading);

    // A new folder for the project reloads even with nothing else changed.
    const int reloaded = model.decodeID();
    model.attach(true);
    ASSERT_TRUE(pumpUntil([&] { return model.decodeID() > reloaded && model.hasDisplayedImage(); }));
}

// An open video (playing, or one that cannot be opened) leaves the model quiet while the window is
// idle, and another look at the same record (an attach, an edit that does not touch the file)
// neither reloads it nor tells a change.
TEST_F(ViewerModel, AnOpenVideoLeftAloneTellsNoChange) {
    if (!component_test::makeClip(folder() / "clip.mp4", 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    component_test::writeText(folder() / "broken.mp4", "not a movie");
    const auto idle = [] {
        for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    };
    struct Case {
        std::string file;
        bool plays;
    };
    for (const Case& c : {Case{"clip.mp4", true}, Case{"broken.mp4", false}}) {
        SCOPED_TRACE(c.file);
        auto video = record(c.file, "video", 96, 64);
        auto& model = makeModel();
        open(video);
        ASSERT_TRUE(settled(model));
        ASSERT_EQ(model.player() != nullptr, c.plays);
        if (!c.plays) {
            ASSERT_TRUE(pumpUntil([&] { return model.openFailure() == Failure::undecodable; }));
        }
        idle();
        MediaPlayer* const player = model.player();
        int changes = 0;
        QObject counting;  // ends the count before the model's teardown
        QObject::connect(&model, &FullSizeMediaViewModel::changed, &counting, [&] { ++changes; });
        idle();
        EXPECT_EQ(changes, 0) << "idle";
        model.attach(false);
        video->setRating(3);
        view().save();
        idle();
        EXPECT_EQ(changes, 0) << "the same record again";
        EXPECT_EQ(model.player(), player);
        open(nullptr);
        idle();
        models.clear();
    }
}

TEST_F(ViewerModel, OriginalSizeDecodesTheWholePictureAndBackToFitTheBucket) {
    auto wide = picture("wide.png", 3000, 2000);
    auto& model = makeModel({300, 200});
    open(wide);
    ASSERT_TRUE(settled(model));
    EXPECT_EQ(model.displayedImage().width(), 768);
    window->setMediaScalingMode(MediaScalingMode::originalSize);
    ASSERT_TRUE(pumpUntil([&] { return model.displayedImage().width() == 3000; }));
    EXPECT_EQ(model.requestedBucket(), 0);
    EXPECT_EQ(model.requestedMode(), MediaScalingMode::originalSize);
    window->setMediaScalingMode(MediaScalingMode::fit);
    ASSERT_TRUE(pumpUntil([&] { return model.displayedImage().width() == 768; }));
}

TEST_F(ViewerModel, TheNewestRequestWinsEvenWhenAnOlderDecodeFinishesLast) {
    auto first = picture("first.png");
    auto second = picture("second.png", 300, 600);
    auto& model = makeModel();
    // The first file's real decode is held back until the test lets it go.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    const fs::path held = folder() / "first.png";
    model.setDecoder([gate, held](ViewerDecodeRequest request, CancelFlag cancelled) {
        if (request.file != held) return decodeViewerImage(std::move(request), cancelled, &viewerDecodePool());
        // Not cancelled on purpose: a decode that finishes late must still be dropped.
        return gate->future().then(&viewerDecodePool(), [request] {
            return decodeViewerImage(request, std::make_shared<std::atomic<bool>>(false), &viewerDecodePool());
        }).unwrap();
    });
    open(first);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == first; }));
    open(second);
    ASSERT_TRUE(pumpUntil([&] { return model.hasDisplayedImage(); }));
    EXPECT_EQ(model.displayedImage().size(), QSize(300, 600));  // never enlarged
    gate->finish();
    test::WindowFixture::drain();
    viewerDecodePool().waitForDone();
    test::WindowFixture::drain();
    EXPECT_EQ(model.selectedMedia(), second);
    EXPECT_EQ(model.displayedImage().size(), QSize(300, 600));  // never enlarged
}

// A picture that takes long to decode (or never does) does not leave the previous one on screen
// under the new selection: the outgoing picture goes once it has waited a moment for a crossfade.
TEST_F(ViewerModel, ThePreviousPictureLeavesWhenTheNextOneIsSlow) {
    auto first = picture("first.png");
    auto slow = picture("slow.png", 300, 600);
    auto& model = makeModel();
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    const fs::path held = folder() / "slow.png";
    model.setDecoder([gate, held](ViewerDecodeRequest request, CancelFlag cancelled) {
        if (request.file != held) return decodeViewerImage(std::move(request), cancelled, &viewerDecodePool());
        return gate->future().then(&viewerDecodePool(), [request, cancelled] {
            return decodeViewerImage(request, cancelled, &viewerDecodePool());
        }).unwrap();
    });
    open(first);
    ASSERT_TRUE(settled(model));
    ASSERT_TRUE(model.hasDisplayedImage());
    open(slow);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == slow; }));
    EXPECT_FALSE(model.hasDisplayedImage());
    ASSERT_TRUE(pumpUntil([&] { return model.previousImage().isNull(); }));
    EXPECT_EQ(model.previousImageOpacity(), 0);
    EXPECT_FALSE(model.hasDisplayedImage());
    gate->finish();
    ASSERT_TRUE(pumpUntil([&] { return model.hasDisplayedImage(); }));
    EXPECT_EQ(model.displayedImage().size(), QSize(300, 600));
}

TEST_F(ViewerModel, FailuresTellMissingFromUndecodable) {
    writeTruncatedPng(folder() / "cut.png", 300, 200);
    auto cut = record("cut.png");
    auto gone = picture("gone.png");
    writeHugeJpegHeader(folder() / "bomb.jpg", 30000, 30000);
    auto bomb = record("bomb.jpg", "image", 30000, 30000);
    auto& model = makeModel();

    open(cut);
    ASSERT_TRUE(settled(model));
    EXPECT_EQ(model.openFailure(), Failure::undecodable);
    EXPECT_FALSE(model.hasDisplayedImage());

    fs::remove(folder() / "gone.png");
    open(gone);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == gone && model.openFailure() == Failure::missing; }));

    // Original size of a 30000 × 30000 header is decoded at the screen's size instead.
    window->setMediaScalingMode(MediaScalingMode::originalSize);
    open(bomb);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == bomb && (model.hasDisplayedImage() || model.openFailure()); }));
    EXPECT_EQ(model.requestedBucket(), 0);
    EXPECT_LE(std::max(model.displayedImage().width(), model.displayedImage().height()), 1280);

    // Show in the file manager: a file that exists is selected, a missing one's folder opened.
    model.revealInFileManager();
    ASSERT_TRUE(pumpUntil([&] { return revealed.size() == 1; }));
    EXPECT_EQ(revealed[0], std::make_pair(folder() / "bomb.jpg", true));
    open(gone);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == gone && model.openFailure() == Failure::missing; }));
    model.revealInFileManager();
    ASSERT_TRUE(pumpUntil([&] { return revealed.size() == 2; }));
    EXPECT_EQ(revealed[1], std::make_pair(folder(), false));

    // Without a project folder the failure is known at once; rescan retries once it is back.
    window->setMediaScalingMode(MediaScalingMode::fit);
    writePng(folder() / "gone.png", 200, 100);
    folderAvailable = false;
    model.retryAfterRescan();
    EXPECT_EQ(model.openFailure(), Failure::missing);
    EXPECT_FALSE(model.resolvedURL());
    folderAvailable = true;
    model.retryAfterRescan();
    ASSERT_TRUE(pumpUntil([&] { return model.hasDisplayedImage(); }));
    EXPECT_FALSE(model.openFailure());
}

TEST_F(ViewerModel, OnlyAnAnimationWithSeveralFramesPlays) {
    writeAnimation(folder() / "one.gif", 40, {{0, 200, 0}});
    writeAnimation(folder() / "moving.webp", 40, {{255, 0, 0}, {0, 255, 0}});
    auto still = record("one.gif");
    auto moving = record("moving.webp");
    auto& model = makeModel();
    open(still);
    ASSERT_TRUE(settled(model));
    EXPECT_FALSE(model.animatedURL());
    open(moving);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == moving && model.hasDisplayedImage(); }));
    EXPECT_EQ(model.animatedURL(), folder() / "moving.webp");
}

TEST_F(ViewerModel, PrefetchesBothNeighboursIntoTheCacheAtTheBucket) {
    auto a = picture("a.png", 1600, 1200);
    auto b = picture("b.png", 1600, 1200);
    auto c = picture("c.png", 1600, 1200);
    auto clip = record("clip.mp4", "video");
    showInOrder();
    auto& model = makeModel();
    open(b);
    ASSERT_TRUE(settled(model));
    const auto& jobs = model.prefetchJobs();
    ASSERT_EQ(jobs.size(), 2u);
    const int bucket = model.requestedBucket();
    EXPECT_TRUE(jobs.count({(folder() / "c.png").string(), bucket}));
    EXPECT_TRUE(jobs.count({(folder() / "a.png").string(), bucket}));
    for (const auto& [key, job] : jobs) ASSERT_TRUE(pumpUntil([&] { return job->isFinished(); }));
    EXPECT_TRUE(DecodedImageCache::shared().contains(decodeCacheKey(folder() / "c.png", c->thumbnailContentKey(), bucket)));
    EXPECT_TRUE(DecodedImageCache::shared().contains(decodeCacheKey(folder() / "a.png", a->thumbnailContentKey(), bucket)));

    // Stepping onto the finished neighbour claims it and shows its cached picture.
    open(c);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == c && model.hasDisplayedImage(); }));
    EXPECT_TRUE(model.prefetchPlanner().isSteppingForward());
    // The next neighbour forward is the video, which is skipped; behind is b.
    EXPECT_EQ(model.prefetchJobs().size(), 1u);
    EXPECT_TRUE(model.prefetchJobs().count({(folder() / "b.png").string(), bucket}));

    // Zoomed in nothing is planned; a video cancels every job.
    window->setViewerZoom(1.5);
    open(a);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == a && model.hasDisplayedImage(); }));
    EXPECT_TRUE(model.prefetchJobs().empty());
    window->setViewerZoom(1.0);
    open(clip);
    ASSERT_TRUE(pumpUntil([&] { return model.selectedMedia() == clip; }));
    EXPECT_TRUE(model.prefetchJobs().empty());
}

TEST_F(ViewerModel, ADecodeClaimsAStartedPrefetchAndCancelsOneNotStarted) {
    auto a = picture("a.png");
    auto b = picture("b.png");
    auto c = picture("c.png");
    showInOrder();
    auto& model = makeModel();
    // The prefetches wait, each before its real prefetch, until the test releases them.
    struct Held {
        std::mutex lock;
        std::vector<std::shared_ptr<QPromise<void>>> gates;
        std::atomic<int> calls{0};
        void releaseAll() {
            std::lock_guard guard(lock);
            // Each gate's continuation is made here and started on the pool under Qt's lock.
            for (auto& gate : gates) handingOver([&] { gate->finish(); });
            gates.clear();
        }
    };
    auto held = std::make_shared<Held>();
    model.setPrefetcher([held](ViewerDecodeRequest request, CancelFlag cancelled) {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        QFuture<void> opened = gate->future();
        {
            std::lock_guard guard(held->lock);
            held->gates.push_back(gate);
        }
        ++held->calls;
        QThreadPool* pool = &viewerPrefetchPool();
        handOver(pool);
        return handingOver([&] {
                   return opened.then(pool, takingOver(pool, [request, cancelled, pool] {
                       return prefetchViewerImage(request, cancelled, pool);
                   }));
               }).unwrap();
    });
    auto* calls = &held->calls;
    open(b);
    ASSERT_TRUE(settled(model));
    ASSERT_EQ(model.prefetchJobs().size(), 2u);
    const int bucket = model.requestedBucket();
    ASSERT_TRUE(pumpUntil([&] { return calls->load() == 1; }));  // c started, a waits behind it
    const std::string cPath = (folder() / "c.png").string();
    const std::string aPath = (folder() / "a.png").string();

    // A job that has not started is not taken over: cancelled, and every other job with it.
    EXPECT_FALSE(model.claimPrefetch(folder() / "a.png", bucket));
    EXPECT_TRUE(model.prefetchJobs().empty());

    model.schedulePrefetch();
    ASSERT_EQ(model.prefetchJobs().size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return calls->load() == 2; }));
    const auto waiting = model.prefetchJobs().at({aPath, bucket});
    // Full resolution never matches a prefetch.
    EXPECT_FALSE(model.claimPrefetch(folder() / "c.png", std::nullopt));
    model.schedulePrefetch();
    ASSERT_TRUE(pumpUntil([&] { return calls->load() == 3; }));
    const auto stillWaiting = model.prefetchJobs().at({aPath, bucket});

    const auto claimed = model.claimPrefetch(folder() / "c.png", bucket);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(model.prefetchJobs().size(), 1u);
    EXPECT_TRUE(model.prefetchJobs().count({cPath, bucket}));
    EXPECT_TRUE(stillWaiting->cancelled->load());
    held->releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return claimed->isFinished(); }));
    EXPECT_TRUE(DecodedImageCache::shared().contains(decodeCacheKey(folder() / "c.png", c->thumbnailContentKey(), bucket)));
    viewerPrefetchPool().waitForDone();
    test::WindowFixture::drain();
    held->releaseAll();
    EXPECT_EQ(calls->load(), 3);  // the cancelled jobs behind never decoded
    EXPECT_TRUE(waiting->cancelled->load());
}

}  // namespace
}  // namespace vardel
