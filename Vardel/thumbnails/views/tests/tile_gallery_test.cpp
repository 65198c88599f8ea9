// The thumbnail tiles beside the widget kit's gallery: pictures, the neutral and audio placeholders
// and the selection looks, painted as a grid delegate paints them in the light, dark and
// high-contrast looks, saved as screenshots in the build folder ("screenshots/gallery-tiles-<look>.png")
// for people to look at.
#include "Vardel/components/appearance.h"
#include "Vardel/components/media_caption_bar.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/support/testing/component_test_support.h"

#include <QApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using component_test::saveScreenshot;
using component_test::ScopedAppearance;

// A strip of tiles painted as a grid delegate paints them.
class TileStrip : public QWidget {
public:
    // Each tile takes 144 units across, with 16 more for the left margin, so six records give a
    // strip 880 wide and 184 high. The records are taken by value and moved in, so the strip has
    // its own list, while the tiles object is only referenced.
    TileStrip(ThumbnailTiles& tiles, std::vector<TileRecord> records) : tiles_(tiles), records_(std::move(records)) {
        setFixedSize(static_cast<int>(records_.size()) * (kTile + 16) + 16, kTile + 56);
    }
    static constexpr int kTile = 128;

protected:
    // Draws from back to front, since later calls paint over earlier ones: selection backing,
    // shadow, picture, border, caption, then the selection ring.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), SharedColors::appBackground(palette()));
        p.setRenderHint(QPainter::Antialiasing);
        for (std::size_t i = 0; i < records_.size(); ++i) {
            // Cell 2, for example, starts at 16 + 2 * 144 = 304. The 6-unit outset used for the
            // backing and ring leaves 4 units free between neighbouring cells and stays inside the
            // widget, from y = 2 to y = 182.
            const QRectF cell(16 + i * (kTile + 16), 8, kTile, kTile + 40);
            const QRectF picture(cell.left(), cell.top(), kTile, kTile);
            // Looks are tied to position in the list, not to record data: index 1 is selected, 2
            // has its menu open and 3 gets the flagged shadow. Index 0 stays plain, which the
            // pixel checks rely on.
            const bool selected = i == 1, menuOpen = i == 2;
            paintTileSelectionBacking(p, cell.adjusted(-6, -6, 6, 6), selected, palette());
            paintCardShadow(p, picture, i == 3, shapes_);
            tiles_.paint(p, picture, records_[i], palette(), true, kTileCornerRadius);
            paintCardBorder(p, picture, palette());
            MediaCaptionBar caption{QString::fromStdString(records_[i].relativePath),
                                    records_[i].kind == MediaKind::audio ? "waveform" : "photo",
                                    systemColors(palette()).secondaryLabel, MediaCaptionBar::Style::inlineRow, selected,
                                    QSizeF(), {}};
            caption.paint(p, QRectF(cell.left(), picture.bottom() + 6, kTile, 28), palette(), false);
            paintTileSelectionRing(p, cell.adjusted(-6, -6, 6, 6), selected, menuOpen, palette());
        }
    }

private:
    // Must outlive the strip, which calls into it on each paint.
    ThumbnailTiles& tiles_;
    std::vector<TileRecord> records_;
    ShapeCache shapes_;
};

class GalleryTest : public ::testing::Test {
protected:
    static void pump() {
        // Handling one event can post others, so a single pass may leave some queued. The count is
        // fixed so the loop ends even if events keep arriving.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
};

TEST_F(GalleryTest, TilesWithThumbnailsPlaceholdersAndSelectionInEveryLook) {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    fs::create_directories(root / "Project");
    ThumbnailStore store(root / "Thumbnails");
    MediaWorkLimiter limiter(2);
    ThumbnailService service(LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(), store);
    ThumbnailImageCache cache;
    // Tiles gets the service and the address of the cache, so both are declared before it; locals
    // are destroyed in reverse order, so tiles goes first.
    ThumbnailTiles tiles(std::make_shared<ServiceThumbnailTileSource>(service), &cache);
    tiles.setProjectFolder(root / "Project");
    std::vector<TileRecord> records;
    const QColor colours[] = {QColor(200, 60, 40), QColor(40, 140, 200), QColor(60, 170, 80), QColor(230, 180, 40)};
    for (int i = 0; i < 4; ++i) {
        // Even indexes are portrait (160 x 240) and odd ones landscape (240 x 160), so both shapes
        // meet the square tile.
        QImage picture(i % 2 ? 240 : 160, i % 2 ? 160 : 240, QImage::Format_RGB32);
        picture.fill(colours[i]);
        QPainter p(&picture);
        p.setBrush(Qt::white);
        p.drawEllipse(picture.rect().center(), 30, 30);
        p.end();
        const std::string name = "render-" + std::to_string(i) + ".png";
        ASSERT_TRUE(picture.save(QString::fromStdString((root / "Project" / name).string())));
        TileRecord r;
        r.id = QUuid::createUuid();
        r.relativePath = name;
        // Read only after the save, because file_size throws when the file is missing.
        r.fileSize = static_cast<std::int64_t>(fs::file_size(root / "Project" / name));
        r.makeKey();
        records.push_back(r);
    }
    TileRecord waiting;  // its file does not exist: it keeps the neutral placeholder
    waiting.id = QUuid::createUuid();
    waiting.relativePath = "still-rendering.png";
    waiting.fileSize = 1;
    waiting.makeKey();
    // No file is written for this one either; its kind is what sets it apart from the waiting
    // record.
    TileRecord audio;
    audio.id = QUuid::createUuid();
    audio.relativePath = "voice-over.m4a";
    audio.kind = MediaKind::audio;
    audio.fileSize = 1;
    audio.makeKey();
    records.push_back(waiting);
    records.push_back(audio);
    for (const TileRecord& r : records) tiles.appear(r);
    // Loading must settle before painting, or a screenshot could catch a tile halfway. The wait
    // runs the event loop until the four pictures are present and neither placeholder is still
    // loading, and fails after 60 seconds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < 4; ++i)
                if (!tiles.content(records[i], QApplication::palette()).picture) return false;
            return !tiles.isLoading(waiting.id) && !tiles.isLoading(audio.id);
        },
        60000));
    for (Appearance a : allAppearances()) {
        // Declared before the strip, so the look is still in force while the strip is shown,
        // captured and destroyed.
        ScopedAppearance look(a);
        TileStrip strip(tiles, records);
        strip.show();
        pump();
        const QImage shot = saveScreenshot(strip, "gallery-tiles", a);
        // The first tile shows its picture: its centre is the white disc, its side the fill.
        const QPoint centre(16 + TileStrip::kTile / 2, 8 + TileStrip::kTile / 2);
        // The centre is (80, 72), where white has red 255. The second point, 50 to the left at x =
        // 30, is 14 units inside the tile edge and clear of the disc, where the first fill has red
        // 200.
        EXPECT_GT(qRed(shot.pixel(centre)), 230);
        EXPECT_GT(qRed(shot.pixel(centre.x() - 50, centre.y())), 150);
    }
}

}  // namespace
}  // namespace vardel
