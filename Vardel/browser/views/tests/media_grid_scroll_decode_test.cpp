// The decodes of the grid's pictures while it scrolls, over real thumbnail files made by the real
// thumbnail service: a fast scroll asks for none, the screen where it stops is decoded first and
// the band around it after, nothing that was only passed over is decoded, and rows that scroll off
// the screen withdraw their waiting decodes. The image cache's one decode thread is held at a gate
// so that the order and what waits can be seen; nothing here is timed.
#include "Vardel/browser/views/tests/grid_fixture.h"

#include "../../../components/tests/test_gate.h"

#include <QScrollBar>

#include <mutex>
#include <set>
#include <vector>

namespace vardel {
namespace {

using test::pumpUntil;

class MediaGridScrollDecodeTest : public test::GridFixture {
protected:
    void SetUp() override {
        GridFixture::SetUp();
        const auto folder = folderOf(project);
        for (int i = 0; i < 150; ++i)
            test::writePicture(folder / ("m-" + std::to_string(i) + ".png"), QColor::fromHsv(i * 7 % 360, 180, 200),
                               QColor::fromHsv((i * 7 + 120) % 360, 120, 240), QSize(64, 48));
        scan();
    }
    void TearDown() override {
        gate.open();
        GridFixture::TearDown();
    }

    // Every record's thumbnail made, then the view at the smallest tile with its first screen shown.
    MediaTileGrid& prepared() {
        auto& view = makeView(QSize(760, 520));
        window->setGridTileSize(160);
        for (const auto& row : view.model().shownRows()) {
            auto media = view.model().media(row.id);
            if (!media || !media->relativePath().ends_with(".png")) continue;
            thumbnails().thumbnail(row.id, folderOf(project) / media->relativePath(), MediaKind::image,
                                   media->thumbnailContentKey(), true);
        }
        auto& grid = view.grid();
        EXPECT_TRUE(pumpUntil([&] { return grid.tileSize() == 160; }));
        EXPECT_TRUE(grid.tiles().decodesSmall());
        EXPECT_TRUE(thumbnailsShown());
        EXPECT_TRUE(pumpUntil([&] { return imageCache.pendingLoads() == 0; }));
        imageCache.setDecodeThreads(1);
        imageCache.setBurstThreads(1);  // a stop's burst too: one decode at a time, in order
        imageCache.setBeforeDecode([this](const QString& key) {
            {
                std::lock_guard lock(mutex);
                decoded.push_back(key);
            }
            gate.pass();
        });
        return grid;
    }
    QString keyOf(MediaTileGrid& grid, int row) {
        const GridTileData* d = grid.tileData(row);
        if (!d) return QString();
        // The key the tiles decode under: at the smallest tile, that of the file's small copy.
        const QString key = thumbnailCacheKey(d->record.id, d->record.contentKey);
        return grid.tiles().decodesSmall() ? smallThumbnailCacheKey(key) : key;
    }
    // The keys of the media rows in [first, last] that have a picture to decode.
    std::set<QString> keysOf(MediaTileGrid& grid, int first, int last) {
        std::set<QString> keys;
        for (int row = first; row <= last; ++row)
            if (!gridView->items().isFolder(row))
                if (QString k = keyOf(grid, row); !k.isEmpty()) keys.insert(k);
        return keys;
    }
    std::vector<QString> decodedKeys() {
        std::lock_guard lock(mutex);
        return decoded;
    }

