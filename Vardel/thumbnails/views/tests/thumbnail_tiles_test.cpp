#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/components/appearance.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/scanning/cancellation_token.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/thumbnail_content_key.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Vardel/components/tests/media_files.h"
#include "Vardel/components/tests/test_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>

#include <unistd.h>
#include <cerrno>

namespace vardel {
namespace {

namespace fs = std::filesystem;

constexpr int kWait = 60000;  // a generous bound for work to end; nothing here is timed

// The real source, counting the calls that reach the service or the disk.
class CountingSource final : public ThumbnailTileSource {
public:
    explicit CountingSource(ThumbnailService& service) : real_(service) {}
    bool isVerified(const QUuid& id, const std::string& key) override { return real_.isVerified(id, key); }
    fs::path thumbnailURL(const QUuid& id) override { return real_.thumbnailURL(id); }
    std::optional<QColor> cachedDominantColor(const QUuid& id, const std::string& key) override {
        return real_.cachedDominantColor(id, key);
    }
    bool thumbnailIsCurrent(const QUuid& id, const std::string& key) override {
        ++currencyChecks;
        return real_.thumbnailIsCurrent(id, key);
    }
    QFuture<std::optional<fs::path>> thumbnail(const QUuid& id, const fs::path& file, MediaKind kind,
                                               const std::string& key, std::shared_ptr<CancellationToken> asker) override {
        ++requests;
        auto made = real_.thumbnail(id, file, kind, key, std::move(asker));
        if (!afterThumbnail) return made;
        // Runs on the thread that made the thumbnail, before the tiles hear of it.
        return made.then([hook = afterThumbnail, id](std::optional<fs::path> url) {
            hook(id);
            return url;
        });
    }
    void discardThumbnail(const QUuid& id, const std::string& key) override {
        ++discards;
        real_.discardThumbnail(id, key);
    }
    int serviceCalls() const { return currencyChecks + requests + discards; }

    std::function<void(const QUuid&)> afterThumbnail;  // set before the first request

    std::atomic<int> currencyChecks{0};
    std::atomic<int> requests{0};
    std::atomic<int> discards{0};

private:
    ServiceThumbnailTileSource real_;
};

using component_test::Gate;

class ThumbnailTilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        fs::create_directories(project);
        service.setBeforeGeneration([this](const QUuid&) {
            ++generations;
            if (gate) gate->pass();
        });
    }
    void TearDown() override {
        if (gate) gate->open();
    }

