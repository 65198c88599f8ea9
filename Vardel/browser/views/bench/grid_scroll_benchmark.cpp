// grid_scroll_100k: the media grid of a project with 100,000 records in a real library file,
// offscreen at 1440 x 900: the time to load and lay the result out, then 200 viewport steps with
// a grab of the view after each, as frame times (median, p95, max), without thumbnails and with
// real thumbnails in memory (made by the thumbnail service from 50 pictures cycled from the
// fixture folder), and the resident memory at the end.
//
// grid_wheel_100k_camera: the same grid at the smallest tile with the thumbnails of camera-sized
// pictures (640-pixel HEIC files made by the thumbnail service) decoded from their files through
// the real image cache, the wheel turned 20 clicks a second for 5 s (each click the three lines
// Qt scrolls for it, the event loop running between clicks as it does for a user): the processor
// time of the whole process per second of wheeling (cores), the decodes started and the loads
// dropped, and the time from the last click until every tile on screen shows its picture (then
// painted once more). Arg 0 is the earlier way (every paint asks for its pictures, decoded in
// the order asked, nothing withdrawn when a tile leaves the screen), arg 1 the current one.
// thumbnail_decode_camera times one decode of those thumbnail files, through libheif and libvips;
// thumbnail_decode_camera_tile one decode for a tile of a given side (the small copy inside).
// Run: QT_QPA_PLATFORM=offscreen build/Vardel/browser/views/vardel_browser_benchmark
#include "Vardel/browser/views/bench/scroll_bench_library.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/media_grid_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>

#include <memory>

