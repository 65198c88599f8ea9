// table_scroll_100k: the library table of a project with 100,000 records in a real library file,
// offscreen at 1440 x 900: the time to load the result and show the table, then 200 scroll steps
// with a grab of the view after each, as frame times (median, p95, max), without thumbnails and
// with real thumbnails in memory (made by the thumbnail service from 50 pictures cycled from the
// fixture folder); then a select-all and the frame after it, and the resident memory at the end.
// Run: QT_QPA_PLATFORM=offscreen build/Vardel/browser/views/vardel_browser_table_benchmark
#include "Vardel/browser/views/bench/scroll_bench_library.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/media_table_grid.h"
#include "Vardel/browser/views/media_table_view.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QThreadPool>

#include <memory>

namespace vardel::bench {
namespace {

void scrollTable(benchmark::State& state, bool withThumbnails) {
    if (!prepare(state, withThumbnails)) return;
    Library& lib = library();
    for (auto _ : state) {
        ProjectWindowState window(*lib.container, lib.project->id());
        ThumbnailImageCache cache;
        PassTimes times;
        const auto make = [&] {
            return std::make_unique<MediaTableView>(window, tileSource(withThumbnails), nullptr, nullptr, &cache);
        };
        const auto view = showTimed(state, make, times);
        if (!view) return;

        // Without thumbnails the scroll and the band's new records are timed apart from the paint.
        const ScrollFrames scrolled = scrollThrough(*view, *view->table().verticalScrollBar(), cache, withThumbnails);
        // Select all through the table, as Ctrl+A does, until the window holds every record.
        QElapsedTimer selectTimer;
        selectTimer.start();
        view->table().selectAll();
        runUntil([&] { return window.selection().selectedMediaIDs().size() == kRecords; }, 60000);
        QCoreApplication::processEvents();
        view->grab();
        const double selectAllMs = selectTimer.nsecsElapsed() / 1e6;

        reportFrames(state, times, scrolled.frames);
        state.counters["select_all_ms"] = selectAllMs;
        if (!scrolled.scrolls.empty())
            state.counters["scroll_median_ms"] = scrolled.scrolls[scrolled.scrolls.size() / 2];
        const auto band = view->table().band();
        state.counters["band_rows"] = band ? band->second - band->first + 1 : 0;
        QThreadPool::globalInstance()->waitForDone();
    }
}

void table_scroll_100k(benchmark::State& state) { scrollTable(state, false); }
void table_scroll_100k_thumbnails(benchmark::State& state) { scrollTable(state, true); }
BENCHMARK(table_scroll_100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(table_scroll_100k_thumbnails)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vardel::bench

int main(int argc, char** argv) { return vardel::bench::benchmarkMain(argc, argv); }
