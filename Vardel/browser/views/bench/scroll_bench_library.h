#pragma once

// What the scroll benchmarks of the grid and the table share: a real library file of a project
// "Bench" with kRecords image records (written by a child process, so that the measuring one holds
// only what the window reads of the file, as when the application opens a library), thumbnails of
// 50 pictures made by the thumbnail service, the tile source for a pass, the scroll loop that times
// each frame, the frame counters, and the program's main.

#include "Vardel/app/container_config.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QScrollBar;
class QWidget;

namespace vardel {

class MediaGridViewModel;
class ProjectEntity;
class ServiceContainer;
class ThumbnailImageCache;
class ThumbnailTileSource;

namespace bench {

constexpr int kRecords = 100000;
constexpr int kSteps = 200;

double residentMegabytes();
bool runUntil(const std::function<bool()>& done, int timeoutMs = 120000);

struct Library {
    QTemporaryDir dir;
    ContainerConfig config;
    std::unique_ptr<ServiceContainer> container;
    std::shared_ptr<ProjectEntity> project;
    std::vector<std::filesystem::path> thumbnailFiles;
    std::vector<std::filesystem::path> cameraThumbnailFiles;

    Library();
    ~Library();
    // Thumbnails of 50 pictures (the fixture pictures, cycled; drawn ones when the folder is absent).
    void makeThumbnails();
    // Thumbnails of 50 camera-sized pictures (1536 x 1024 and 1024 x 1024: gradients, shapes and
    // grain, each its own), as costly to decode as those of real photographs or renders.
    void makeCameraThumbnails();
};

// The one library of the program, kept to the end: the store outlives every view.
Library& library();

// The library, with its thumbnails when asked; false (the state skipped with the reason) when
// either could not be made.
bool prepare(benchmark::State& state, bool withThumbnails);
// The tile source of a pass: the library's thumbnails from memory, or the thumbnail service.
std::shared_ptr<ThumbnailTileSource> tileSource(bool withThumbnails);
// The tile source over the given thumbnail files: every record shows one of them.
std::shared_ptr<ThumbnailTileSource> fileTileSource(std::vector<std::filesystem::path> files);
// The processor time of the whole process (every thread) so far, in seconds.
double processorSeconds();
// Waits for the model's result; false (the state skipped) when it did not arrive.
bool awaitResult(benchmark::State& state, const MediaGridViewModel& model);

struct PassTimes {
    double applyMs = 0;       // from before the view is made until its result is shown
    double firstFrameMs = 0;  // the first grab after that
};

// The view of a pass, made by make, shown at 1440 x 900 until its first result is in, and its
// first frame grabbed; null (the state skipped) when the result did not arrive.
template <typename Make>
auto showTimed(benchmark::State& state, Make&& make, PassTimes& times) -> decltype(make()) {
    QElapsedTimer applyTimer;
    applyTimer.start();
    auto view = make();
    view->resize(1440, 900);
    view->show();
    if (!awaitResult(state, view->model())) return nullptr;
    times.applyMs = applyTimer.nsecsElapsed() / 1e6;
    QElapsedTimer layoutTimer;
    layoutTimer.start();
    view->grab();
    times.firstFrameMs = layoutTimer.nsecsElapsed() / 1e6;
    return view;
}

// kSteps steps of the scroll bar, with a grab of view timed after each. With thumbnails the
// pictures of the new band are decoded before the frame is timed; without, the scroll and the
// events it posts are in the frame, and the part before the grab is kept in scrolls too.
struct ScrollFrames {
    std::vector<double> frames;   // sorted, in milliseconds
    std::vector<double> scrolls;  // sorted, in milliseconds; without thumbnails only
};
ScrollFrames scrollThrough(QWidget& view, QScrollBar& bar, ThumbnailImageCache& cache, bool withThumbnails);

// The counters of every pass: load, first frame, frame median / p95 / max, resident memory.
void reportFrames(benchmark::State& state, const PassTimes& times, const std::vector<double>& frames);

// Writes the library for the parent when asked (--write-library <folder>), else runs the benchmarks.
int benchmarkMain(int argc, char** argv);

}  // namespace bench
}  // namespace vardel
