// How fast the viewer shows a camera-sized JPEG: opening a 4000 × 3000 picture at a 1440 × 900
// viewport (time to the first full picture; also for a picture stored as cameras store them),
// stepping to a neighbour that the prefetch has decoded (time to its picture), and 50 steps
// through a folder of such pictures at the pace of a user who looks at each for half a second
// (median and worst time per step). Uses the real decode, cache, gate and prefetch through the
// viewer model over a real library. The "OnScreen" runs do the same through the real viewer widget
// on a screen of scale 2 (offscreen platform): the time until the picture has been painted, and the
// longest turn of the GUI thread from the step until the crossfade has ended.
//
//   build/Vardel/viewer/vardel_viewer_benchmark --benchmark_repetitions=5

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/views/full_size_media_view.h"
#include "Vardel/viewer/views/full_size_media_view_model.h"
#include "Vardel/viewer/views/viewer_canvas.h"
#include "Vardel/viewer/viewer_services.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// How the pictures are stored: heavy noise with full-resolution colour (a hard case for the entropy
// decode), or as cameras store photographs, with colour at half resolution and the grain of a
// clean exposure.
enum class Storage { heavyNoise, cameraLike };

// A camera-sized JPEG: noise over gradients, so the entropy decode does real work.
void writeCameraJpeg(const fs::path& path, int seed, Storage storage) {
    provenix::startVips();
    const double sigma = storage == Storage::heavyNoise ? 30 : 10;
    vips::VImage noise =
        vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", sigma)->set("mean", 0));
    vips::VImage x = vips::VImage::xyz(4000, 3000)[0] * (255.0 / 4000);
    vips::VImage y = vips::VImage::xyz(4000, 3000)[1] * (255.0 / 3000);
    vips::VImage picture = (x + noise + seed * 10).bandjoin(y + noise).bandjoin((x + y) / 2 + noise);
    picture = picture.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    auto* options = vips::VImage::option()->set("Q", 90);
    if (storage == Storage::cameraLike) options->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON);
    picture.jpegsave(path.c_str(), options);
}

class Library : public test::WindowFixture {
public:
    void TestBody() override {}
    explicit Library(int pictures, Storage storage = Storage::heavyNoise) {
        project = makeProject("camera");
        window = makeWindow(project->id());
        for (int i = 0; i < pictures; ++i) {
            const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
            writeCameraJpeg(folderOf(project) / name, i, storage);
            auto media = newMedia(project, name, {}, i);
            media->setWidth(4000);
            media->setHeight(3000);
            media->setFileSize(static_cast<std::int64_t>(fs::file_size(folderOf(project) / name)));
            records.push_back(media);
        }
        view().save();
        std::vector<QUuid> order;
        for (const auto& m : records) order.push_back(m->id());
        window->selection().setDisplayOrder(order);
        window->selection().setMediaResolver([this](const QUuid& id) -> std::shared_ptr<MediaEntity> {
            for (const auto& m : records)
                if (m->id() == id) return m;
            return nullptr;
        });
        auto services = ViewerServices::from(*window);
        services.projectFolder = [this] { return std::optional(folderOf(project)); };
        model = std::make_unique<FullSizeMediaViewModel>(*window, services);
        model->setScreen(2.0, 2880);
        model->setViewportSize({1440, 900});
        model->attach(false);
    }
    ~Library() override { model.reset(); }

    // Opens the record and waits for its picture; the time from the selection to the picture.
    double openSeconds(const std::shared_ptr<MediaEntity>& media) {
        QElapsedTimer timer;
        timer.start();
        window->selection().setOpenMedia(media);
        while (!(model->selectedMedia() == media && model->hasDisplayedImage())) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return static_cast<double>(timer.nsecsElapsed()) / 1e9;
    }
    void waitForPrefetch() {
        for (;;) {
            bool done = true;
            for (const auto& [key, job] : model->prefetchJobs()) done = done && job->isFinished();
            if (done) return;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
    }

    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<ProjectWindowState> window;
    std::vector<std::shared_ptr<MediaEntity>> records;
    std::unique_ptr<FullSizeMediaViewModel> model;
};

// The real viewer widget over the same library, 1440 × 900 points on the scale-2 offscreen screen.
class ScreenLibrary : public Library {
public:
    explicit ScreenLibrary(int pictures) : Library(pictures) {
        model.reset();
        auto services = ViewerServices::from(*window);
        services.projectFolder = [this] { return std::optional(folderOf(project)); };
        view = std::make_unique<FullSizeMediaView>(*window, services);
        view->resize(1440, 900);
        view->show();
        view->canvas().installEventFilter(&painted);
        QCoreApplication::processEvents();
    }
    ~ScreenLibrary() override { view.reset(); }

    // Notes which picture a paint of the canvas is about to draw.
    struct PaintWatch : QObject {
        qint64 pictureKey = 0;
        bool eventFilter(QObject* target, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                pictureKey = static_cast<ViewerCanvas*>(target)->content().picture.cacheKey();
            return false;
        }
    };

