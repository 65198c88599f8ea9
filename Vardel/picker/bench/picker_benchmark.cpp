// The start window with 500 projects: the time to its first paint, to the covers on screen, and
// the longest pause of the GUI thread while all 500 folders are probed, one of them on a mount that
// never answers. Run: QT_QPA_PLATFORM=offscreen build/Vardel/picker/vardel_picker_benchmark
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/picker/folder_probe.h"
#include "Vardel/picker/views/home_view.h"
#include "Vardel/picker/views/project_picker_window_view.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/container_config.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>
#include <future>

namespace vardel {
namespace {

// Stands in for the real dialogs so that an alert cannot hold up the measurement: it is answered
// at once with -1 and nothing is shown.
class QuietDialogs : public PickerDialogs {
public:
    void showAlert(QWidget*, const PickerAlert&, std::function<void(int)> done) override { done(-1); }
};

qint64 threadCpuNanoseconds() {
    // The clock counts only while the calling thread runs, so this has to be called on the GUI
    // thread. 2 s and 5 ns give 2000000005.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs the event loop until done holds; the longest gap between two turns is kept in pause, and
// the most CPU time the GUI thread spent between two turns in cpuPause (which a loaded machine's
// scheduling does not inflate).
qint64 cpuPause = 0;
// Only ever raises longestPause and cpuPause. The caller starts longestPause at zero for each
// phase, while cpuPause carries on across phases. Gives false when the time runs out first.
bool runUntil(const std::function<bool()>& done, qint64& longestPause, int timeoutMs = 60000) {
    QElapsedTimer total, gap;
    total.start();
    gap.start();
    qint64 cpuMark = threadCpuNanoseconds();
    QTimer tick;
    // Ticks every millisecond, so a gap of about 1 ms is the normal reading. If a slot holds the
    // thread for 40 ms, the next tick comes that much later and records it.
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestPause = std::max(longestPause, gap.nsecsElapsed());
        gap.restart();
        const qint64 cpu = threadCpuNanoseconds();
        cpuPause = std::max(cpuPause, cpu - cpuMark);
        cpuMark = cpu;
    });
    tick.start();
    while (!done()) {
        if (total.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void PickerWithFiveHundredProjects(benchmark::State& state) {
    for (auto _ : state) {
        QTemporaryDir dir;
        const std::filesystem::path root(dir.path().toStdString());
        const ContainerConfig config = ContainerConfig::forTests(root);
        {
            ServiceContainer container;
            registerStandardServices(container, config);
            auto& projects = container.resolve<ProjectService>(services::projectService);
            auto& context = projects.context();
            QUuid stuck;
            for (int i = 0; i < 500; ++i) {
                const auto folder = root / "folders" / ("Project " + std::to_string(i));
                // The folders really exist, so the system probe has something to find for every
                // project but the stuck one.
                std::filesystem::create_directories(folder);
                auto project = projects.createProject("Project " + std::to_string(i), folder);
                if (i == 250) stuck = project->id();
                for (int m = 0; m < 4; ++m) {
                    auto media = context.insert<MediaEntity>();
                    media->setRelativePath("image-" + std::to_string(m) + ".png");
                    // The dates are one second apart, so the four images of a project have a
                    // definite order by file date. Only records are made, 2000 in all, and no
                    // image files.
                    media->setFileDate(QDateTime::currentDateTime().addSecs(m));
                    media->setCreatedAt(QDateTime::currentDateTime());
                    media->setProject(project);
                }
            }
            context.save();

            // One folder on a mount that never answers: its probe blocks until the end.
            auto hang = std::make_shared<std::promise<void>>();
            // A shared future lets any number of probe threads wait on the same gate. The probe
            // function holds it by shared pointer, so it stays valid for a thread that is still
            // blocked.
            auto gate = std::make_shared<std::shared_future<void>>(hang->get_future().share());
            FolderProber prober(
                [gate, stuck](const QUuid& id, const QByteArray& bookmark) {
                    if (id == stuck) gate->wait();
                    return FolderProber::systemProbe(BookmarkResolver::system(), id, bookmark);
                },
                ProjectBookmarkAccess::shared());
            // The gate opens only after the counters are set, so while measuring it is this limit,
            // not an answer, that has to end the stuck probe.
            prober.setTimeout(std::chrono::milliseconds(2000));
            QuietDialogs dialogs;
            PickerWindowEnvironment env{
                ProjectPickerViewModel::Services{container.resolve<AppState>(services::appState), projects,
                                                 container.resolve<BookmarkLookupQueue>(services::openingBookmarkLookups),
                                                 nullptr, container.resolve<AppSettings>(services::appDefaults)},
                prober, nullptr, dialogs, nullptr, {}, {}, {}, {}, nullptr};

            // Started before the window is built, so its construction counts towards the first
            // paint.
            QElapsedTimer clock;
            clock.start();
            qint64 pause = 0;
            ProjectPickerWindowView view(std::move(env));
            view.resize(1280, 820);
            view.show();
            QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);
            // Rendering into an image paints at once on this thread, so the time does not depend
            // on when the platform would show the window.
            view.render(&target);
            const double firstPaint = double(clock.nsecsElapsed()) / 1e6;
            RecentProjectsViewModel& recent = view.recentProjects();
            // Waits both for the covers to finish and for the item counts of all 500 projects to
            // arrive.
            runUntil([&] { return !recent.isLoadingCovers() && recent.itemCounts().size() == 500; }, pause);
            view.render(&target);
            const double coversShown = double(clock.nsecsElapsed()) / 1e6;
            qint64 probePause = 0;
            runUntil([&] { return recent.runningProbeRuns() == 0; }, probePause);
            const double probesDone = double(clock.nsecsElapsed()) / 1e6;
            state.counters["first_paint_ms"] = firstPaint;
            state.counters["covers_shown_ms"] = coversShown;
            state.counters["probes_done_ms"] = probesDone;
            // The covers' phase includes the first layout of the grid; the probes' phase is the rest.
            state.counters["longest_pause_covers_ms"] = double(pause) / 1e6;
            state.counters["longest_pause_probes_ms"] = double(probePause) / 1e6;
            state.counters["longest_gui_cpu_between_turns_ms"] = double(cpuPause) / 1e6;
            // Counters are numbers, so this reads 1 when the stuck folder was marked broken and 0
            // otherwise.
            state.counters["stuck_folder_broken"] = recent.cardStatus().value(stuck).folder == FolderState::broken;
            // Lets the blocked probe finish. The loop after it then gives the probe threads up to
            // five seconds to end while the prober and the container are still alive.
            hang->set_value();
            QElapsedTimer wait;
            wait.start();
            while (FolderProber::livingThreads() > 0 && wait.elapsed() < 5000) QCoreApplication::processEvents();
        }
        // Runs after the container is gone but before the temporary folder is deleted, so no pool
        // task is still using the files.
        QThreadPool::globalInstance()->waitForDone();
    }
}
// Creating the 500 projects happens inside the timed loop, so the benchmark's own time includes
// it. The counters hold the figures of interest, and a single iteration sets them once.
BENCHMARK(PickerWithFiveHundredProjects)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vardel

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform when constructed. A value set by
    // the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication takes its own options out of argc and argv, and the benchmark library then
    // parses what is left.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
