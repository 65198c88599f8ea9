// Time to a saved upscale of one 512 x 512 picture to 2048 x 2048: through the local upscale
// service (enqueue to the PNG saved beside its source in a project folder) against lumagen alone
// on the same request in the same run (launch to its "done"). The difference is what the service
// adds: the prepared copy, the metadata, the check of the result and the save. Built, never run by CI.
//
//   vardel_upscale_service_bench MODEL_FOLDER [LUMAGEN]
//
// MODEL_FOLDER is a SeedVR2 folder in the real layout; VARDEL_BENCH_ARCHITECTURE=tiny runs lumagen's
// tiny test architecture on a folder that vardel_upscale_tiny_model wrote. VARDEL_BENCH_THREADS
// (default 8) sets the worker's threads.

// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/library/project_service.h"
#include "Vardel/local/local_starting_image.h"
#include "Vardel/local/local_worker_protocol.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/upscale/local_upscale_service.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

fs::path modelFolder;
fs::path lumagen;

LocalWorkerRuntime runtime(const fs::path& temporary) {
    LocalWorkerRuntime r;
    r.executableURL = lumagen;
    const char* threads = std::getenv("VARDEL_BENCH_THREADS");
    r.environment = {{"TMPDIR", temporary.string()}, {"HOME", temporary.string()},
                     {"VARDEL_WORKER_THREADS", threads && *threads ? threads : "8"}, {"OMP_WAIT_POLICY", "PASSIVE"}};
    if (const char* a = std::getenv("VARDEL_BENCH_ARCHITECTURE"); a && *a)
        r.environment["VARDEL_WORKER_SEEDVR2_ARCHITECTURE"] = a;
    return r;
}

fs::path writeSource(const fs::path& file) {
    QImage image(512, 512, QImage::Format_RGB32);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) image.setPixel(x, y, qRgb(x / 2, y / 2, (x ^ y) & 255));
    fs::create_directories(file.parent_path());
    image.save(QString::fromStdString(file.string()), "PNG");
    return file;
}

// Runs the event loop for up to 50 ms, sleeping while nothing happens (processEvents with a time
// limit would return at once and spin, taking a processor from the worker).
void waitForEvents() {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
}

void lumagenAlone(benchmark::State& state) {
    QTemporaryDir dir;
    const fs::path base = dir.path().toStdString();
    const fs::path source = writeSource(base / "source.png");
    for (auto _ : state) {
        LocalWorkerUpscaleRequest w;
        w.jobID = "bench";
        w.modelDirectory = modelFolder.string();
        w.sourceImagePath = source.string();
        w.scale = 4;
        w.softness = 0.5;
        w.seed = 42;
        w.outputPath = (base / "alone.png").string();
        std::mutex m;
        std::condition_variable changed;
        bool woke = false;
        QElapsedTimer timer;
        timer.start();
        SubprocessWorker worker(runtime(base), {});
        worker.upscaleOutputStream(w, "bench", [&] {
            std::lock_guard g(m);
            woke = true;
            changed.notify_all();
        });
        bool done = false, exited = false;
        while (!exited) {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return woke; });
            woke = false;
            lock.unlock();
            for (auto& o : worker.takeOutputs()) {
                if (std::holds_alternative<LocalWorkerExit>(o)) exited = true;
                else if (std::get<LocalWorkerEvent>(o).as<LocalWorkerEvent::Done>() && !done) {
                    done = true;
                    state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
                    worker.closeInput();
                }
            }
        }
        if (!done) state.SkipWithError("lumagen did not finish the upscale");
        fs::remove(base / "alone.png");
    }
}

void throughTheService(benchmark::State& state) {
    QTemporaryDir dir;
    const fs::path base = dir.path().toStdString();
    auto library = LibraryStore::openInMemory();
    ProjectService projects{library->viewContext()};
    GenerationHistoryService history{library->viewContext()};
    const fs::path folder = base / "Project";
    const fs::path source = writeSource(folder / "source.png");
    auto project = projects.createProject("Bench", folder);
    GenerationService::Dependencies gd;
    gd.projectService = &projects;
    gd.historyService = &history;
    GenerationService generation(gd);
    LocalWorkerGate gate;
    LocalUpscaleService::Dependencies d;
    d.events = &generation;
    d.eventsObject = &generation;
    d.gate = &gate;
    d.rootDirectory = base / "LocalUpscalers";
    d.upscaler.files.clear();  // the folder given is the installation
    fs::create_directories(d.rootDirectory);
    fs::create_directory_symlink(fs::absolute(modelFolder), d.rootDirectory / d.upscaler.id);
    d.makeWorker = [&] { return std::make_shared<SubprocessWorker>(runtime(base), &SubprocessWorker::logExit); };
    LocalUpscaleService service(std::move(d));
    generation.registerBackend(std::shared_ptr<GenerationBackend>(&service, [](GenerationBackend*) {}));
    for (auto _ : state) {
        LocalUpscaleRequest r;
        r.projectID = project->id();
        r.source = source;
        r.pixelWidth = 512;
        r.pixelHeight = 512;
        r.size = LocalUpscaleSize::factor(4);
        r.softness = 0.5;
        QElapsedTimer timer;
        timer.start();
        const auto job = service.enqueue(r);
        if (!job) {
            state.SkipWithError("the service refused the upscale");
            break;
        }
        while (generation.job(job->id)->status.isLive() || !generation.publishing().empty()) waitForEvents();
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        if (generation.job(job->id)->status.kind() != GenerationJobStatus::Kind::completed)
            state.SkipWithError(generation.job(job->id)->status.message().c_str());
        while (service.isBusy()) waitForEvents();
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path() != source) fs::remove(e.path());
    }
}

}  // namespace

BENCHMARK(lumagenAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(throughTheService)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (VIPS_INIT(argv[0])) return 1;
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER [LUMAGEN]\n", argv[0]);
        return 2;
    }
    modelFolder = argv[1];
    lumagen = argc > 2 ? fs::path(argv[2]) : fs::path(VARDEL_UPSCALE_LUMAGEN);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
