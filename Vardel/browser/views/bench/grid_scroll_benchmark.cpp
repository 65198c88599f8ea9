// grid_scroll_100k: the media grid of a project with 100,000 records in a real library file,
// offscreen at 1440 x 900: the time to load and lay the result out, then 200 viewport steps with
// a grab of the view after each, as frame times (median, p95, max), without thumbnails and with
// real thumbnails in memory (made by the thumbnail service from 50 pictures cycled from the
// fixture folder), and the resident memory at the end.
// Run: QT_QPA_PLATFORM=offscreen build/Vardel/browser/views/vardel_browser_benchmark
#include "Vardel/browser/views/bench/scroll_bench_library.h"

#include "Vardel/browser/media_grid_model.h"
#include "Vardel/browser/views/media_grid_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/components/thumbnail_image_cache.h"
#include "Vardel/store/project_entity.h"
#include "Vardel/window/project_window_state.h"

#include <QScrollBar>
#include <QThreadPool>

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

void grid_scroll_100k(benchmark::State& state) { scrollGrid(state, false); }
void grid_scroll_100k_thumbnails(benchmark::State& state) { scrollGrid(state, true); }
BENCHMARK(grid_scroll_100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(grid_scroll_100k_thumbnails)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vardel::bench

int main(int argc, char** argv) { return vardel::bench::benchmarkMain(argc, argv); }