namespace vardel::bench {
namespace {

void scrollGrid(benchmark::State& state, bool withThumbnails) {
    if (!prepare(state, withThumbnails)) return;
    Library& lib = library();
    for (auto _ : state) {
        const double residentBefore = residentMegabytes();
        ProjectWindowState window(*lib.container, lib.project->id());
        ThumbnailImageCache cache;
        PassTimes times;
        const auto make = [&] {
            return std::make_unique<MediaGridView>(window, tileSource(withThumbnails), nullptr, nullptr, &cache);
        };
        const auto view = showTimed(state, make, times);
        if (!view) return;

        const ScrollFrames scrolled = scrollThrough(*view, *view->grid().verticalScrollBar(), cache, withThumbnails);
        reportFrames(state, times, scrolled.frames);
        state.counters["painted_tiles_last"] = view->grid().lastPaintedTiles();
        state.counters["resident_mb_before_view"] = residentBefore;
        QThreadPool::globalInstance()->waitForDone();
    }
}

constexpr int kClicks = 100;
constexpr int kClickIntervalMs = 50;

void wheelGrid(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    Library& lib = library();
    if (!lib.project) {
        state.SkipWithError("the library could not be written");
        return;
    }
    if (lib.cameraThumbnailFiles.empty()) lib.makeCameraThumbnails();
    if (lib.cameraThumbnailFiles.empty()) {
        state.SkipWithError("no thumbnails could be made");
        return;
    }
    for (auto _ : state) {
        ProjectWindowState window(*lib.container, lib.project->id());
        window.setGridTileSize(160);
        ThumbnailImageCache cache;
        cache.setNewestFirst(paced);
        PassTimes times;
        const auto make = [&] {
            return std::make_unique<MediaGridView>(window, fileTileSource(lib.cameraThumbnailFiles), nullptr, nullptr,
                                                   &cache);
        };
        const auto view = showTimed(state, make, times);
        if (!view) return;
        MediaTileGrid& grid = view->grid();
        grid.setPacesDecodes(paced);
        QScrollBar& bar = *grid.verticalScrollBar();
        const auto allShown = [&] {
            const auto shown = grid.screenPictures();
            return shown.tiles > 0 && shown.pictures == shown.tiles;
        };
        if (!runUntil(allShown, 60000)) {
            state.SkipWithError("the first screen never showed its pictures");
            return;
        }
        runUntil([&] { return cache.pendingLoads() == 0; }, 60000);
        const auto started = cache.counters();
        const int click = QApplication::wheelScrollLines() * bar.singleStep();
        const double cpuBefore = processorSeconds();
        QElapsedTimer wall;
        wall.start();
        {
            // A click every kClickIntervalMs from a timer; between clicks the event loop sleeps
            // until something arrives, as the program's does.
            QEventLoop loop;
            QTimer clicks;
            clicks.setTimerType(Qt::PreciseTimer);
            int done = 0;
            QObject::connect(&clicks, &QTimer::timeout, &loop, [&] {
                bar.setValue(bar.value() + click);
                if (++done == kClicks) loop.quit();
            });
            clicks.start(kClickIntervalMs);
            loop.exec();
        }
        const double wheelSeconds = wall.nsecsElapsed() / 1e9;
        const double cores = (processorSeconds() - cpuBefore) / wheelSeconds;
        QElapsedTimer stopped;
        stopped.start();
        // Looked at after every event the loop handles, sleeping between them.
        bool shown = false;
        {
            QEventLoop loop;
            QTimer look;
            QObject::connect(&look, &QTimer::timeout, &loop, [&] {
                if (allShown() || stopped.elapsed() > 60000) {
                    shown = allShown();
                    loop.quit();
                }
            });
            look.start(1);
            loop.exec();
        }
        grid.viewport()->repaint();
        const double shownMs = stopped.nsecsElapsed() / 1e6;
        if (!shown) {
            state.SkipWithError("the stopped screen never showed its pictures");
            return;
        }
        state.SetIterationTime(wheelSeconds);
        state.counters["cores_wheeling"] = cores;
        state.counters["stop_to_pictures_ms"] = shownMs;
        state.counters["screen_tiles"] = grid.screenPictures().tiles;
        state.counters["decodes_started"] = static_cast<double>(cache.counters().decodesStarted - started.decodesStarted);
        state.counters["loads_dropped"] = static_cast<double>(cache.counters().loadsDropped - started.loadsDropped);
        state.counters["scrolled_px"] = kClicks * click;
        runUntil([&] { return cache.pendingLoads() == 0; }, 60000);
        QThreadPool::globalInstance()->waitForDone();
    }
}

// thumbnail_decode_camera: one decode of a camera picture's thumbnail file (640-pixel HEIC) for the
// screen, as the image cache's decode threads run it (arg 1: straight through libheif), beside the
// same file decoded through libvips (arg 0), in the same run; the processor time per decode of
// the whole process is reported too (libvips wakes worker threads of its own).
void thumbnail_decode_camera(benchmark::State& state) {
    Library& lib = library();
    if (lib.cameraThumbnailFiles.empty()) lib.makeCameraThumbnails();
    if (lib.cameraThumbnailFiles.empty()) {
        state.SkipWithError("no thumbnails could be made");
        return;
    }
    const bool direct = state.range(0) != 0;
    std::size_t i = 0;
    std::int64_t decodes = 0;
    const double cpuBefore = processorSeconds();
    for (auto _ : state) {
        const auto& file = lib.cameraThumbnailFiles[i++ % lib.cameraThumbnailFiles.size()];
        if (direct) {
            auto image = ThumbnailImageCache::decodeFile(file);
            if (!image) state.SkipWithError("a thumbnail did not decode");
            benchmark::DoNotOptimize(image);
        } else {
            auto image = decodeImage(file, 0, true);
            if (!image) state.SkipWithError("a thumbnail did not decode");
            benchmark::DoNotOptimize(image);
        }
        ++decodes;
    }
    state.counters["cpu_ms_per_decode"] = (processorSeconds() - cpuBefore) * 1000.0 / static_cast<double>(decodes);
}
BENCHMARK(thumbnail_decode_camera)->ArgName("libheif")->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// thumbnail_decode_camera_tile: the same files decoded as the image cache does for tiles of the
// arg's side in device pixels (0: not known, the file's own 640-pixel picture; 160 and 200, the
// smallest and the default tile: the small copy the file holds), with the pixels decoded per file.
void thumbnail_decode_camera_tile(benchmark::State& state) {
    Library& lib = library();
    if (lib.cameraThumbnailFiles.empty()) lib.makeCameraThumbnails();
    if (lib.cameraThumbnailFiles.empty()) {
        state.SkipWithError("no thumbnails could be made");
        return;
    }
    const int side = static_cast<int>(state.range(0));
    std::size_t i = 0;
    std::int64_t decodes = 0, pixels = 0;
    const double cpuBefore = processorSeconds();
    for (auto _ : state) {
        const auto& file = lib.cameraThumbnailFiles[i++ % lib.cameraThumbnailFiles.size()];
        auto image = ThumbnailImageCache::decodeFile(file, side);
        if (!image) {
            state.SkipWithError("a thumbnail did not decode");
            break;
        }
        pixels += static_cast<std::int64_t>(image->width()) * image->height();
        benchmark::DoNotOptimize(image);
        ++decodes;
    }
    if (decodes == 0) return;
    state.counters["cpu_ms_per_decode"] = (processorSeconds() - cpuBefore) * 1000.0 / static_cast<double>(decodes);
    state.counters["pixels_per_decode"] = static_cast<double>(pixels) / static_cast<double>(decodes);
}
BENCHMARK(thumbnail_decode_camera_tile)->ArgName("side")->Arg(0)->Arg(160)->Arg(200)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void grid_scroll_100k(benchmark::State& state) { scrollGrid(state, false); }
void grid_scroll_100k_thumbnails(benchmark::State& state) { scrollGrid(state, true); }
BENCHMARK(grid_scroll_100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(grid_scroll_100k_thumbnails)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
void grid_wheel_100k_camera(benchmark::State& state) { wheelGrid(state); }
BENCHMARK(grid_wheel_100k_camera)->ArgName("paced")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vardel::bench

int main(int argc, char** argv) { return vardel::bench::benchmarkMain(argc, argv); }
