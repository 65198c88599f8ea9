// Time to a saved image of one Z-Image Turbo 512 x 512 job at full size: through the local
// generation service (enqueue to the PNG saved in a project folder) against lumagen alone on the
// same request in the same run (launch to its "done"). The difference is what the service adds.
// Built, never run by CI.
//
//   vardel_local_service_bench MODEL_FOLDER [LUMAGEN]
//
// MODEL_FOLDER is a full-size Z-Image Turbo folder in the real layout (the random one
// lumagen_zimage_bench writes into $HOME/.cache/lumagen-zimage-bench serves, without its "complete"
// marker: hard-link its four folders into a folder of their own); LUMAGEN defaults to the one built
// beside this program. VARDEL_BENCH_THREADS (default 8) sets the worker's threads;
// VARDEL_BENCH_ARCHITECTURE (default "production-unpinned-tokenizer", the random folder) is passed to
// the worker, "released" passes nothing. Interleave the two with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/library/project_service.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

fs::path modelFolder;

// Runs the event loop for 50 ms, sleeping between events. (processEvents with a time limit drops
// WaitForMoreEvents and would spin a core, taking it from the worker.)
void waitBriefly() {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
}

// This process's own CPU time, all threads; children are not counted.
double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
fs::path lumagen;

LocalWorkerRuntime runtime(const fs::path& temporary) {
    LocalWorkerRuntime r;
    r.executableURL = lumagen;
    const char* threads = std::getenv("VARDEL_BENCH_THREADS");
    r.environment = {{"TMPDIR", temporary.string()}, {"HOME", temporary.string()},
                     {"VARDEL_WORKER_THREADS", threads && *threads ? threads : "8"}};
    // The random folder's tokenizer is its own, not the released one; "released" runs a real download.
    const char* architecture = std::getenv("VARDEL_BENCH_ARCHITECTURE");
    const std::string name = architecture && *architecture ? architecture : "production-unpinned-tokenizer";
    if (name != "released") r.environment["VARDEL_WORKER_ZIMAGE_ARCHITECTURE"] = name;
    return r;
}

LocalGenerationRequest request() {
    LocalGenerationRequest r;
    for (const auto& m : LocalModelDescriptor::catalog())
        if (m.id == "z-image-turbo-q4") r.model = m;
    r.modelDirectory = modelFolder;
    r.prompt = "a lighthouse on a cliff at dusk, photograph";
    r.seed = 42;
    r.width = 512;
    r.height = 512;
    r.steps = 8;
    return r;
}

void lumagenAlone(benchmark::State& state) {
    QTemporaryDir dir;
    const fs::path base = dir.path().toStdString();
    for (auto _ : state) {
        LocalWorkerRequest w;
        w.jobID = "bench";
        w.modelDirectory = modelFolder.string();
        w.prompt = request().prompt;
        w.seed = 42;
        w.width = 512;
        w.height = 512;
        w.steps = 8;
        w.outputPath = (base / "alone.png").string();
        std::mutex m;
        std::condition_variable changed;
        bool woke = false;
        QElapsedTimer timer;
        timer.start();
        SubprocessWorker worker(runtime(base), {});
        worker.outputStream(w, "bench", [&] {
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
        if (!done) state.SkipWithError("lumagen did not finish the job");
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
    fs::create_directories(folder);
    auto project = projects.createProject("Bench", folder);
    GenerationService::Dependencies gd;
    gd.projectService = &projects;
    gd.historyService = &history;
    GenerationService generation(gd);
    LocalWorkerGate gate;
    LocalGenerationService::Dependencies d;
    d.events = &generation;
    d.eventsObject = &generation;
    d.gate = &gate;
    d.workingDirectory = base / "private";
    QElapsedTimer sinceEnqueue;
    qint64 spawnedAfterNs = -1;
    d.makeWorker = [&] {
        spawnedAfterNs = sinceEnqueue.nsecsElapsed();
        return std::make_shared<SubprocessWorker>(runtime(base), &SubprocessWorker::logExit);
    };
    LocalGenerationService local(std::move(d));
    generation.registerBackend(std::shared_ptr<GenerationBackend>(&local, [](GenerationBackend*) {}));
    double ownCPUSeconds = 0, beforeWorkerSeconds = 0, longestStillSeconds = 0;
    for (auto _ : state) {
        const double cpuAtStart = processCPUSeconds();
        QElapsedTimer timer;
        timer.start();
        sinceEnqueue.start();
        const auto job = local.enqueue(request(), project->id(), std::nullopt, std::nullopt, std::nullopt, 1, 1);
        // The longest time the job's status stood still: what the stall limit must stay above.
        auto seen = std::make_pair(generation.job(job.id)->status.kind(), generation.job(job.id)->status.step());
        QElapsedTimer sinceChange;
        sinceChange.start();
        while (generation.job(job.id)->status.isLive() || !generation.publishing().empty()) {
            waitBriefly();
            const auto now = std::make_pair(generation.job(job.id)->status.kind(), generation.job(job.id)->status.step());
            if (now != seen) {
                longestStillSeconds = std::max(longestStillSeconds, static_cast<double>(sinceChange.nsecsElapsed()) / 1e9);
                seen = now;
                sinceChange.start();
            }
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        ownCPUSeconds += processCPUSeconds() - cpuAtStart;
        beforeWorkerSeconds += static_cast<double>(spawnedAfterNs) / 1e9;
        if (generation.job(job.id)->status.kind() != GenerationJobStatus::Kind::completed)
            state.SkipWithError(generation.job(job.id)->status.message().c_str());
        while (local.isBusy()) waitBriefly();
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    }
    // What the application itself spends, whatever the machine's load: its CPU time (the worker is a
    // child and not counted) and the wait from the enqueue to the worker's launch.
    state.counters["app_cpu_s"] = ownCPUSeconds / static_cast<double>(state.iterations());
    state.counters["enqueue_to_launch_s"] = beforeWorkerSeconds / static_cast<double>(state.iterations());
    state.counters["longest_still_s"] = longestStillSeconds;
}

}  // namespace

BENCHMARK(lumagenAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(throughTheService)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER [LUMAGEN]\n", argv[0]);
        return 2;
    }
    modelFolder = argv[1];
    lumagen = argc > 2 ? fs::path(argv[2]) : fs::path(VARDEL_LOCAL_LUMAGEN);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