    // A picture in the project folder and the record of it.
    TileRecord picture(const std::string& name, QColor color = QColor(200, 40, 40), QSize size = QSize(160, 120)) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const fs::path file = project / name;
        EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
        TileRecord r;
        r.id = QUuid::createUuid();
        r.relativePath = name;
        r.fileDate = QDateTime::fromSecsSinceEpoch(1700000000);
        r.fileSize = static_cast<std::int64_t>(fs::file_size(file));
        r.kind = MediaKind::image;
        r.makeKey();
        return r;
    }
    std::unique_ptr<ThumbnailTiles> makeTiles() {
        auto tiles = std::make_unique<ThumbnailTiles>(source, &cache);
        tiles->setProjectFolder(project);
        return tiles;
    }
    // Appears the record and waits until its picture is decoded and shown.
    void showUntilPicture(ThumbnailTiles& tiles, const TileRecord& r) {
        tiles.appear(r);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto c = tiles.content(r, palette);
                return c.kind == ThumbnailTiles::ContentKind::picture && c.picture;
            },
            kWait));
    }
    // Writes bytes over the stored thumbnail file of an id.
    void damageThumbnail(const QUuid& id, std::string_view bytes) {
        std::ofstream out(store.thumbnailURL(id), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    fs::path project = root / "Project";
    ThumbnailStore store{root / "Thumbnails"};
    MediaWorkLimiter limiter{2};
    ThumbnailService service{LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(), store};
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>(service);
    ThumbnailImageCache cache{ThumbnailImageCache::defaultCostLimit, ThumbnailImageCache::defaultCountLimit};
    QPalette palette = appPalette(Appearance::light);
    std::atomic<int> generations{0};
    std::unique_ptr<Gate> gate;
};

TEST_F(ThumbnailTilesTest, CacheKeyNamesTheIdInUpperCaseAndTheContentKey) {
    const QUuid id("{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}");
    EXPECT_EQ(thumbnailCacheKey(id, "h:abc"), "t2_6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B_h:abc");
}

TEST_F(ThumbnailTilesTest, AThumbnailVerifiedBeforeShowsAtOnceWithoutAServiceCall) {
    const TileRecord r = picture("a.png");
    auto first = makeTiles();
    showUntilPicture(*first, r);
    EXPECT_EQ(source->requests.load(), 1);
    const int callsBefore = source->serviceCalls();
    const int loadsBefore = cache.pendingLoads();

    // Another view of the same record: the first evaluation after appear shows the picture.
    auto second = makeTiles();
    second->appear(r);
    const auto shown = second->content(r, palette);
    EXPECT_EQ(shown.kind, ThumbnailTiles::ContentKind::picture);
    EXPECT_NE(shown.picture, nullptr);
    EXPECT_FALSE(second->isLoading(r.id));
    EXPECT_EQ(source->serviceCalls(), callsBefore);
    EXPECT_EQ(cache.pendingLoads(), loadsBefore);
    EXPECT_EQ(second->loaded(r.id), (LoadedThumbnail{store.thumbnailURL(r.id), r.contentKey}));
}

TEST_F(ThumbnailTilesTest, AHashArrivingKeepsThePictureUnderTheNewKeyWithoutAPlaceholderFrame) {
    TileRecord r = picture("b.png");
    auto tiles = makeTiles();
    showUntilPicture(*tiles, r);
    const std::string dateKey = r.contentKey;
    const QString oldCacheKey = thumbnailCacheKey(r.id, dateKey);
    ASSERT_TRUE(cache.contains(oldCacheKey));
    const int requests = source->requests.load();

    // Folder indexing hashes the file and moves the thumbnail to the hash key.
    r.fileHash = "0123abcd";
    r.makeKey();
    ASSERT_TRUE(service.rekeyThumbnail(r.id, dateKey, r.contentKey));
    QSignalSpy changed(tiles.get(), &ThumbnailTiles::tileChanged);
    tiles->update(r);
    // Straight after the change the picture is there under the new key.
    const auto c = tiles->content(r, palette);
    EXPECT_EQ(c.kind, ThumbnailTiles::ContentKind::picture);
    ASSERT_NE(c.picture, nullptr);
    EXPECT_TRUE(cache.contains(thumbnailCacheKey(r.id, r.contentKey)));
    EXPECT_EQ(cache.pendingLoads(), 0);
    EXPECT_EQ(source->requests.load(), requests);
    EXPECT_EQ(tiles->loaded(r.id)->contentKey, r.contentKey);
    EXPECT_GE(changed.count(), 1);
}

TEST_F(ThumbnailTilesTest, AChangedFileShowsThePlaceholderAtOnceThenItsNewThumbnail) {
    TileRecord r = picture("c.png", QColor(20, 160, 40));
    auto tiles = makeTiles();
    showUntilPicture(*tiles, r);
    const std::string oldKey = r.contentKey;
    // Written again: another date and size, not verified.
    QImage bigger(200, 150, QImage::Format_RGB32);
    bigger.fill(QColor(20, 40, 200));
    ASSERT_TRUE(bigger.save(QString::fromStdString((project / "c.png").string())));
    r.fileDate = QDateTime::fromSecsSinceEpoch(1700000500);
    r.fileSize = static_cast<std::int64_t>(fs::file_size(project / "c.png"));
    r.makeKey();
    ASSERT_NE(r.contentKey, oldKey);
    tiles->update(r);
    EXPECT_NE(tiles->content(r, palette).kind, ThumbnailTiles::ContentKind::picture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tiles->content(r, palette).picture != nullptr; }, kWait));
    EXPECT_EQ(tiles->loaded(r.id)->contentKey, r.contentKey);
    // The new picture is blue.
    const QImage shown = tiles->content(r, palette).picture->toImage();
    EXPECT_GT(qBlue(shown.pixel(shown.width() / 2, shown.height() / 2)), 120);
}

