// The folder tree's costs: listing 20,000 folders on disk, building the tree of 20,000 and 100,000
// folders with their counts, and one refresh of the counts and tree under a rating filter over a
// library of 100,000 records in 20,000 folders.
#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/sidebar/folder_counts_trigger.h"
#include "Vardel/sidebar/subfolder_tree.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Folders "dNNN/sMM" spread over top-level groups of 100, as generators' dated folders are.
std::vector<std::string> folderPaths(int count) {
    std::vector<std::string> paths;
    paths.reserve(std::size_t(count));
    // A hundred batches go to each top-level folder: 12345 gives "Renders 123/Batch 45", and
    // 20,000 paths need 200 top-level folders.
    for (int i = 0; i < count; ++i)
        paths.push_back("Renders " + std::to_string(i / 100) + "/Batch " + std::to_string(i % 100));
    return paths;
}

void BM_ListFoldersOnDisk(benchmark::State& state) {
    QTemporaryDir dir;
    const std::filesystem::path root(dir.path().toStdString());
    // Made outside the timed loop, so only the listing is measured. The missing parents are
    // created as well, which puts 20,200 folders on disk for 20,000 paths.
    for (const auto& path : folderPaths(int(state.range(0)))) std::filesystem::create_directories(root / path);
    for (auto _ : state) {
        auto folders = vardel::FolderListingCache::listFolders(root);
        benchmark::DoNotOptimize(folders);
    }
}
BENCHMARK(BM_ListFoldersOnDisk)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_BuildTree(benchmark::State& state) {
    const auto paths = folderPaths(int(state.range(0)));
    const auto disk = vardel::FolderList::fromPaths(paths);
    std::map<std::string, std::int64_t> counts;
    // Every third folder gets an entry, 6,667 of 20,000, with values from 0 to 16; the others are
    // known from the disk list alone. Index 18, for example, gets 1.
    for (std::size_t i = 0; i < paths.size(); i += 3) counts[paths[i]] = std::int64_t(i % 17);
    for (auto _ : state) {
        auto tree = vardel::SubfolderTree::build(counts, disk);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_BuildTree)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The opposite shape to the wide tree: a single chain in which each folder is the parent of the
// next, so the argument is the depth. From 500 to 4,000 levels the depth grows eightfold, and a
// time that grows much more than that shows a cost per level that rises with depth.
void BM_BuildDeepTree(benchmark::State& state) {
    vardel::FolderList disk;
    int parent = vardel::FolderList::top;
    for (int i = 0; i < state.range(0); ++i) parent = disk.add(parent, "level" + std::to_string(i));
    for (auto _ : state) {
        auto tree = vardel::SubfolderTree::build({}, disk);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_BuildDeepTree)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond);

// The order of the members matters: the folder list is built from the paths declared before it,
// and the store is released before the temporary folder that holds its file is removed.
struct Library {
    QTemporaryDir dir;
    std::shared_ptr<vardel::LibraryStore> store;
    QUuid projectID;
    std::vector<std::string> folders = folderPaths(20000);
    vardel::FolderList folderList = vardel::FolderList::fromPaths(folders);

    Library() {
        using namespace vardel;
        store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
        auto context = store->newBackgroundContext();
        auto p = context->insert<ProjectEntity>();
        p->setName("Bench");
        p->setFolderPath("/bench");
        projectID = p->id();
        // Saved first, because each batch below looks the project up by id in a context of its
        // own.
        context->save();
        // Ten batches, each with its own context and save, so that no context gathers more than
        // 10,000 new records.
        for (int chunk = 0; chunk < 10; ++chunk) {
            auto c = store->newBackgroundContext();
            auto project = c->objectWithId(ProjectEntity::entityName, projectID);
            for (int j = 0; j < 10000; ++j) {
                const int i = chunk * 10000 + j;
                auto media = c->insert<MediaEntity>();
                MediaMetadata m;
                // Every folder ends up with five records. Record 30025 (chunk 3, j 25) wraps round
                // to folder 10025, giving "Renders 100/Batch 25/img30025.png" and, below, rating
                // 1.
                m.relativePath = folders[std::size_t(i % 20000)] + "/img" + std::to_string(i) + ".png";
                m.mediaType = "image";
                m.fileDate = QDateTime::fromSecsSinceEpoch(1600000000 + i * 37LL, QTimeZone::utc());
                media->apply(m);
                media->setRating(std::int16_t(i % 6));
                media->setRelatedObject("project", project);
                media->updateSearchableText();
            }
            c->save();
        }
    }
};

Library& sharedLibrary() {
    // Built by the first benchmark that asks for it, before its timed loop, and shared by the
    // later ones; a run that selects none of them never pays for the 100,000 records.
    static Library library;
    return library;
}

// What one refresh does on its pool thread: the narrowed count and the tree built from it, read
// by the counts' reader of a window (which keeps its context from one count to the next).
void BM_CountsRefreshUnderAFilter(benchmark::State& state) {
    auto& library = sharedLibrary();
    vardel::FolderCountReader reader(library.store);
    vardel::MediaFilterState filter;
    // Ratings run evenly from 0 to 5, so a minimum of 4 leaves about a third of the records, one
    // or two in each folder.
    filter.minimumRating = 4;
    for (auto _ : state) {
        // The first pass opens the reader's context inside the timed loop; later passes reuse it.
        auto counts = reader.count(library.projectID, "", filter);
        auto tree = vardel::SubfolderTree::build(counts.directCounts, library.folderList);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_CountsRefreshUnderAFilter)->Unit(benchmark::kMillisecond);

// The count alone, without and with the filter.
void BM_CountOnly(benchmark::State& state) {
    auto& library = sharedLibrary();
    vardel::FolderCountReader reader(library.store);
    vardel::MediaFilterState filter;
    // Argument 0 keeps the default filter, so the gap between the two results is the cost of
    // narrowing.
    if (state.range(0)) filter.minimumRating = 4;
    for (auto _ : state) {
        auto counts = reader.count(library.projectID, "", filter);
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_CountOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A main of its own keeps a Qt application object alive for the whole run, which the library's
    // ready-made main would not do.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
