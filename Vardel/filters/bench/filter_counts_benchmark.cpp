// The Filters panel's and the search summary's costs over a library of 100,000 records: one
// option count (every facet in one grouped pass), one tag count (300 tags, two per record, a few
// case variants), the summary's count under a search and under a filter (the work each recount
// does on its pool thread), and the GUI thread's part of a recount, applying a result to the model.
#include "Vardel/filters/filter_option_counts.h"
#include "Vardel/filters/filter_panel_view_model.h"
#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/browsing/search_result_summary.h"
#include "Vardel/store/schema/tag_entity.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The data the benchmarks below share. Members are destroyed in reverse order of declaration, so
// the library lets go of the store before the temporary folder with its file is removed.
struct Library {
    QTemporaryDir dir;
    std::shared_ptr<vardel::LibraryStore> store;
    QUuid projectID;

    Library() {
        using namespace vardel;
        store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
        auto context = store->newBackgroundContext();
        auto p = context->insert<ProjectEntity>();
        p->setName("Bench");
        p->setFolderPath("/bench");
        projectID = p->id();
        std::vector<std::shared_ptr<TagEntity>> tags;
        // For t = 49 the name is "Tag 48", which folds to the same text as the "tag 48" made just
        // before it. This gives six such pairs, the names that groupedTagCounts has to count
        // again.
        for (int t = 0; t < 300; ++t) {
            auto tag = context->insert<TagEntity>();
            // Every fiftieth tag has a second spelling.
            tag->setName(t % 50 == 49 ? "Tag " + std::to_string(t - 1) : "tag " + std::to_string(t));
            tags.push_back(tag);
        }
        // The project and the tags are saved first because the contexts made below look them up by
        // id.
        context->save();
        static const char* platforms[] = {"ComfyUI", "Automatic1111", "InvokeAI", "SwarmUI", "Fooocus", "Midjourney", ""};
        static const char* labels[] = {"red", "yellow", "green", "blue", "purple", ""};
        // Ten contexts of 10,000 records, so that no single context has to hold all the media
        // objects.
        for (int chunk = 0; chunk < 10; ++chunk) {
            auto c = store->newBackgroundContext();
            auto project = c->objectWithId(ProjectEntity::entityName, projectID);
            std::vector<std::shared_ptr<TagEntity>> own;
            // The tags are looked up again in this chunk's own context. own keeps the order of
            // tags, which the index arithmetic below relies on.
            for (const auto& t : tags) own.push_back(std::static_pointer_cast<TagEntity>(c->objectWithId(TagEntity::entityName, t->id())));
            for (int j = 0; j < 10000; ++j) {
                const int i = chunk * 10000 + j;
                auto media = c->insert<MediaEntity>();
                MediaMetadata m;
                m.relativePath = "Renders " + std::to_string(i % 200) + "/img" + std::to_string(i) + ".png";
                m.mediaType = i % 20 == 0 ? "video" : "image";
                m.fileDate = QDateTime::fromSecsSinceEpoch(1600000000 + i * 37LL, QTimeZone::utc());
                m.prompt = i % 7 == 0 ? "a red fox in the snow" : "a lighthouse at dusk";
                media->apply(m);
                // Rating, platform and prompt all step with i % 7 and so move together: the fox
                // prompts belong to the records with rating 0 and platform "ComfyUI". Rating 6
                // occurs too, which countOptions counts as 5.
                media->setRating(std::int16_t(i % 7));
                media->setColorLabel(std::string(labels[i % 6]));
                media->setSourcePlatform(platforms[i % 7]);
                media->setModel("model " + std::to_string(i % 50));
                media->setSampler("sampler " + std::to_string(i % 20));
                media->setRelatedObject("project", project);
                media->addTagsObject(own[std::size_t(i % 300)]);
                // The second tag differs from the first for every i: they would meet where 6i + 3
                // is a multiple of 300, but 6i + 3 is odd. Record 1 gets tags 1 and 10.
                media->addTagsObject(own[std::size_t((i * 7 + 3) % 300)]);
                media->updateSearchableText();
            }
            c->save();
        }
        // Runs after the last save, so the statistics cover the full 100,000 rows.
        store->updatePlannerStatistics();
    }
};

// Built on the first call. The benchmarks call this ahead of their timed loops, so filling the
// store is not measured.
Library& sharedLibrary() {
    static Library library;
    return library;
}

void BM_OptionCounts(benchmark::State& state) {
    auto& library = sharedLibrary();
    for (auto _ : state) {
        auto counts = vardel::filter_counts::countOptionsInStore(*library.store, library.projectID);
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_OptionCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TagCounts(benchmark::State& state) {
    auto& library = sharedLibrary();
    for (auto _ : state) {
        auto counts = vardel::filter_counts::countTagsInStore(*library.store, library.projectID);
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_TagCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: a search text; 1: a rating and platform filter.
void BM_SearchSummary(benchmark::State& state) {
    auto& library = sharedLibrary();
    vardel::BrowsingQuery query;
    if (state.range(0) == 0) {
        query.searchText = "fox";
    } else {
        query.filterState.minimumRating = 4;
        query.filterState.platforms = {"ComfyUI", "InvokeAI"};
    }
    for (auto _ : state) {
        auto summary = vardel::SearchResultSummary::computeNow(*library.store, library.projectID, query);
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_SearchSummary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The GUI thread's share of a recount: applying a result that differs from the shown one (its
// lists made again), with the counts of the library above.
void BM_ApplyOnGuiThread(benchmark::State& state) {
    auto& library = sharedLibrary();
    auto context = library.store->newBackgroundContext();
    vardel::FilterOptionCounts a = vardel::filter_counts::countOptions(*context, library.projectID);
    vardel::FilterOptionCounts b = a;
    // One platform fewer and one model more make the key sets of a and b differ, so
    // optionCountsDidChange sorts both lists again. Changed numbers alone would leave the lists as
    // they are.
    b.platforms.erase("Fooocus");
    b.models["model 999"] = 1;
    vardel::FilterPanelViewModel model;
    bool flip = false;
    for (auto _ : state) {
        // The current generation is passed because a result with another one is dropped. flip
        // alternates the results, b first and then a, so no pass is given counts that are already
        // applied.
        model.applyOptionCounts(flip ? a : b, model.countsGeneration());
        model.applyTagCounts(flip ? vardel::TagCounts{{"x", 1}} : vardel::TagCounts{{"y", 2}}, model.tagCountsGeneration());
        auto options = model.modelOptions();
        benchmark::DoNotOptimize(options);
        flip = !flip;
    }
}
BENCHMARK(BM_ApplyOnGuiThread)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