TEST_F(ThumbnailTilesTest, AThumbnailWhoseVerificationIsLostOnTheWayIsLookedAtAgainAndShown) {
    // Between the thumbnail being made and the tiles hearing of it, its key is forgotten, as a
    // back-fill pass does for items missing from the listing it took before the file was written.
    source->afterThumbnail = [this](const QUuid& id) { store.verifiedThumbnailKeys().remove(id); };
    const TileRecord r = picture("lost.png", QColor(30, 60, 200));
    auto tiles = makeTiles();
    showUntilPicture(*tiles, r);
    // The file on disk is current, so looking again shows it without making it a second time.
    EXPECT_EQ(source->requests.load(), 1);
    EXPECT_EQ(generations.load(), 1);
    const QImage shown = tiles->content(r, palette).picture->toImage();
    EXPECT_GT(qBlue(shown.pixel(shown.width() / 2, shown.height() / 2)), 150);
}

// Thumbnail files that cannot be shown: each content key is made again once per tile.
struct DamageCase {
    const char* name;
    std::string_view bytes;  // written over the file; "gone" removes it
};

class DisplayFailureTest : public ThumbnailTilesTest, public ::testing::WithParamInterface<DamageCase> {
protected:
    void damage(const QUuid& id) {
        if (GetParam().bytes == "gone") fs::remove(store.thumbnailURL(id));
        else damageThumbnail(id, GetParam().bytes);
    }
};

TEST_P(DisplayFailureTest, OneRetryPerContentKeyThenThePlaceholderStays) {
    const TileRecord r = picture(std::string(GetParam().name) + ".png");
    {
        auto first = makeTiles();
        showUntilPicture(*first, r);
    }
    ASSERT_EQ(source->requests.load(), 1);
    // The file goes bad behind the tiles' back while its key is still verified, and the decoded
    // picture is no longer in memory.
    damage(r.id);
    cache.removeAll();
    auto tiles = makeTiles();
    tiles->appear(r);
    EXPECT_EQ(source->requests.load(), 1);  // verified: the fast path
    ASSERT_TRUE(QTest::qWaitFor([&] { return tiles->content(r, palette).picture != nullptr; }, kWait));
    EXPECT_EQ(source->discards.load(), 1);
    EXPECT_EQ(source->requests.load(), 2);  // made again
    EXPECT_EQ(tiles->retriedContentKey(r.id), r.contentKey);

    // It goes bad a second time: no second retry for the key; the placeholder stays.
    damage(r.id);
    cache.removeAll();
    tiles->disappear(r.id);
    tiles->appear(r);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            tiles->content(r, palette);
            return cache.pendingLoads() == 0 && !tiles->isLoading(r.id);
        },
        kWait));
    QTest::qWait(50);
    EXPECT_EQ(tiles->content(r, palette).kind, ThumbnailTiles::ContentKind::colorPlaceholder);
    EXPECT_EQ(source->discards.load(), 1);
    EXPECT_EQ(source->requests.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Files, DisplayFailureTest,
                         ::testing::Values(DamageCase{"truncated", std::string_view("\0\0\0\x18" "ftypheic", 12)},
                                           DamageCase{"empty", std::string_view()},
                                           DamageCase{"garbage", "this is not a picture at all"},
                                           DamageCase{"vanished", "gone"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThumbnailTilesTest, ACancelledLoadNeverChangesTheTile) {
    const TileRecord r = picture("d.png");
    gate = std::make_unique<Gate>();
    auto tiles = makeTiles();
    QSignalSpy changed(tiles.get(), &ThumbnailTiles::tileChanged);
    tiles->appear(r);
    ASSERT_TRUE(QTest::qWaitFor([&] { return generations.load() == 1; }, kWait));
    // Scrolled away while its thumbnail is being made.
    tiles->disappear(r.id);
    EXPECT_FALSE(tiles->isLoading(r.id));
    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.jobCount() == 0; }, kWait));
    QTest::qWait(100);
    EXPECT_EQ(tiles->loaded(r.id), std::nullopt);
    EXPECT_NE(tiles->content(r, palette).kind, ThumbnailTiles::ContentKind::picture);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(ThumbnailTilesTest, ANewerLoadWinsOverAnOlderOneStillRunning) {
    TileRecord r = picture("e.png");
    gate = std::make_unique<Gate>();
    auto tiles = makeTiles();
    tiles->appear(r);
    ASSERT_TRUE(QTest::qWaitFor([&] { return generations.load() == 1; }, kWait));
    // The file changes before the first thumbnail is done.
    TileRecord changed = r;
    changed.fileSize += 1;
    changed.makeKey();
    tiles->update(changed);
    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tiles->loaded(r.id).has_value() && !tiles->isLoading(r.id); }, kWait));
    EXPECT_EQ(tiles->loaded(r.id)->contentKey, changed.contentKey);
}

