// The cost of painting grid tiles whose thumbnails are in memory. Not run by CTest.
//
//   vardel_components_benchmark [--benchmark_filter=...]
//
// 1,000 records get real thumbnail files (one HEIC picture of 640 x 480 written for every id by
// the thumbnail store), are verified, shown once so their pictures are decoded into the image
// cache, and then painted again and again at the grid's default tile size (200 points) as a grid
// delegate paints them: card shadow, picture, card border, selection backing and ring. Each tile's
// paint is timed on its own; the counters give the median and the 95th percentile of one tile's
// paint, and the memory allocations per tile paint once the caches are warm (every malloc of the
// process is counted, Qt's included).

#include "Vardel/components/appearance.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"
#include "metadata/vips_startup.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>

// Every allocation of the process while `counting` is set.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
}

namespace {

namespace fs = std::filesystem;
using namespace vardel;

constexpr int kTiles = 1000;
constexpr int kTileSize = 200;  // the grid's default tile edge

struct Grid {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    ThumbnailStore store{root / "Thumbnails"};
    MediaWorkLimiter limiter{2};
    std::unique_ptr<ThumbnailService> service;
    ThumbnailImageCache cache{ThumbnailImageCache::defaultCostLimit * 8, kTiles + 16};
    std::unique_ptr<ThumbnailTiles> tiles;
    std::vector<TileRecord> records;
    ShapeCache shapes;

    Grid() {
        service = std::make_unique<ThumbnailService>(LibraryStore::openInMemory(), limiter,
                                                     BookmarkLookupQueue::statusBookmarkLookups(), store);
        tiles = std::make_unique<ThumbnailTiles>(std::make_shared<ServiceThumbnailTileSource>(*service), &cache);
        tiles->setProjectFolder(root / "Project");
        // One picture, encoded once, stored as the thumbnail of every record.
        QImage picture(640, 480, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient g(0, 0, 640, 480);
        g.setColorAt(0, QColor(40, 90, 160));
        g.setColorAt(1, QColor(230, 160, 90));
        p.fillRect(picture.rect(), g);
        p.end();
        const fs::path png = root / "picture.png";
        picture.save(QString::fromStdString(png.string()));
        const std::optional<std::string> heic = ThumbnailStore::encodeHEIC(vips::VImage::new_from_file(png.c_str()));
        if (!heic) std::abort();
        for (int i = 0; i < kTiles; ++i) {
            TileRecord r;
            r.id = QUuid::createUuid();
            r.relativePath = "render-" + std::to_string(i) + ".png";
            r.fileSize = 1000 + i;
            r.makeKey();
            if (!store.writeThumbnailData(*heic, r.id, r.contentKey) || !store.thumbnailIsCurrent(r.id, r.contentKey))
                std::abort();
            records.push_back(r);
        }
        for (const TileRecord& r : records) tiles->appear(r);
        // Shown once: every picture decoded into the image cache.
        const QPalette palette = appPalette(Appearance::light);
        const bool ready = QTest::qWaitFor(
            [&] {
                for (const TileRecord& r : records)
                    if (!tiles->content(r, palette).picture) return false;
                return true;
            },
            600000);
        if (!ready) std::abort();
    }

    void paintTile(QPainter& p, const TileRecord& r, const QPalette& palette, int index) {
        const QRectF cell(8, 8, kTileSize, kTileSize);
        const bool selected = index % 7 == 0;
        paintTileSelectionBacking(p, cell.adjusted(-6, -6, 6, 6), selected, palette, shapes);
        paintCardShadow(p, cell, false, shapes);
        tiles->paint(p, cell, r, palette, true, kTileCornerRadius);
        paintCardBorder(p, cell, palette, shapes);
        paintTileSelectionRing(p, cell.adjusted(-6, -6, 6, 6), selected, index % 11 == 0, palette, shapes);
    }
};

Grid& grid() {
    static Grid* g = new Grid;
    return *g;
}

void BM_TilePaint(benchmark::State& state) {
    Grid& g = grid();
    const Appearance look = static_cast<Appearance>(state.range(0));
    const QPalette palette = appPalette(look);
    QImage canvas(kTileSize + 32, kTileSize + 32, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(palette.color(QPalette::Window));
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    // Warm: scaled pictures, shadows and the painter's own buffers.
    for (int i = 0; i < kTiles; ++i) g.paintTile(p, g.records[static_cast<std::size_t>(i)], palette, i);
    std::vector<double> nanoseconds;
    nanoseconds.reserve(static_cast<std::size_t>(kTiles) * 64);
    long painted = 0;
    allocations = 0;
    for (auto _ : state) {
        counting = true;
        for (int i = 0; i < kTiles; ++i) {
            const auto start = std::chrono::steady_clock::now();
            g.paintTile(p, g.records[static_cast<std::size_t>(i)], palette, i);
            const auto end = std::chrono::steady_clock::now();
            counting = false;
            if (nanoseconds.size() < nanoseconds.capacity())
                nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - start).count());
            counting = true;
        }
        counting = false;
        painted += kTiles;
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    const auto at = [&](double q) { return nanoseconds[static_cast<std::size_t>(q * (nanoseconds.size() - 1))]; };
    state.counters["tile_median_us"] = at(0.5) / 1000;
    state.counters["tile_p95_us"] = at(0.95) / 1000;
    state.counters["allocs_per_tile"] = static_cast<double>(allocations.load()) / static_cast<double>(painted);
    state.SetItemsProcessed(painted);
    state.SetLabel(std::string(rawValue(look)));
}

}  // namespace

BENCHMARK(BM_TilePaint)
    ->Arg(static_cast<int>(Appearance::light))
    ->Arg(static_cast<int>(Appearance::dark))
    ->Arg(static_cast<int>(Appearance::highContrast))
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    provenix::startVips();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
