// The view tests' fixture: a project folder of generated PNG pictures scanned into a real library
// by the application's scan service, a window state over it, and its grid view with the real
// thumbnail service (through a counting source, so tests can see what the view asks for).
#pragma once

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/media_grid_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/components/appearance.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QImage>
#include <QPainter>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace vardel::test {

// The real source, counting the thumbnails asked of the service.
class CountingTileSource final : public ThumbnailTileSource {
public:
    explicit CountingTileSource(ThumbnailService& service) : real_(service) {}
    bool isVerified(const QUuid& id, const std::string& key) override { return real_.isVerified(id, key); }
    std::filesystem::path thumbnailURL(const QUuid& id) override { return real_.thumbnailURL(id); }
    std::optional<QColor> cachedDominantColor(const QUuid& id, const std::string& key) override {
        return real_.cachedDominantColor(id, key);
    }
    bool thumbnailIsCurrent(const QUuid& id, const std::string& key) override {
        return real_.thumbnailIsCurrent(id, key);
    }
    QFuture<std::optional<std::filesystem::path>> thumbnail(const QUuid& id, const std::filesystem::path& file,
                                                            MediaKind kind, const std::string& key,
                                                            std::shared_ptr<CancellationToken> asker) override {
        // The count goes up before the request is forwarded, so it includes requests that are
        // later cancelled or bring no picture. The other calls pass through uncounted.
        ++requests;
        return real_.thumbnail(id, file, kind, key, std::move(asker));
    }
    void discardThumbnail(const QUuid& id, const std::string& key) override { real_.discardThumbnail(id, key); }

    // Counts calls, not pictures: the same record asked for twice adds two. Being atomic, it can
    // be raised on one thread and read on another.
    std::atomic<int> requests{0};

private:
    ServiceThumbnailTileSource real_;
};

// A picture with a diagonal gradient between two colours and a disc, written as PNG.
inline void writePicture(const std::filesystem::path& path, QColor from, QColor to, QSize size = QSize(160, 120)) {
    std::filesystem::create_directories(path.parent_path());
    // The format has no alpha, so the translucent disc is blended into the gradient and the PNG
    // comes out opaque. A new QImage holds undefined pixels; the gradient must fill the whole
    // rectangle first.
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(image.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(255, 255, 255, 140));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(size.width() * 0.65, size.height() * 0.4), size.height() * 0.22, size.height() * 0.22);
    p.end();
    // ASSERT_TRUE returns from this function alone: after a failed save the test is marked failed,
    // but the caller carries on with its next picture.
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
}

// Each test gets its own project and window from SetUp, but no view: a test calls makeView itself,
// and the helpers that read gridView may be used only after that.
class GridFixture : public WindowFixture {
public:
    // Writes eleven pictures: three in two subfolders and eight at the top of the project. A view
    // that shows just the top folder's own media therefore has eight rows.
    void SetUp() override {
        project = makeProject("Shots");
        const auto folder = folderOf(project);
        writePicture(folder / "portraits" / "p1.png", QColor(180, 90, 60), QColor(240, 200, 120), QSize(120, 160));
        writePicture(folder / "portraits" / "p2.png", QColor(60, 80, 160), QColor(160, 200, 240), QSize(120, 160));
        writePicture(folder / "landscapes" / "l1.png", QColor(40, 120, 70), QColor(200, 230, 140));
        const QColor colours[][2] = {{QColor(230, 120, 40), QColor(250, 220, 90)}, {QColor(30, 60, 120), QColor(90, 170, 220)},
                                     {QColor(120, 40, 120), QColor(240, 150, 200)}, {QColor(20, 110, 100), QColor(160, 230, 210)},
                                     {QColor(150, 30, 40), QColor(250, 140, 110)}, {QColor(70, 70, 80), QColor(200, 200, 210)},
                                     {QColor(90, 130, 30), QColor(220, 240, 120)}, {QColor(30, 30, 90), QColor(120, 110, 230)}};
        // One second apart, so the default order (newest first: shot-8 … shot-1) never depends on how
        // coarse the file system's clock is while the machine is busy.
        const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        // The remainder is 1 for i = 1, 4 and 7, so shot-2, shot-5 and shot-8 are 200 by 100 and
        // the other five 160 by 120.
        for (int i = 0; i < 8; ++i) {
            const auto path = folder / ("shot-" + std::to_string(i + 1) + ".png");
            writePicture(path, colours[i][0], colours[i][1], i % 3 == 1 ? QSize(200, 100) : QSize(160, 120));
            // The time is set after the picture is written, since writing stamps the file with the
            // current time. shot-1 gets the base time and shot-8 seven seconds more, all still in
            // the past.
            std::filesystem::last_write_time(path, written + std::chrono::seconds(i));
        }
        scan();
        window = makeWindow(project->id());
    }