TEST_F(ThumbnailTilesTest, ARecordThatIsNotLiveShowsTheFillAndStartsNothing) {
    TileRecord r = picture("f.png");
    r.live = false;
    auto tiles = makeTiles();
    tiles->appear(r);
    EXPECT_EQ(tiles->content(r, palette).kind, ThumbnailTiles::ContentKind::notLive);
    EXPECT_EQ(tiles->content(r, palette).color, systemColors(Appearance::light).quaternaryFill);
    EXPECT_FALSE(tiles->isLoading(r.id));
    QTest::qWait(20);
    EXPECT_EQ(source->serviceCalls(), 0);
}

TEST_F(ThumbnailTilesTest, WithoutAProjectFolderNothingIsAskedUntilTheFolderIsKnown) {
    const TileRecord r = picture("g.png");
    auto tiles = std::make_unique<ThumbnailTiles>(source, &cache);
    tiles->appear(r);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tiles->isLoading(r.id); }, kWait));
    EXPECT_EQ(source->requests.load(), 0);
    EXPECT_EQ(tiles->loaded(r.id), std::nullopt);
    tiles->setProjectFolder(project);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tiles->loaded(r.id).has_value(); }, kWait));
    EXPECT_EQ(source->requests.load(), 1);
}

TEST_F(ThumbnailTilesTest, AProjectFolderThatIsGoneLeavesThePlaceholder) {
    const TileRecord r = picture("h.png");
    fs::remove_all(project);
    auto tiles = makeTiles();
    tiles->appear(r);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tiles->isLoading(r.id) && service.jobCount() == 0; }, kWait));
    EXPECT_EQ(tiles->loaded(r.id), std::nullopt);
    EXPECT_EQ(tiles->content(r, palette).kind, ThumbnailTiles::ContentKind::colorPlaceholder);
    EXPECT_EQ(source->discards.load(), 0);
}

TEST_F(ThumbnailTilesTest, AudioWithoutArtworkShowsTheWaveformPlaceholder) {
    const fs::path file = project / "tone.wav";
    ASSERT_TRUE(component_test::makeTone(file, 0.3));
    TileRecord r;
    r.id = QUuid::createUuid();
    r.relativePath = "tone.wav";
    r.fileSize = static_cast<std::int64_t>(fs::file_size(file));
    r.kind = MediaKind::audio;
    r.makeKey();
    auto tiles = makeTiles();
    tiles->appear(r);
    ASSERT_TRUE(QTest::qWaitFor([&] { return source->requests.load() == 1 && !tiles->isLoading(r.id); }, kWait));
    EXPECT_EQ(tiles->content(r, palette).kind, ThumbnailTiles::ContentKind::audioPlaceholder);
}

TEST_F(ThumbnailTilesTest, PaintingATileDrawsItsPictureRoundedIntoTheFrame) {
    const TileRecord r = picture("i.png", QColor(230, 120, 0));
    auto tiles = makeTiles();
    showUntilPicture(*tiles, r);
    QImage canvas(120, 90, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        tiles->paint(p, QRectF(0, 0, 120, 90), r, palette, true, 12);
        // A zero-size frame paints nothing and does not fail.
        tiles->paint(p, QRectF(0, 0, 0, 0), r, palette, true, 12);
    }
    const QColor middle = canvas.pixelColor(60, 45);
    EXPECT_GT(middle.red(), 180);
    EXPECT_LT(middle.blue(), 80);
    EXPECT_EQ(canvas.pixelColor(0, 0).alpha(), 0);  // the corner is rounded off
}