    // From the selection until the record's picture has been painted; the longest event-loop turn
    // until then and on through the crossfade goes into longestTurn.
    double openSeconds(const std::shared_ptr<MediaEntity>& media, double& longestTurn) {
        FullSizeMediaViewModel& m = view->model();
        QElapsedTimer timer;
        timer.start();
        QElapsedTimer turn;
        turn.start();
        window->selection().setOpenMedia(media);
        longestTurn = std::max(longestTurn, static_cast<double>(turn.nsecsElapsed()) / 1e6);
        const auto shown = [&] {
            return m.selectedMedia() == media && m.hasDisplayedImage() &&
                   painted.pictureKey == m.displayedImage().cacheKey();
        };
        while (!shown()) {
            turn.restart();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            longestTurn = std::max(longestTurn, static_cast<double>(turn.nsecsElapsed()) / 1e6);
        }
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < until) {
            turn.restart();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            longestTurn = std::max(longestTurn, static_cast<double>(turn.nsecsElapsed()) / 1e6);
        }
        return seconds;
    }
    void waitForScreenPrefetch() {
        for (;;) {
            bool done = true;
            for (const auto& [key, job] : view->model().prefetchJobs()) done = done && job->isFinished();
            if (done) return;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
    }

    PaintWatch painted;
    std::unique_ptr<FullSizeMediaView> view;
};

void clearCache() {
    // More small entries than the whole cache holds push every picture out.
    const std::int64_t fillers = DecodedImageCache::defaultByteLimit / (4 * 256 * 256) + 16;
    for (std::int64_t i = 0; i < fillers; ++i) {
        DecodedImage filler;
        filler.width = 256;
        filler.height = 256;
        filler.pixels = QByteArray(4 * 256 * 256, '\0');
        DecodedImageCache::shared().insert(filler, {"filler", std::to_string(i), 1}, filler.cost());
    }
}

void BM_OpenCameraJpeg(benchmark::State& state) {
    Library library(3);
    for (auto _ : state) {
        clearCache();
        library.window->selection().setOpenMedia(nullptr);
        QCoreApplication::processEvents();
        const double seconds = library.openSeconds(library.records[1]);
        state.SetIterationTime(seconds);
        library.waitForPrefetch();
    }
    state.counters["bucket"] = library.model->requestedBucket();
}
BENCHMARK(BM_OpenCameraJpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same open of a picture stored as a camera stores it.
void BM_OpenCameraLikeJpeg(benchmark::State& state) {
    Library library(3, Storage::cameraLike);
    for (auto _ : state) {
        clearCache();
        library.window->selection().setOpenMedia(nullptr);
        QCoreApplication::processEvents();
        state.SetIterationTime(library.openSeconds(library.records[1]));
        library.waitForPrefetch();
    }
    state.counters["file_mb"] = static_cast<double>(library.records[1]->fileSize()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenCameraLikeJpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepToPrefetchedNeighbour(benchmark::State& state) {
    Library library(3);
    for (auto _ : state) {
        clearCache();
        library.openSeconds(library.records[1]);
        library.waitForPrefetch();
        state.SetIterationTime(library.openSeconds(library.records[2]));
        library.waitForPrefetch();
    }
}
BENCHMARK(BM_StepToPrefetchedNeighbour)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FiftySteps(benchmark::State& state) {
    Library library(10);
    std::vector<double> steps;
    const auto look = [&] {
        // The user looks at the picture for a moment, while the neighbours decode.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    for (auto _ : state) {
        clearCache();
        steps.clear();
        // The folder is opened first (a cold open, measured above); then the steps.
        library.openSeconds(library.records[0]);
        look();
        double total = 0;
        for (int i = 1; i <= 50; ++i) {
            const double seconds = library.openSeconds(library.records[static_cast<std::size_t>(i) % library.records.size()]);
            steps.push_back(seconds);
            total += seconds;
            look();
        }
        state.SetIterationTime(total);
    }
    std::sort(steps.begin(), steps.end());
    state.counters["median_ms"] = steps[steps.size() / 2] * 1000;
    state.counters["p90_ms"] = steps[steps.size() * 9 / 10] * 1000;
    state.counters["worst_ms"] = steps.back() * 1000;
}
BENCHMARK(BM_FiftySteps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenCameraJpegOnScreen(benchmark::State& state) {
    ScreenLibrary library(3);
    double longestTurn = 0;
    for (auto _ : state) {
        clearCache();
        library.window->selection().setOpenMedia(nullptr);
        QCoreApplication::processEvents();
        state.SetIterationTime(library.openSeconds(library.records[1], longestTurn));
        library.waitForScreenPrefetch();
    }
    state.counters["bucket"] = library.view->model().requestedBucket();
    state.counters["longest_gui_turn_ms"] = longestTurn;
}
BENCHMARK(BM_OpenCameraJpegOnScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StepToPrefetchedNeighbourOnScreen(benchmark::State& state) {
    ScreenLibrary library(3);
    double longestTurn = 0;
    for (auto _ : state) {
        clearCache();
        double opening = 0;
        library.openSeconds(library.records[1], opening);
        library.waitForScreenPrefetch();
        state.SetIterationTime(library.openSeconds(library.records[2], longestTurn));
        library.waitForScreenPrefetch();
    }
    state.counters["longest_gui_turn_ms"] = longestTurn;
}
BENCHMARK(BM_StepToPrefetchedNeighbourOnScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vardel

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A screen of scale 2, as the model runs assume.
    if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