    void TearDown() override {
        // The view goes before the window, because it was built on a reference to that window.
        gridView.reset();
        window.reset();
    }

    // May be called again within a test: files added to the folder after SetUp reach the library
    // through another full scan.
    void scan() {
        auto& service = container->resolve<FolderScanService>(services::folderScanService);
        auto outcome = service.runScan(project->id(), ScanScope::full(), std::make_shared<ScanControl>(),
                                       std::make_shared<CancellationToken>());
        // Any other outcome ends this function here, before the background passes are waited for,
        // and marks the test as failed.
        ASSERT_TRUE(std::holds_alternative<ScanResult>(outcome));
        service.waitForBackgroundPasses();
        drain();
    }

    ThumbnailService& thumbnails() { return container->resolve<ThumbnailService>(services::thumbnailService); }

    // The grid view, shown at a size, its first result applied.
    MediaGridView& makeView(QSize size = QSize(1000, 700)) {
        // A new source for each view starts the request count at zero. The image cache belongs to
        // the fixture instead, so a second view in the same test is handed the same cache.
        source = std::make_shared<CountingTileSource>(thumbnails());
        gridView = std::make_unique<MediaGridView>(*window, source, nullptr, nullptr, &imageCache);
        gridView->resize(size);
        gridView->show();
        // EXPECT and not ASSERT: the function returns a reference, and the plain return inside
        // ASSERT compiles only in void functions. A wait that fails is reported and the view is
        // returned all the same.
        EXPECT_TRUE(pumpUntil([&] { return gridView->model().hasShownResult() && !gridView->model().isLoading(); }));
        EXPECT_TRUE(pumpUntil([&] { return gridView->grid().projectFolder().has_value(); }));
        drain();
        return *gridView;
    }

    // Waits until every media tile of the band shows its picture.
    bool thumbnailsShown() {
        auto& grid = gridView->grid();
        return pumpUntil(
            [&] {
                // Until the grid has a band there is nothing to judge, so the wait goes on instead
                // of passing for an empty view. Both ends of the band are included.
                const auto band = grid.band();
                if (!band) return false;
                for (int row = band->first; row <= band->second; ++row) {
                    const GridTileData* d = grid.tileData(row);
                    // A row without tile data is passed over; it must not hold the wait up until
                    // it times out.
                    if (!d) continue;
                    auto c = gridView->tiles().content(d->record, grid.palette());
                    if (c.kind != ThumbnailTiles::ContentKind::picture || !c.picture) return false;
                }
                return true;
            },
            20000);
    }

    // A path that is not among the shown rows gives a null id, which rowOf looks up like any
    // other; it returns -1 when the item model has no row for it.
    QUuid idOf(const std::string& relativePath) {
        for (const auto& row : gridView->model().shownRows())
            if (row.relativePath == relativePath) return row.id;
        return {};
    }
    int rowOf(const std::string& relativePath) { return gridView->items().row(idOf(relativePath)).value_or(-1); }
    QPoint centreOf(int row) { return gridView->grid().visualRect(gridView->items().index(row)).center(); }

    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<ProjectWindowState> window;
    std::shared_ptr<CountingTileSource> source;
    // Declared before gridView, which receives its address. Members are destroyed in reverse
    // order, so the cache outlives the view even where TearDown has not reset it.
    ThumbnailImageCache imageCache;
    std::unique_ptr<MediaGridView> gridView;
};

}  // namespace vardel::test
