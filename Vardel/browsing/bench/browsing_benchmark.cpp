// Browsing a generated library of 100,000 media records in one project: the grid's first page and
// whole id list in the default sort (newest first), a search, and the delivery of a change of
// 10,000 records through the media change feed.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace vardel;

constexpr int recordCount = 100000;

struct Library {
    QTemporaryDir dir;
    std::shared_ptr<LibraryStore> store;
    QUuid projectID;
    std::shared_ptr<ProjectEntity> project;
    std::vector<QUuid> mediaIDs;

    Library() {
        store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
        auto context = store->newBackgroundContext();
        auto p = context->insert<ProjectEntity>();
        p->setName("Bench");
        p->setFolderPath("/bench");
        projectID = p->id();
        context->save();
        const char* models[] = {"sdxl", "flux", "zimage", "pony"};
        for (int chunk = 0; chunk < recordCount / 10000; ++chunk) {
            auto c = store->newBackgroundContext();
            auto project = c->objectWithId(ProjectEntity::entityName, projectID);
            for (int j = 0; j < 10000; ++j) {
                const int i = chunk * 10000 + j;
                auto media = c->insert<MediaEntity>();
                MediaMetadata m;
                m.relativePath = "folder" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) + "/img" +
                                 std::to_string(i) + ".png";
                m.mediaType = "image";
                m.fileDate = QDateTime::fromSecsSinceEpoch(1600000000 + i * 37LL % 90000000, QTimeZone::utc());
                m.fileSize = 100000 + i;
                m.prompt = "a portrait number " + std::to_string(i) + " in soft light";
                m.model = models[i % 4];
                media->apply(m);
                media->setRelatedObject("project", project);
                media->updateSearchableText();
                mediaIDs.push_back(media->id());
            }
            c->save();
        }
        QCoreApplication::processEvents();
        project = std::static_pointer_cast<ProjectEntity>(store->viewContext().objectWithId(ProjectEntity::entityName,
                                                                                            projectID));
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void BM_GridFirstPage(benchmark::State& state) {
    auto& lib = library();
    auto context = lib.store->newBackgroundContext();
    FetchRequest request = BrowsingQuery{}.fetchRequest(lib.projectID, false);
    request.fetchLimit = 50;
    for (auto _ : state) {
        auto rows = context->fetchValues(request, {"id", "relativePath"});
        benchmark::DoNotOptimize(rows);
        if (rows.size() != 50) state.SkipWithError("wrong page size");
    }
}
BENCHMARK(BM_GridFirstPage)->Unit(benchmark::kMillisecond);

void BM_GridWholeIdList(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        auto read = BrowsingQueries::loadRows<std::vector<BrowsingQueries::MediaRow>>(
            *lib.store, lib.projectID,
            [](ProjectEntity& p, ObjectContext& c) { return BrowsingQueries::gridRows(BrowsingQuery{}, p, c); });
        if (!read.ok() || read.value->size() != recordCount) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_GridWholeIdList)->Unit(benchmark::kMillisecond);

void BM_GridWholeIdListNameSort(benchmark::State& state) {
    auto& lib = library();
    BrowsingQuery q;
    q.sortField = MediaSortField::name;
    q.sortAscending = true;
    for (auto _ : state) {
        auto read = BrowsingQueries::loadRows<std::vector<BrowsingQueries::MediaRow>>(
            *lib.store, lib.projectID, [&](ProjectEntity& p, ObjectContext& c) { return BrowsingQueries::gridRows(q, p, c); });
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_GridWholeIdListNameSort)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    auto& lib = library();
    BrowsingQuery q;
    q.searchText = "number 4242";
    for (auto _ : state) {
        auto read = BrowsingQueries::loadRows<std::vector<BrowsingQueries::MediaRow>>(
            *lib.store, lib.projectID, [&](ProjectEntity& p, ObjectContext& c) { return BrowsingQueries::gridRows(q, p, c); });
        if (!read.ok() || read.value->empty()) state.SkipWithError("no search result");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_ChangeBurstDelivery(benchmark::State& state) {
    auto& lib = library();
    MediaChangeFeed& feed = MediaChangeFeed::of(*lib.store);
    std::size_t delivered = 0;
    auto subscription = feed.subscribe(lib.projectID, [&](const MediaChange& change) {
        delivered = static_cast<std::size_t>(change.mediaIDs.size());
        return true;
    });
    ChangeSet changes;
    auto& media = changes.entities[std::string(MediaEntity::entityName)];
    for (int i = 0; i < 10000; ++i) media.updated.emplace_back(lib.mediaIDs[static_cast<std::size_t>(i) * 10], std::vector<std::string>{"rating"});
    for (auto _ : state) {
        feed.deliver(changes);
        if (delivered != 10000) state.SkipWithError("burst not delivered whole");
    }
}
BENCHMARK(BM_ChangeBurstDelivery)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
