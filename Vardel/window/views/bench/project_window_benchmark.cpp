// Opening the window of a project of 100,000 records that were scanned before: the time from the
// open request to the window's first painted content, and the longest pause of the GUI thread
// while the window's counts, title and toolbar fill in afterwards (a 1 ms timer notes every gap
// between its ticks). The opening scan is started but held, so that the library stays as it is
// (its files do not exist) and only the window is measured.

#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/container_config.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/views/project_toolbar.h"
#include "Vardel/window/views/project_window_view.h"

#include <QApplication>
#include <QPromise>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

using namespace vardel;

constexpr int recordCount = 100000;

struct Library {
    QTemporaryDir dir;
    ContainerConfig config{ContainerConfig::forTests(std::filesystem::path(dir.path().toStdString()))};
    std::unique_ptr<ServiceContainer> container = std::make_unique<ServiceContainer>();
    QUuid projectID;

    Library() {
        config.inMemoryStore = false;
        registerStandardServices(*container, config);
        const auto folder = std::filesystem::path(dir.path().toStdString()) / "Project";
        std::filesystem::create_directories(folder);
        projectID = container->resolve<ProjectService>(services::projectService).createProject("Bench", folder)->id();
        auto& store = *container->resolve<LibraryAccess>(services::library).store;
        for (int chunk = 0; chunk < recordCount / 10000; ++chunk) {
            auto c = store.newBackgroundContext();
            auto project = c->objectWithId(ProjectEntity::entityName, projectID);
            for (int j = 0; j < 10000; ++j) {
                const int i = chunk * 10000 + j;
                auto media = c->insert<MediaEntity>();
                MediaMetadata m;
                m.relativePath = "folder" + std::to_string(i % 40) + "/img" + std::to_string(i) + ".png";
                m.mediaType = "image";
                m.fileDate = QDateTime::fromSecsSinceEpoch(1600000000 + i * 37LL % 90000000, QTimeZone::utc());
                m.fileSize = 100000 + i;
                media->apply(m);
                media->setRelatedObject("project", project);
                media->updateSearchableText();
            }
            c->save();
        }
        QCoreApplication::processEvents();
        ProjectRefreshCoordinator::Dependencies d;
        d.scan = [this](const QUuid&, const ScanScope&, const std::shared_ptr<ScanControl>&) {
            auto promise = std::make_shared<QPromise<ScanOutcome>>();
            promise->start();
            heldScans.push_back(promise);
            return ScanTask{promise->future(), std::make_shared<CancellationToken>()};
        };
        d.context = &container->resolve<MediaService>(services::mediaService).context();
        refresh = std::make_unique<ProjectRefreshService>(d);
    }
    std::vector<std::shared_ptr<QPromise<ScanOutcome>>> heldScans;
    std::unique_ptr<ProjectRefreshService> refresh;
};

Library& library() {
    static Library lib;
    return lib;
}

// Watches the GUI thread: the longest time between two ticks of a 1 ms timer.
struct PauseMeter {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    PauseMeter() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        timer.start();
    }
};

void BM_OpenProjectWindow(benchmark::State& state) {
    auto& lib = library();
    double firstContentMs = 0, longestPauseMs = 0;
    for (auto _ : state) {
        QElapsedTimer opening;
        opening.start();
        auto windowState = std::make_unique<ProjectWindowState>(*lib.container, lib.projectID);
        QMainWindow window;
        ProjectViewModel::Dependencies deps{*lib.refresh,
                                            lib.container->resolve<ProjectService>(services::projectService),
                                            {}, {}, std::nullopt};
        auto* view = new ProjectWindowView({*windowState, *lib.container, nullptr, deps, {}, nullptr, {}, {}}, &window);
        window.setCentralWidget(view);
        window.addToolBar(view->toolbar());
        window.resize(1400, 860);
        window.show();
        view->appear();
        (void)window.grab();  // the first frame, painted
        firstContentMs = static_cast<double>(opening.nsecsElapsed()) / 1e6;

        PauseMeter meter;
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        longestPauseMs = static_cast<double>(meter.longest) / 1e6;
        view->disappear();
    }
    state.counters["first_content_ms"] = firstContentMs;
    state.counters["longest_pause_ms"] = longestPauseMs;
}
BENCHMARK(BM_OpenProjectWindow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