// A tile's picture is scaled to its frame once and blitted by later paints; a change of the
// frame's size, fit, corners or pixel ratio, or of the picture, scales it anew, and a tile that
// left the band keeps no scaled copy.
TEST_F(ThumbnailTilesTest, ATilesPictureIsScaledOnceAndAgainOnlyWhenItsFrameOrPictureChanges) {
    const TileRecord r = picture("s.png", QColor(230, 120, 0));
    auto tiles = makeTiles();
    showUntilPicture(*tiles, r);
    // Paints the tile into a canvas of the frame's size (at a pixel ratio) and returns it.
    const auto paintAt = [&](QSizeF frame, bool fills, qreal radius, qreal dpr, QPointF at = QPointF()) {
        const QSize logical(static_cast<int>(frame.width() + at.x()), static_cast<int>(frame.height() + at.y()));
        QImage canvas(logical * dpr, QImage::Format_ARGB32_Premultiplied);
        canvas.setDevicePixelRatio(dpr);
        canvas.fill(Qt::transparent);
        QPainter p(&canvas);
        tiles->paint(p, QRectF(at, frame), r, palette, fills, radius);
        return canvas;
    };
    struct Step {
        const char* what;
        QSizeF frame;
        bool fills;
        qreal radius;
        qreal dpr;
        QPointF at;
        int scalings;  // made by this paint
    };
    const Step steps[] = {
        {"first paint", {120, 90}, true, 12, 1, {}, 1},
        {"same frame again", {120, 90}, true, 12, 1, {}, 0},
        {"same frame elsewhere", {120, 90}, true, 12, 1, {30, 20}, 0},
        {"smaller frame", {100, 100}, true, 12, 1, {}, 1},
        {"fitted, not filling", {100, 100}, false, 12, 1, {}, 1},
        {"other corners", {100, 100}, false, 6, 1, {}, 1},
        {"twice the pixels", {100, 100}, false, 6, 2, {}, 1},
        {"twice the pixels again", {100, 100}, false, 6, 2, {}, 0},
        {"back to the first frame", {120, 90}, true, 12, 1, {}, 1},
    };
    QImage firstPaint;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::int64_t before = tiles->scaledPictures();
        const QImage painted = paintAt(step.frame, step.fills, step.radius, step.dpr, step.at);
        EXPECT_EQ(tiles->scaledPictures() - before, step.scalings);
        const QPointF middle = step.at + QPointF(step.frame.width() / 2, step.frame.height() / 2);
        const QColor c = painted.pixelColor((middle * step.dpr).toPoint());
        EXPECT_GT(c.red(), 180);
        EXPECT_LT(c.blue(), 80);
        EXPECT_EQ(painted.pixelColor((step.at * step.dpr).toPoint()).alpha(), 0);  // rounded off
        // A blit of the kept copy gives the pixels of the paint that scaled it.
        if (firstPaint.isNull()) {
            firstPaint = painted;
        } else if (step.frame == steps[0].frame && step.at.isNull() && step.dpr == 1) {
            EXPECT_EQ(painted, firstPaint);
        }
    }
    // Another picture under the same key (decoded again): scaled anew, and shown.
    QPixmap other(160, 120);
    other.fill(QColor(20, 60, 220));
    cache.insert(thumbnailCacheKey(r.id, r.contentKey), other);
    std::int64_t before = tiles->scaledPictures();
    QImage painted = paintAt({120, 90}, true, 12, 1);
    EXPECT_EQ(tiles->scaledPictures() - before, 1);
    EXPECT_GT(painted.pixelColor(60, 45).blue(), 180);
    EXPECT_LT(painted.pixelColor(60, 45).red(), 60);
    // Out of the band and back: its copy went with it; the picture in the cache is scaled again.
    tiles->disappear(r.id);
    tiles->appear(r);
    before = tiles->scaledPictures();
    painted = paintAt({120, 90}, true, 12, 1);
    EXPECT_EQ(tiles->scaledPictures() - before, 1);
    EXPECT_GT(painted.pixelColor(60, 45).blue(), 180);
}