    component_test::Gate gate;
    std::mutex mutex;
    std::vector<QString> decoded;
};

TEST_F(MediaGridScrollDecodeTest, AFastScrollDecodesNothingOnTheWayAndTheStoppedScreenFirst) {
    MediaTileGrid& grid = prepared();
    QScrollBar* bar = grid.verticalScrollBar();
    const int h = grid.viewport()->height();
    ASSERT_GT(bar->maximum(), 6 * h);
    std::set<QString> passed;
    // Steps of more than half a screen, each painted, with no turn of the event loop between them.
    int value = 0;
    for (int step = 0; step < 6; ++step) {
        value += h * 3 / 4;
        bar->setValue(value);
        EXPECT_TRUE(grid.decodesHeld()) << step;
        grid.viewport()->repaint();
        const auto screen = grid.screenRows(bar->value());
        ASSERT_TRUE(screen);
        for (const QString& k : keysOf(grid, screen->first, screen->second)) {
            EXPECT_FALSE(imageCache.isQueued(k)) << step;
            passed.insert(k);
        }
        EXPECT_EQ(imageCache.pendingLoads(), 0) << step;
    }
    // Stopped: the settle paints the screen with its pictures asked for.
    ASSERT_TRUE(pumpUntil([&] { return !grid.decodesHeld() && !decodedKeys().empty(); }));
    // The stop asked for the screen in a burst, which lasts while its pictures wait.
    EXPECT_TRUE(imageCache.bursting());
    const auto screen = grid.screenRows(bar->value());
    const auto band = grid.band();
    ASSERT_TRUE(screen && band);
    const std::set<QString> onScreen = keysOf(grid, screen->first, screen->second);
    const std::set<QString> inBand = keysOf(grid, band->first, band->second);
    ASSERT_FALSE(onScreen.empty());
    const std::int64_t scaledAtStop = grid.tiles().scaledPictures();
    gate.open();
    ASSERT_TRUE(pumpUntil([&] { return !grid.prefetchPending() && imageCache.pendingLoads() == 0; }));
    EXPECT_FALSE(imageCache.bursting());
    const std::vector<QString> order = decodedKeys();
    ASSERT_GE(order.size(), onScreen.size());
    EXPECT_EQ(std::set<QString>(order.begin(), order.begin() + static_cast<long>(onScreen.size())), onScreen);
    // After the screen, only the band around it; nothing that was only passed over.
    for (const QString& k : order) {
        EXPECT_TRUE(inBand.contains(k)) << k.toStdString();
        if (!inBand.contains(k)) {
            EXPECT_FALSE(passed.contains(k));
        }
    }
    EXPECT_GT(order.size(), onScreen.size());  // the band off screen was decoded ahead
    // The stopped screen shows every picture.
    EXPECT_TRUE(thumbnailsShown());
    grid.viewport()->repaint();
    const auto shown = grid.screenPictures();
    EXPECT_EQ(shown.pictures, shown.tiles);
    // Each arrival repainted its tiles, and the screen was painted whole again: every picture was
    // scaled to its tile once, the later paints blitting the copy.
    EXPECT_EQ(grid.tiles().scaledPictures() - scaledAtStop, shown.tiles);
    test::saveScreenshot(*gridView, QStringLiteral("grid-scroll-stopped-light"));
    applyAppearance(Appearance::dark);
    gridView->setPalette(appPalette(Appearance::dark));
    QCoreApplication::processEvents();
    test::saveScreenshot(*gridView, QStringLiteral("grid-scroll-stopped-dark"));
    applyAppearance(Appearance::light);
    // A change of look repaints the tiles without scaling their pictures again.
    EXPECT_EQ(grid.tiles().scaledPictures() - scaledAtStop, shown.tiles);
}

TEST_F(MediaGridScrollDecodeTest, RowsScrollingOffTheScreenWithdrawTheirWaitingDecodes) {
    MediaTileGrid& grid = prepared();
    QScrollBar* bar = grid.verticalScrollBar();
    const int pitch = static_cast<int>(grid.gridLayout().columnWidth + MediaGridLayout::spacing);
    ASSERT_LT(pitch + 8, grid.viewport()->height() / 2);  // a step of one line is a slow scroll
    // Far from the pictures decoded so far, stood still: the screen's decodes wait at the gate.
    bar->setValue(bar->maximum() / 2);
    ASSERT_TRUE(pumpUntil([&] { return !grid.decodesHeld() && !decodedKeys().empty(); }));
    const auto before = grid.screenRows(bar->value());
    ASSERT_TRUE(before);
    const int columns = grid.columnCount();
    std::set<QString> waiting;
    for (int row = before->first; row < before->first + columns; ++row)
        if (QString k = keyOf(grid, row); !k.isEmpty() && imageCache.isQueued(k)) waiting.insert(k);
    ASSERT_FALSE(waiting.empty());
    // One line down and a little more: the top line leaves the screen.
    bar->setValue(bar->value() + pitch + 8);
    EXPECT_FALSE(grid.decodesHeld());
    const auto after = grid.screenRows(bar->value());
    ASSERT_TRUE(after);
    ASSERT_GE(after->first, before->first + columns);
    for (const QString& k : waiting) EXPECT_FALSE(imageCache.isQueued(k)) << k.toStdString();
    EXPECT_GE(imageCache.counters().loadsDropped, static_cast<std::int64_t>(waiting.size()));
    // The new bottom line is asked for by its paint.
    grid.viewport()->repaint();
    for (const QString& k : keysOf(grid, after->second - columns + 1, after->second))
        EXPECT_TRUE(imageCache.isQueued(k) || imageCache.contains(k)) << k.toStdString();
    gate.open();
    EXPECT_TRUE(pumpUntil([&] { return imageCache.pendingLoads() == 0; }));
}

}  // namespace
}  // namespace vardel
