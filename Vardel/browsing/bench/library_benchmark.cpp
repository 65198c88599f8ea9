// Warm timings of the library's hot queries on a generated library of 100,000 media records:
// prompt search (case- and diacritic-insensitive, and the browser's own request), one grid fetch
// per sort order, and the facet counts of the filter panel. The view context reads in parts on
// up to eight connections; the "OneConnection" runs read on its connection alone. The last
// argument of each run picks the store: 0 the store as the program opens it (pages read with
// read(2)), 1 the same file opened by a second store that maps up to 256 MiB of it, the peer that
// shows what reading without the map costs.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <random>

using namespace vardel;

namespace {

constexpr int recordCount = 100000;

struct Library {
    QTemporaryDir dir;
    std::shared_ptr<LibraryStore> store;
    ObjectContext* context = nullptr;
    std::shared_ptr<LibraryStore> mappedStore;
    ObjectContext* mappedContext = nullptr;
    QUuid project;

    Library() {
        store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
        auto writer = store->newBackgroundContext();
        std::mt19937 random(42);
        const std::vector<std::string> words{
            "castle", "forest", "portrait", "cat", "dog", "neon", "city", "night", "sunset", "river", "mountain",
            "dragon", "robot", "knight", "flower", "ocean", "desert", "snow", "rain", "cinematic", "detailed",
            "masterpiece", "best quality", "8k", "photo", "painting", "watercolor", "anime", "octane render",
            "studio light", "bokeh", "wide angle", "close-up", "golden hour", "fog", "glow", "crystal", "ruins",
            "garden", "library", "spaceship", "galaxy", "street", "market", "cafe", "train", "bridge", "tower"};
        const std::vector<std::string> models{"SDXL 1.0", "flux-dev", "juggernaut", "dreamshaper", "pony", "sd15"};
        const std::vector<std::string> samplers{"euler", "euler_a", "dpm++ 2m", "ddim", "uni_pc"};
        const std::vector<std::string> platforms{"ComfyUI", "Automatic1111", "InvokeAI", "Midjourney", ""};
        const std::vector<std::string> labels{"", "red", "yellow", "green", "blue", "purple"};
        auto p = writer->insert<ProjectEntity>();
        p->setName("bench");
        project = p->id();
        std::vector<std::shared_ptr<TagEntity>> tags;
        for (int t = 0; t < 40; ++t) {
            auto tag = writer->insert<TagEntity>();
            tag->setName("tag" + std::to_string(t));
            tags.push_back(tag);
        }
        writer->save();
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        for (int i = 0; i < recordCount; ++i) {
            auto m = writer->insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "batch" + std::to_string(i % 50) + "/image_" + std::to_string(i) + ".png";
            std::string prompt;
            const int n = 15 + static_cast<int>(random() % 25);
            for (int w = 0; w < n; ++w) prompt += (w ? ", " : "") + words[random() % words.size()];
            md.prompt = prompt;
            md.negativePrompt = "blurry, lowres, bad anatomy";
            md.model = models[random() % models.size()];
            md.sampler = samplers[random() % samplers.size()];
            md.sourcePlatform = platforms[random() % platforms.size()];
            md.seed = std::to_string(random());
            md.mediaType = (i % 20 == 0) ? "video" : "image";
            md.fileDate = base.addSecs(static_cast<qint64>(random() % 31536000));
            md.fileSize = 1000000 + static_cast<std::int64_t>(random() % 5000000);
            md.width = 1024;
            md.height = 1024;
            m->apply(md);
            m->setProject(p);
            m->setRating(static_cast<std::int16_t>(random() % 6));
            m->setColorLabel(labels[random() % labels.size()]);
            if (i % 3 == 0) m->addTagsObject(tags[random() % tags.size()]);
            m->updateSearchableText();
            if (i % 5000 == 4999) writer->save();
        }
        writer->save();
        writer.reset();
        // Warm reads: the view context's connection keeps its page cache (and the mapped store its map)
        // between queries.
        context = &store->viewContext();
        context->connection().execute("ANALYZE");
        // Every page written and synced before the first timing, so that no write-back of the
        // generated library runs beside it.
        context->connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
        StoreOptions mapped;
        mapped.mainMmapBytes = 268435456;
        mapped.backgroundMmapBytes = 268435456;
        mappedStore = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite", mapped);
        mappedContext = &mappedStore->viewContext();
    }
};

Library& library() {
    static Library l;
    return l;
}

// The store the run reads: its last argument.
ObjectContext& contextOf(const benchmark::State& state, int argument) {
    return state.range(argument) != 0 ? *library().mappedContext : *library().context;
}

const char* storeLabel(const benchmark::State& state, int argument) {
    return state.range(argument) != 0 ? "mapped" : "read";
}

// The context's reads on `connections` connections for the life of this object.
struct Connections {
    Connections(ObjectContext& context, int connections) : context_(context) { context_.setParallelReads(connections); }
    ~Connections() { context_.setParallelReads(8); }
    ObjectContext& context_;
};

Predicate inProject() {
    return Predicate::compare("project", CompareOp::equal, uuidBlob(library().project));
}

void PromptSearch(benchmark::State& state) {
    ObjectContext& context = contextOf(state, 1);
    const Connections connections(context, static_cast<int>(state.range(0)));
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = Predicate::andOf({inProject(), Predicate::compare("searchableText", CompareOp::contains,
                                                                    std::string("golden hour"), caseDiacriticInsensitive)});
    r.sortDescriptors = sortDescriptors(MediaSortField::dateModified, false);
    std::size_t rows = 0;
    for (auto _ : state) rows = context.fetchValues(r, {"id", "relativePath"}).size();
    state.counters["rows"] = static_cast<double>(rows);
    state.SetLabel(storeLabel(state, 1));
}

// The browser's own search request: the lowercased text in the searchable text, newest first.
void BrowserSearch(benchmark::State& state) {
    auto& lib = library();
    ObjectContext& context = contextOf(state, 0);
    BrowsingQuery query;
    query.searchText = "Golden Hour";
    const FetchRequest r = query.fetchRequest(lib.project, false);
    std::size_t rows = 0;
    for (auto _ : state) rows = context.fetchValues(r, {"id", "relativePath"}).size();
    state.counters["rows"] = static_cast<double>(rows);
    state.SetLabel(storeLabel(state, 0));
}

void GridFetch(benchmark::State& state) {
    ObjectContext& context = contextOf(state, 2);
    const Connections connections(context, static_cast<int>(state.range(1)));
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = inProject();
    // Newest first by date, A to Z by name: the orders the grid opens with.
    const auto field = static_cast<MediaSortField>(state.range(0));
    r.sortDescriptors = sortDescriptors(field, field == MediaSortField::name);
    std::size_t rows = 0;
    for (auto _ : state) rows = context.fetchValues(r, {"id", "relativePath"}).size();
    state.counters["rows"] = static_cast<double>(rows);
    state.SetLabel(std::string(rawValue(static_cast<MediaSortField>(state.range(0)))) + ", " + storeLabel(state, 2));
}

// The same grid query stepped by SQLite alone, to show what the row values add.
void GridScanOnly(benchmark::State& state) {
    auto& lib = library();
    ObjectContext& context = contextOf(state, 0);
    state.SetLabel(storeLabel(state, 0));
    for (auto _ : state) {
        auto& s = context.connection().cached(
            "SELECT e.\"id\", e.\"relativePath\" FROM media e WHERE e.\"project\" IS ? "
            "ORDER BY e.\"fileDate\" DESC, e.\"relativePath\" COLLATE VARDEL_STANDARD ASC");
        s.bind(1, uuidBlob(lib.project));
        int rows = 0;
        while (s.step()) ++rows;
        s.reset();
        benchmark::DoNotOptimize(rows);
    }
}

void FacetCounts(benchmark::State& state) {
    ObjectContext& context = contextOf(state, 2);
    const Connections connections(context, static_cast<int>(state.range(1)));
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = inProject();
    const bool withTags = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(context.countsGroupedBy(
            r, std::vector<std::string>{"mediaType", "sourcePlatform", "model", "sampler", "colorLabel", "rating"}));
        if (withTags) benchmark::DoNotOptimize(context.relatedCounts(r, "tags"));
    }
    state.SetLabel(std::string(withTags ? "six attributes and tags" : "six attributes") + ", " + storeLabel(state, 2));
}

}  // namespace

BENCHMARK(PromptSearch)->Args({8, 0})->Args({8, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BrowserSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(GridFetch)
    ->Args({static_cast<int>(MediaSortField::dateModified), 8, 0})
    ->Args({static_cast<int>(MediaSortField::dateModified), 8, 1})
    ->Args({static_cast<int>(MediaSortField::name), 8, 0})
    ->Args({static_cast<int>(MediaSortField::name), 8, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GridScanOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FacetCounts)->Args({0, 8, 0})->Args({0, 8, 1})->Args({1, 8, 0})->Args({1, 8, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(PromptSearch)->Name("PromptSearchOneConnection")->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(GridFetch)
    ->Name("GridFetchOneConnection")
    ->Args({static_cast<int>(MediaSortField::dateModified), 1, 0})
    ->Args({static_cast<int>(MediaSortField::dateModified), 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FacetCounts)->Name("FacetCountsOneConnection")->Args({1, 1, 0})->Args({1, 1, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