// A thumbnail being made shows its picture before its file is saved; the saving is held at a gate
// in the store's writes. When the disk refuses the file (full) the picture stays, and the file is
// saved once the disk takes it again; when the file cannot be saved for another reason the picture
// is taken down again.
enum class Saving { saved, diskFull, otherFailure };

class PictureBeforeFileTest : public ThumbnailTilesTest, public ::testing::WithParamInterface<Saving> {};

TEST_P(PictureBeforeFileTest, ThePictureShowsWhileTheFileIsSavedAndStaysWithAFileOrAFullDisk) {
    const Saving saving = GetParam();
    Gate writes;
    std::atomic<bool> refusing{saving != Saving::saved};
    ThumbnailStore slowStore(root / "SlowThumbnails", [&writes, &refusing, saving](int fd, const void* data, std::size_t size) {
        writes.pass();
        if (refusing) {
            errno = saving == Saving::diskFull ? ENOSPC : EINVAL;
            return ssize_t(-1);
        }
        return ::write(fd, data, size);
    });
    ThumbnailService slowService(LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(),
                                 slowStore);
    slowService.setSavingProbeInterval(std::chrono::milliseconds(10));
    auto slowSource = std::make_shared<ServiceThumbnailTileSource>(slowService);
    ThumbnailTiles tiles(slowSource, &cache);
    tiles.setProjectFolder(project);
    const TileRecord r = picture(saving == Saving::saved ? "saved.png" : "unsaved.png", QColor(200, 40, 90));
    tiles.appear(r);
    const bool shown = QTest::qWaitFor(
        [&] {
            const auto c = tiles.content(r, palette);
            return c.kind == ThumbnailTiles::ContentKind::picture && c.picture;
        },
        kWait);
    const bool fileWhileShown = fs::exists(slowStore.thumbnailURL(r.id));
    const bool loadingWhileShown = tiles.isLoading(r.id);
    writes.open();
    ASSERT_TRUE(shown) << "the picture waited for its file";
    EXPECT_FALSE(fileWhileShown);
    EXPECT_TRUE(loadingWhileShown);
    // Shown from the picture itself: its colours as made, not through the lossy file.
    const QImage shownImage = tiles.content(r, palette).picture->toImage();
    EXPECT_EQ(shownImage.pixelColor(shownImage.width() / 2, shownImage.height() / 2), QColor(200, 40, 90));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !tiles.isLoading(r.id); }, kWait));
    const QString cacheKey = thumbnailCacheKey(r.id, r.contentKey);
    switch (saving) {
    case Saving::saved:
        ASSERT_TRUE(tiles.loaded(r.id).has_value());
        EXPECT_EQ(tiles.loaded(r.id)->url, slowStore.thumbnailURL(r.id));
        EXPECT_TRUE(slowStore.thumbnailIsCurrent(r.id, r.contentKey));
        EXPECT_EQ(tiles.content(r, palette).kind, ThumbnailTiles::ContentKind::picture);
        EXPECT_TRUE(cache.contains(cacheKey));
        EXPECT_EQ(cache.pendingLoads(), 0);  // nothing read back from the file it was made into
        break;
    case Saving::diskFull:
        EXPECT_TRUE(slowService.isUnsaved(r.id, r.contentKey));
        ASSERT_TRUE(tiles.loaded(r.id).has_value());
        EXPECT_EQ(tiles.loaded(r.id)->url, slowStore.thumbnailURL(r.id));
        EXPECT_TRUE(cache.contains(cacheKey));
        EXPECT_EQ(tiles.content(r, palette).kind, ThumbnailTiles::ContentKind::picture);
        EXPECT_FALSE(slowStore.thumbnailIsCurrent(r.id, r.contentKey));
        // The disk takes files again: the picture is made again and saved where the tile points.
        refusing = false;
        EXPECT_TRUE(QTest::qWaitFor([&] { return slowStore.thumbnailIsCurrent(r.id, r.contentKey); }, kWait));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !slowService.isUnsaved(r.id, r.contentKey); }, kWait));
        EXPECT_EQ(tiles.content(r, palette).kind, ThumbnailTiles::ContentKind::picture);
        break;
    case Saving::otherFailure:
        EXPECT_FALSE(slowService.isUnsaved(r.id, r.contentKey));
        EXPECT_EQ(tiles.loaded(r.id), std::nullopt);
        EXPECT_FALSE(cache.contains(cacheKey));
        EXPECT_NE(tiles.content(r, palette).kind, ThumbnailTiles::ContentKind::picture);
        EXPECT_FALSE(slowStore.thumbnailIsCurrent(r.id, r.contentKey));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(SavedOrNot, PictureBeforeFileTest,
                         ::testing::Values(Saving::saved, Saving::diskFull, Saving::otherFailure),
                         [](const auto& info) {
                             switch (info.param) {
                             case Saving::saved: return "Saved";
                             case Saving::diskFull: return "DiskFull";
                             case Saving::otherFailure: return "OtherFailure";
                             }
                             return "";
                         });

