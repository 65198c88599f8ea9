// What syncing the write-ahead log at every commit costs, against leaving it to the checkpoint:
// one rating saved on the view context (a user's edit), and a scan's bulk insert of 10,000
// media records in saves of 500 on a background context. The last argument is 0 for a log synced
// only at checkpoints (synchronous = NORMAL), 1 for a log synced at every commit (FULL). The
// library is on the file system of the folder given by VARDEL_BENCH_DIR (default the temporary
// folder): the figures are the sync of that disk.
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace vardel;

namespace {

QString benchFolder() {
    const char* folder = std::getenv("VARDEL_BENCH_DIR");
    return folder && *folder ? QString::fromLocal8Bit(folder) + "/vardel-save-sync-XXXXXX"
                             : QDir::tempPath() + "/vardel-save-sync-XXXXXX";
}

std::shared_ptr<MediaEntity> newPicture(ObjectContext& context, int i) {
    auto media = context.insert<MediaEntity>();
    MediaMetadata m;
    m.relativePath = "folder" + std::to_string(i % 100) + "/image" + std::to_string(i) + ".png";
    m.mediaType = "image";
    m.prompt = "a lighthouse on a cliff at dusk, seed " + std::to_string(i);
    media->apply(m);
    return media;
}

void BM_RatingSave(benchmark::State& state) {
    QTemporaryDir dir(benchFolder());
    auto store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
    auto& view = store->viewContext();
    view.setSavesSynced(state.range(0) != 0);
    std::vector<std::shared_ptr<MediaEntity>> pictures;
    for (int i = 0; i < 1000; ++i) pictures.push_back(newPicture(view, i));
    view.save();
    std::size_t next = 0;
    for (auto _ : state) {
        auto& picture = pictures[next++ % pictures.size()];
        picture->setRating(static_cast<std::int16_t>(1 + next % 5));
        view.save();
    }
    state.SetLabel(state.range(0) ? "FULL (synced at every commit)" : "NORMAL (synced at checkpoints)");
}
BENCHMARK(BM_RatingSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_BulkInsert(benchmark::State& state) {
    constexpr int records = 10000;
    constexpr int perSave = 500;
    for (auto _ : state) {
        state.PauseTiming();
        {
            QTemporaryDir dir(benchFolder());
            StoreOptions options;
            options.backgroundSavesSynced = state.range(0) != 0;
            auto store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite", options);
            auto context = store->newBackgroundContext();
            state.ResumeTiming();
            for (int i = 0; i < records; ++i) {
                newPicture(*context, i);
                if ((i + 1) % perSave == 0) context->save();
            }
            state.PauseTiming();
            context.reset();
            store->close();
            store.reset();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetLabel(state.range(0) ? "FULL (synced at every commit)" : "NORMAL (synced at checkpoints)");
}
BENCHMARK(BM_BulkInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
