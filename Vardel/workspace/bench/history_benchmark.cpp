// Loading and grouping a project's history of 10,000 rows from a real store file, as the history
// model does on every reload.
#include "Vardel/generation/generation_history_service.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/workspace/history_panel_view_model.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace vardel;

// A store file with a project of that many history rows, ten minutes apart, a tenth failed.
std::shared_ptr<ProjectEntity> writeHistory(ObjectContext& context, int rows) {
    // The project gets its own save before any row is made; each row is then linked to this same
    // object.
    auto project = context.insert<ProjectEntity>();
    project->setName("Bench");
    context.save();
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < rows; ++i) {
        auto row = context.insert<GenerationHistoryEntity>();
        GenerationRecord record;
        // Row 0 is dated now and each later row ten minutes earlier, so rows are made newest
        // first. With 10,000 rows the last lies 5,999,400 seconds back, about 69 days, which
        // spreads them over the recent buckets and several months.
        record.createdAt = now.addSecs(-i * 600);
        record.completedAt = record.createdAt.addSecs(40);
        record.templateName = "Z-Image Turbo";
        record.provider = "Local";
        // Integer division gives four neighbours the same prompt: rows 0 to 3 are variation 0,
        // rows 4 to 7 variation 1. The grouping therefore finds runs to join, about 2,500 of them,
        // plus one more wherever a date boundary cuts through a run.
        record.promptSummary = "a lighthouse at dusk, variation " + std::to_string(i / 4);
        record.resolvedValues = std::map<std::string, AnyCodableValue>{{"width", 1024}, {"height", 1024}, {"seed", i}};
        record.outputPaths = {"Generated/out-" + std::to_string(i) + ".png"};
        record.status = i % 10 == 0 ? "failed" : "completed";
        row->update(record);
        row->setRelatedObject("project", project);
    }
    // One save after the loop writes all the rows together.
    context.save();
    return project;
}

// The first load of a window: none of the rows is held yet, and the model's rows go with it.
void loadAndGroup(benchmark::State& state) {
    // Declared before the store so that it is destroyed after it: the directory must outlast the
    // store that has a file open in it.
    QTemporaryDir dir;
    auto store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "library.sqlite");
    auto& context = store->viewContext();
    const int rows = static_cast<int>(state.range(0));
    auto project = writeHistory(context, rows);
    GenerationHistoryService history(context);
    for (auto _ : state) {
        HistoryPanelViewModel::Dependencies d;
        d.historyService = &history;
        d.timers = nullptr;
        // Built inside the timed loop, so each pass pays for a new model, its binding and its
        // destruction.
        HistoryPanelViewModel model(d);
        model.bind(project, [] { return true; });
        benchmark::DoNotOptimize(model.groups().size());
    }
    state.counters["rows"] = rows;
}
BENCHMARK(loadAndGroup)->Arg(10000)->Unit(benchmark::kMillisecond);

// A reload after a generation ended: the model holds the rows it shows while it fetches them again.
void reloadAndGroup(benchmark::State& state) {
    QTemporaryDir dir;
    auto store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "library.sqlite");
    auto& context = store->viewContext();
    const int rows = static_cast<int>(state.range(0));
    auto project = writeHistory(context, rows);
    GenerationHistoryService history(context);
    HistoryPanelViewModel::Dependencies d;
    d.historyService = &history;
    d.timers = nullptr;
    HistoryPanelViewModel model(d);
    // Binding happens before the loop, so the first load is not timed and one model lives through
    // all the passes.
    model.bind(project, [] { return true; });
    for (auto _ : state) {
        model.refresh();
        benchmark::DoNotOptimize(model.groups().size());
    }
    state.counters["rows"] = rows;
}
BENCHMARK(reloadAndGroup)->Arg(10000)->Unit(benchmark::kMillisecond);

// The grouping alone, over rows already loaded.
void groupOnly(benchmark::State& state) {
    auto store = LibraryStore::openInMemory();
    auto& context = store->viewContext();
    auto project = context.insert<ProjectEntity>();
    project->setName("Bench");
    // The same instant dates the rows and is later passed to the grouping, so the buckets do not
    // shift while the benchmark runs.
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<HistoryEntry> rows;
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i) {
        auto row = context.insert<GenerationHistoryEntity>();
        GenerationRecord record;
        record.createdAt = now.addSecs(-i * 600);
        record.templateName = "Z-Image Turbo";
        record.provider = "Local";
        record.promptSummary = "a lighthouse at dusk, variation " + std::to_string(i / 4);
        // No resolved values or completion date are set: the grouping reads only dates, prompts,
        // providers and template names.
        record.outputPaths = {"Generated/out-" + std::to_string(i) + ".png"};
        record.status = "completed";
        row->update(record);
        row->setRelatedObject("project", project);
        // The vector keeps every row loaded, newest first, for the whole timed loop.
        rows.push_back(row);
    }
    context.save();
    // Built once outside the timed loop; its zone and first weekday come from the machine's
    // settings.
    const HistoryCalendar calendar;
    for (auto _ : state) benchmark::DoNotOptimize(historyGroups(rows, now, calendar).size());
}
BENCHMARK(groupOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The application object comes first and lives until main returns, so it is there for all the
    // benchmarks.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