TEST_F(ThumbnailTilesTest, APictureMadeForATileThatLeftIsNotShown) {
    Gate writes;
    ThumbnailStore slowStore(root / "HeldThumbnails", [&writes](int fd, const void* data, std::size_t size) {
        writes.pass();
        return ::write(fd, data, size);
    });
    ThumbnailService slowService(LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(),
                                 slowStore);
    std::atomic<int> made{0};
    slowService.setBeforeGeneration([&](const QUuid&) { ++made; if (gate) gate->pass(); });
    gate = std::make_unique<Gate>();
    ThumbnailTiles tiles(std::make_shared<ServiceThumbnailTileSource>(slowService), &cache);
    tiles.setProjectFolder(project);
    QSignalSpy changed(&tiles, &ThumbnailTiles::tileChanged);
    const TileRecord r = picture("left.png");
    tiles.appear(r);
    ASSERT_TRUE(QTest::qWaitFor([&] { return made.load() == 1; }, kWait));
    tiles.disappear(r.id);
    gate->open();
    writes.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return slowService.jobCount() == 0; }, kWait));
    QTest::qWait(100);
    EXPECT_EQ(tiles.loaded(r.id), std::nullopt);
    EXPECT_FALSE(cache.contains(thumbnailCacheKey(r.id, r.contentKey)));
    EXPECT_EQ(changed.count(), 0);
}

// A view that scrolls fast holds the decodes; a tile that leaves the screen or the band withdraws
// the decode it asked for; prefetch asks ahead of the paint. The one decode thread is held at a
// gate so that what waits can be seen.
TEST_F(ThumbnailTilesTest, SmallTilesDecodeTheFilesSmallCopyAndLargerOnesThePicture) {
    // A camera-sized picture: its thumbnail file is 640 x 480 with a 320 x 240 copy inside.
    const TileRecord r = picture("camera.png", QColor(30, 120, 200), QSize(1024, 768));
    auto tiles = makeTiles();
    EXPECT_FALSE(tiles->decodesSmall());  // the side is not known yet
    showUntilPicture(*tiles, r);
    const QString full = thumbnailCacheKey(r.id, r.contentKey);
    const QString small = smallThumbnailCacheKey(full);
    const auto shownPicture = [&]() -> QSize {
        const auto c = tiles->content(r, palette);
        return c.picture ? c.picture->size() : QSize();
    };
    struct Step {
        int side;
        bool small;
        QSize picture;
    };
    // Each step starts from an empty cache: the picture is decoded from the thumbnail file.
    for (const Step& step : {Step{160, true, QSize(320, 240)}, Step{240, true, QSize(320, 240)},
                             Step{241, false, QSize(640, 480)}, Step{320, false, QSize(640, 480)},
                             Step{0, false, QSize(640, 480)}}) {
        SCOPED_TRACE(step.side);
        cache.removeAll();
        tiles->setShownSide(step.side);
        EXPECT_EQ(tiles->decodesSmall(), step.small);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownPicture().isValid(); }, kWait));
        EXPECT_EQ(shownPicture(), step.picture);
        EXPECT_EQ(cache.contains(small), step.small);
        EXPECT_EQ(cache.contains(full), !step.small);
    }
    // The picture at the file's own size, decoded already, serves a small tile without a decode.
    ASSERT_TRUE(cache.contains(full));
    const auto started = cache.counters().decodesStarted;
    tiles->setShownSide(200);
    EXPECT_EQ(shownPicture(), QSize(640, 480));
    EXPECT_EQ(cache.pendingLoads(), 0);
    EXPECT_EQ(cache.counters().decodesStarted, started);
    // Painted into a 200-pixel frame, the small copy fills it as the picture does.
    cache.removeAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownPicture() == QSize(320, 240); }, kWait));
    QImage frame(200, 200, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::white);
    {
        QPainter p(&frame);
        tiles->paint(p, QRectF(0, 0, 200, 200), r, palette, true, 0);
    }
    for (const QPoint at : {QPoint(2, 2), QPoint(100, 100), QPoint(197, 197)}) {
        const QColor c = frame.pixelColor(at);
        EXPECT_NEAR(c.red(), 30, 8) << at.x();
        EXPECT_NEAR(c.green(), 120, 8) << at.x();
        EXPECT_NEAR(c.blue(), 200, 8) << at.x();
    }
}

