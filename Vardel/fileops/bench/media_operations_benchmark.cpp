// Media file operation figures through the media service, with the store on disk and the media
// change feed listening as a project window does: renaming a folder that holds 50,000 records,
// trashing 1,000 files into the freedesktop trash, and a batch edit of 10,000 records. Each
// iteration also reports the longest pause of the GUI thread, measured with a 1 ms heartbeat timer
// ("gui_pause_ms", the longest gap between two beats less the beat itself), and the longest single
// event the GUI thread handled, in wall time and in that thread's CPU time ("gui_step_ms",
// "gui_step_cpu_ms"; the CPU figure is the one that stays put on a busy machine). The argument of each
// benchmark is 1 with the feed subscribed and 0 without it, to tell the service's own pauses from
// those of the feed.
//
//   vardel_media_operations_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/media_metadata.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

// Beats every millisecond on the GUI thread and keeps the longest gap between two beats.
class GuiPauseMeter {
public:
    GuiPauseMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // The longest pause in milliseconds since start().
    double stop() {
        timer_.stop();
        return std::max(0.0, static_cast<double>(longest_) / 1e6 - 1.0);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Times each event the GUI thread handles (outermost deliveries only) and the operations' entry
// calls.
class StepTimedApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != thread()) return QCoreApplication::notify(receiver, event);
        if (depth_++ > 0) {
            const bool handled = QCoreApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        bool handled = false;
        timed([&] { handled = QCoreApplication::notify(receiver, event); });
        --depth_;
        return handled;
    }

    // Runs one step on the GUI thread and counts it with the events.
    template <typename F>
    static void timed(F&& step) {
        QElapsedTimer wall;
        wall.start();
        const double cpuStart = threadCpuMilliseconds();
        step();
        longestCpu_ = std::max(longestCpu_, threadCpuMilliseconds() - cpuStart);
        longestWall_ = std::max(longestWall_, static_cast<double>(wall.nsecsElapsed()) / 1e6);
    }

    static void reset() { longestWall_ = longestCpu_ = 0; }
    static double longestWall() { return longestWall_; }
    static double longestCpu() { return longestCpu_; }

private:
    static double threadCpuMilliseconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }

    int depth_ = 0;
    static inline double longestWall_ = 0;
    static inline double longestCpu_ = 0;
};

// The longest GUI step over the timed parts of the benchmark.
struct GuiSteps {
    double wall = 0;
    double cpu = 0;
    void start() { StepTimedApplication::reset(); }
    void stop() {
        wall = std::max(wall, StepTimedApplication::longestWall());
        cpu = std::max(cpu, StepTimedApplication::longestCpu());
    }
    void report(benchmark::State& state) const {
        state.counters["gui_step_ms"] = wall;
        state.counters["gui_step_cpu_ms"] = cpu;
    }
};

template <typename T>
void awaitOnGuiThread(const QFuture<T>& future) {
    if (future.isFinished()) return;
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    loop.exec();
}

// Lets queued change notifications reach the view context and the feed.
void drainEvents() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// One library on disk with one project, a media service and a feed subscription.
struct Library {
    QTemporaryDir dir;
    fs::path root;
    std::shared_ptr<LibraryStore> store;
    std::shared_ptr<ProjectEntity> project;
    FolderOperationTracker tracker;
    std::unique_ptr<MediaService> service;
    std::unique_ptr<MediaChangeSubscription> subscription;
    int events = 0;

    explicit Library(bool withFeed = true) {
        const fs::path base = dir.path().toStdString();
        root = base / "Project";
        fs::create_directories(root);
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((base / "data").string()));
        store = LibraryStore::openFile(base / "Vardel.sqlite");
        project = store->viewContext().insert<ProjectEntity>();
        project->setName("Renders");
        project->setFolderPath(root.string());
        store->viewContext().save();
        service = std::make_unique<MediaService>(store, tracker, [](const QUuid&) {});
        if (withFeed) subscription = MediaChangeFeed::of(*store).subscribe(project->id(), {});
        if (subscription) QObject::connect(subscription.get(), &MediaChangeSubscription::triggered, [this] { ++events; });
    }
    ~Library() {
        subscription.reset();
        service.reset();
        project.reset();
        drainEvents();
        store->close();
    }

    // Inserts records at the given paths in one background save; their ids in order.
    std::vector<QUuid> addRecords(const std::vector<std::string>& paths) {
        auto background = store->newBackgroundContext();
        auto owner = std::static_pointer_cast<ProjectEntity>(
            background->objectWithId(ProjectEntity::entityName, project->id()));
        std::vector<QUuid> ids;
        ids.reserve(paths.size());
        // Each record with its own file date and size, as a scan leaves them.
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1767225600);
        for (const auto& path : paths) {
            MediaMetadata metadata;
            metadata.relativePath = path;
            metadata.fileDate = start.addSecs(static_cast<qint64>(ids.size()) * 7);
            metadata.fileSize = 1000000 + static_cast<std::int64_t>(ids.size());
            metadata.prompt = "a lighthouse at dusk";
            metadata.model = "flux";
            metadata.steps = 28;
            auto media = background->insert<MediaEntity>();
            media->apply(metadata);
            media->setProject(owner);
            media->updateSearchableText();
            ids.push_back(media->id());
        }
        background->save();
        drainEvents();
        return ids;
    }
};

