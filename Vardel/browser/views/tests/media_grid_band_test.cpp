// The grid of a large project scrolled from top to bottom: each frame paints only the tiles on
// screen, records are resolved and thumbnails asked for only within the band on screen plus one
// screen, and tiles that left the band hold no load.
#include "Vardel/browser/views/tests/grid_fixture.h"

#include "Vardel/browser/views/media_grid_tile_delegate.h"

#include "Vardel/store/schema/media_entity.h"

#include <QScrollBar>

namespace vardel {
namespace {

using test::pumpUntil;

class MediaGridBandTest : public test::WindowFixture {};

TEST_F(MediaGridBandTest, PaintsAndAsksOnlyForTheBandWhileScrolling) {
    auto project = makeProject("Many");
    for (int i = 0; i < 3000; ++i) newMedia(project, "image-" + std::to_string(i) + ".png", {}, i);
    view().save();
    drain();
    auto window = makeWindow(project->id());
    auto source = std::make_shared<test::CountingTileSource>(
        container->resolve<ThumbnailService>(services::thumbnailService));
    ThumbnailImageCache cache;
    MediaGridView v(*window, source, nullptr, nullptr, &cache);
    v.resize(1000, 700);
    v.show();
    ASSERT_TRUE(pumpUntil([&] { return v.model().hasShownResult() && !v.model().isLoading(); }));
    drain();
    auto& grid = v.grid();
    const int columns = grid.columnCount();
    const int pitch = static_cast<int>(grid.gridLayout().columnWidth + MediaGridLayout::spacing);
    const int screenLines = grid.viewport()->height() / pitch + 1;
    const int visibleTiles = (screenLines + 1) * columns;
    const int bandLimit = (2 * screenLines + 3) * columns;  // the screen plus one screen, rounded up

    QScrollBar* bar = grid.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    const int step = bar->maximum() / 40;
    int lastRequests = source->requests;
    // Tiles of one look share their painted parts: after the first frame none is painted anew.
    grid.viewport()->repaint();
    const int partsOfOneLook = grid.tileDelegate().paintedParts();
    EXPECT_GT(partsOfOneLook, 0);
    for (int value = 0; value <= bar->maximum(); value += step) {
        bar->setValue(value);
        QCoreApplication::processEvents();
        grid.viewport()->repaint();
        EXPECT_LE(grid.lastPaintedTiles(), visibleTiles) << value;
        EXPECT_GT(grid.lastPaintedTiles(), 0) << value;
        const auto band = grid.band();
        ASSERT_TRUE(band);
        EXPECT_LE(band->second - band->first + 1, bandLimit) << value;
        // The rows on screen lie inside the band.
        const QModelIndex top = grid.indexAt(QPoint(grid.visualRect(v.items().index(0)).center().x(), 30));
        if (top.isValid()) {
            EXPECT_GE(top.row(), band->first);
        }
        const int asked = source->requests - lastRequests;
        EXPECT_LE(asked, bandLimit) << value;
        lastRequests = source->requests;
        // Outside the band nothing loads.
        const int outside = band->first > columns ? band->first - columns : -1;
        if (outside >= 0) {
            EXPECT_FALSE(v.tiles().isLoading(v.items().mediaID(outside)));
        }
    }
    EXPECT_LT(source->requests.load(), 3000);
    EXPECT_EQ(grid.tileDelegate().paintedParts(), partsOfOneLook);
}

}  // namespace
}  // namespace vardel