TEST_F(ThumbnailTilesTest, HeldTilesAskNoDecodesAndTilesThatLeaveWithdrawTheirs) {
    const TileRecord r1 = picture("held-1.png", QColor(200, 40, 40));
    const TileRecord r2 = picture("held-2.png", QColor(40, 200, 40));
    const TileRecord r3 = picture("held-3.png", QColor(40, 40, 200));
    auto tiles = makeTiles();
    for (const TileRecord* r : {&r1, &r2, &r3}) showUntilPicture(*tiles, *r);
    cache.removeAll();  // the files stay: every picture is decoded again from its thumbnail file
    Gate decodes;
    std::mutex mutex;
    std::vector<QString> decoded;
    cache.setDecodeThreads(1);
    cache.setBeforeDecode([&](const QString& key) {
        {
            std::lock_guard lock(mutex);
            decoded.push_back(key);
        }
        decodes.pass();
    });
    const QString k1 = thumbnailCacheKey(r1.id, r1.contentKey);
    const QString k2 = thumbnailCacheKey(r2.id, r2.contentKey);
    const QString k3 = thumbnailCacheKey(r3.id, r3.contentKey);

    tiles->setDecodesHeld(true);
    for (const TileRecord* r : {&r1, &r2, &r3}) {
        const auto c = tiles->content(*r, palette);
        EXPECT_EQ(c.kind, ThumbnailTiles::ContentKind::picture);
        EXPECT_EQ(c.picture, nullptr);  // its placeholder shows
    }
    tiles->prefetch(r3);
    EXPECT_EQ(cache.pendingLoads(), 0);

    tiles->setDecodesHeld(false);
    tiles->content(r1, palette);
    ASSERT_TRUE(QTest::qWaitFor([&] { std::lock_guard lock(mutex); return decoded.size() == 1; }, kWait));
    tiles->content(r2, palette);
    tiles->prefetch(r3);
    EXPECT_TRUE(cache.isQueued(k2));
    EXPECT_TRUE(cache.isQueued(k3));
    tiles->leaveScreen(r2.id);  // still in the band: it asks again at its next paint
    tiles->disappear(r3.id);
    EXPECT_FALSE(cache.isQueued(k2));
    EXPECT_FALSE(cache.isQueued(k3));
    decodes.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache.pendingLoads() == 0; }, kWait));
    EXPECT_TRUE(cache.contains(k1));
    EXPECT_FALSE(cache.contains(k2));
    EXPECT_FALSE(cache.contains(k3));
    EXPECT_EQ(cache.counters().loadsDropped, 2);

    // Painted again, the tile that left the screen asks again and shows its picture.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tiles->content(r2, palette).picture != nullptr; }, kWait));
    std::lock_guard lock(mutex);
    EXPECT_EQ(decoded, (std::vector<QString>{k1, k2}));
}

}  // namespace
}  // namespace vardel