void BM_RenameFolderOf50000Records(benchmark::State& state) {
    Library library(state.range(0) != 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 50000; ++i)
        paths.push_back("big/part" + std::to_string(i % 50) + "/render" + std::to_string(i) + ".png");
    for (int i = 0; i < 10000; ++i) paths.push_back("other/render" + std::to_string(i) + ".png");
    const auto ids = library.addRecords(paths);
    fs::create_directories(library.root / "big/part0");
    writeFile(library.root / "big/part0/render0.png", "png");
    // A window's worth of records held in the view context, as the grid holds them.
    const auto visible = library.service->fetchMedia(std::vector<QUuid>(ids.begin(), ids.begin() + 200));

    GuiPauseMeter meter;
    GuiSteps steps;
    double longestPause = 0;
    bool forward = true;
    for (auto _ : state) {
        meter.start();
        steps.start();
        QElapsedTimer elapsed;
        elapsed.start();
        QFuture<std::optional<FileFailureReason>> future;
        StepTimedApplication::timed([&] {
            future = library.service->renameFolder(forward ? "big" : "big renamed", forward ? "big renamed" : "big",
                                                   library.project, library.root);
        });
        awaitOnGuiThread(future);
        state.SetIterationTime(static_cast<double>(elapsed.nsecsElapsed()) / 1e9);
        drainEvents();
        longestPause = std::max(longestPause, meter.stop());
        steps.stop();
        if (future.result()) {
            state.SkipWithError(future.result()->message().c_str());
            break;
        }
        forward = !forward;
    }
    state.counters["gui_pause_ms"] = longestPause;
    steps.report(state);
    state.counters["records"] = 50000;
}
BENCHMARK(BM_RenameFolderOf50000Records)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_Trash1000Files(benchmark::State& state) {
    Library library(state.range(0) != 0);
    // Records the window does not show, so that every iteration starts from the same library.
    std::vector<std::string> others;
    for (int i = 0; i < 20000; ++i) others.push_back("kept/render" + std::to_string(i) + ".png");
    library.addRecords(others);

    GuiPauseMeter meter;
    GuiSteps steps;
    double longestPause = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = "trash" + std::to_string(round++);
        fs::create_directories(library.root / folder);
        std::vector<std::string> paths;
        for (int i = 0; i < 1000; ++i) {
            paths.push_back(folder + "/render" + std::to_string(i) + ".png");
            writeFile(library.root / paths.back(), "png " + std::to_string(i));
        }
        const auto records = library.service->fetchMedia(library.addRecords(paths));
        state.ResumeTiming();

        meter.start();
        steps.start();
        QElapsedTimer elapsed;
        elapsed.start();
        QFuture<MediaService::TrashResult> future;
        StepTimedApplication::timed([&] { future = library.service->trashMedia(records, library.project, library.root); });
        awaitOnGuiThread(future);
        state.SetIterationTime(static_cast<double>(elapsed.nsecsElapsed()) / 1e9);
        drainEvents();
        longestPause = std::max(longestPause, meter.stop());
        steps.stop();
        if (future.result().deletedCount != 1000) {
            state.SkipWithError("not every file was trashed");
            break;
        }
    }
    state.counters["gui_pause_ms"] = longestPause;
    steps.report(state);
}
BENCHMARK(BM_Trash1000Files)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_BatchEditOf10000Records(benchmark::State& state) {
    Library library(state.range(0) != 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 10000; ++i) paths.push_back("batch/render" + std::to_string(i) + ".png");
    const auto ids = library.addRecords(paths);
    const auto visible = library.service->fetchMedia(std::vector<QUuid>(ids.begin(), ids.begin() + 200));

    GuiPauseMeter meter;
    GuiSteps steps;
    double longestPause = 0;
    int round = 0;
    for (auto _ : state) {
        MediaService::MetadataSnapshot values;
        values.prompt = "a lighthouse in fog, take " + std::to_string(round++);
        meter.start();
        steps.start();
        QElapsedTimer elapsed;
        elapsed.start();
        QFuture<std::optional<MediaService::SnapshotMap>> future;
        StepTimedApplication::timed(
            [&] { future = library.service->applyBatchMetadata(values, ids, library.project->id()); });
        awaitOnGuiThread(future);
        state.SetIterationTime(static_cast<double>(elapsed.nsecsElapsed()) / 1e9);
        drainEvents();
        longestPause = std::max(longestPause, meter.stop());
        steps.stop();
        if (!future.result() || future.result()->size() != 10000) {
            state.SkipWithError("the batch write failed");
            break;
        }
    }
    state.counters["gui_pause_ms"] = longestPause;
    steps.report(state);
}
BENCHMARK(BM_BatchEditOf10000Records)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
    StepTimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
