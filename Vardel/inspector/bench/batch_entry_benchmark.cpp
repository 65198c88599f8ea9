// Entering batch mode on 10,000 selected records: the time until the field states are shown, and
// the longest stretch the GUI thread was kept busy meanwhile (the entry call itself, then each
// event-loop turn until the background read's result is applied).
#include "Vardel/fileops/media_service.h"
#include "Vardel/inspector/media_metadata_view_model.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/media_metadata.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/container_config.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>

namespace {

using namespace vardel;

void enterBatchMode(benchmark::State& state, bool withInspector) {
    QTemporaryDir dir;
    const std::filesystem::path root(dir.path().toStdString());
    auto config = ContainerConfig::forTests(root);
    config.inMemoryStore = false;
    ServiceContainer container;
    registerStandardServices(container, config);
    auto& media = container.resolve<MediaService>(services::mediaService);
    std::filesystem::create_directories(root / "p");
    auto project = container.resolve<ProjectService>(services::projectService).createProject("p", root / "p");
    std::vector<std::shared_ptr<MediaEntity>> records;
    QSet<QUuid> ids;
    for (int i = 0; i < 10000; ++i) {
        auto record = media.context().insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = "f/" + std::to_string(i) + ".png";
        m.mediaType = "image";
        m.fileDate = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
        m.prompt = i % 2 ? "a fox" : "a wolf";
        record->apply(m);
        record->setProject(project);
        records.push_back(record);
        ids.insert(record->id());
    }
    media.context().save();
    ProjectWindowState window(container, project->id());
    double longestTurn = 0;
    double selectionCall = 0;
    for (auto _ : state) {
        auto model = MediaMetadataViewModel::make(media);
        if (withInspector) model->attach(window);
        QElapsedTimer total;
        total.start();
        QElapsedTimer turn;
        turn.start();
        window.selection().performBatch([&] {
            window.selection().setSelectedMedia(records.front());
            window.selection().setSelectedMediaIDs(ids);
        });
        selectionCall = std::max(selectionCall, turn.nsecsElapsed() / 1e6);
        while (withInspector && model->isLoadingBatchFields()) {
            turn.restart();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            longestTurn = std::max(longestTurn, turn.nsecsElapsed() / 1e6);
        }
        state.SetIterationTime(total.nsecsElapsed() / 1e9);
        window.selection().select(records.front()->id(), records.front());
        QCoreApplication::processEvents();
    }
    // The selection's own settle (the window's and the inspector's reactions) and the longest event
    // loop turn afterwards, until the values were shown.
    state.counters["selection_call_ms"] = selectionCall;
    state.counters["longest_gui_turn_ms"] = longestTurn;
}
// With the inspector, and the window's own selection work alone for comparison.
void BM_EnterBatchMode10000(benchmark::State& state) { enterBatchMode(state, true); }
void BM_SelectionOnly10000(benchmark::State& state) { enterBatchMode(state, false); }
BENCHMARK(BM_EnterBatchMode10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SelectionOnly10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
