// Folder watching and hashing figures: setting up the watches of 10,000 folders, the time from a
// write by this process to the refresh call (debounce included), and SHA-256 hashing of a file
// read from disk against plain reading of it, and a first scan of 1,000 files until the back-fill
// it starts has given every record its content hash.
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

// Created on first use and shared by the benchmarks; the folder and its contents are removed when
// the static is destroyed at exit.
QTemporaryDir& scratch() {
    static QTemporaryDir dir;
    return dir;
}

// Makes 100 folders with 100 subfolders each, which is 10,000 leaves and, with their parents and
// the root, 10,101 directories. The static initialiser runs once, so later calls only return the
// path.
fs::path treeOf10000Folders() {
    static fs::path root = [] {
        fs::path r = fs::path(scratch().path().toStdString()) / "Tree";
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j) fs::create_directories(r / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
        return r;
    }();
    return root;
}

void BM_WatchSetup10000Folders(benchmark::State& state) {
    // The tree is built before the loop, so creating it is not part of the measured time.
    fs::path root = treeOf10000Folders();
    FolderWatcherService watcher;
    QUuid id = QUuid::createUuid();
    for (auto _ : state) {
        auto failure = watcher.startWatching(id, root, root.string(), [](const FolderChangeReason&) {});
        // A returned value means that the watch could not be set up. SkipWithError() does not
        // leave the loop by itself, hence the break.
        if (failure) {
            state.SkipWithError("watching failed (watch limit?)");
            break;
        }
        // Only startWatching() is timed. The count is read while the watch set still exists; then
        // the watches are removed and pending events are run, so the next iteration starts from
        // nothing under the same id.
        state.PauseTiming();
        state.counters["watches"] = static_cast<double>(watcher.watchSet(id)->watchCount());
        watcher.stopWatching(id);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WatchSetup10000Folders)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReactionTime(benchmark::State& state) {
    fs::path root = fs::path(scratch().path().toStdString()) / "Reaction";
    fs::create_directories(root);
    FolderWatcherService watcher;
    QUuid id = QUuid::createUuid();
    bool called = false;
    watcher.startWatching(id, root, root.string(), [&](const FolderChangeReason&) { called = true; });
    int n = 0;
    for (auto _ : state) {
        // Cleared before the write, so a call left over from the previous file does not end this
        // wait before it begins.
        called = false;
        auto start = std::chrono::steady_clock::now();
        // The temporary stream closes the file at the end of this statement, before the wait
        // starts. The counter gives each iteration a new name, so each one reports a created file
        // and not a changed one.
        std::ofstream(root / ("r" + std::to_string(n++) + ".png")) << "x";
        QElapsedTimer guard;
        guard.start();
        while (!called && guard.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The clock started before the write, so the write counts as well. The wait is bounded at
        // ten seconds, and an iteration that reaches the bound is recorded with about that time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    watcher.stopWatching(id);
}
// UseManualTime() makes the library report the values given to SetIterationTime() in place of its
// own timing.
BENCHMARK(BM_ReactionTime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

fs::path bigFile() {
    // Writes a block of 1 MiB 256 times, giving a file of 256 MiB. It is made once and shared by
    // the raw read and the hashing, so both figures cover the same bytes.
    static fs::path file = [] {
        fs::path f = fs::path(scratch().path().toStdString()) / "big.bin";
        std::ofstream out(f, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.flush();
        return f;
    }();
    return file;
}

// Drops the file's pages from the page cache so that the next read comes from the disk.
void dropCache(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    // A file that cannot be opened is left as it is. The sync that follows matters because
    // POSIX_FADV_DONTNEED does not discard pages that are still unwritten.
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The baseline for BM_HashFromDisk: the same file with the same cache drop, read in chunks of
// sha256ChunkBytes and thrown away.
void BM_RawRead(benchmark::State& state) {
    fs::path file = bigFile();
    std::vector<char> buffer(sha256ChunkBytes);
    for (auto _ : state) {
        state.PauseTiming();
        dropCache(file);
        state.ResumeTiming();
        int fd = ::open(file.c_str(), O_RDONLY);
        // Ends at 0 for the end of the file and also at -1 for an error.
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
    // Five iterations over 256 MiB count as 1,280 MiB, from which the library derives bytes per
    // second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HashFromDisk(benchmark::State& state) {
    fs::path file = bigFile();
    for (auto _ : state) {
        state.PauseTiming();
        dropCache(file);
        state.ResumeTiming();
        // Keeps the compiler from dropping a result that nothing else uses.
        benchmark::DoNotOptimize(sha256Hex(file));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_HashFromDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000 files of 64 KiB under 10 folders; a fresh store and project per iteration.
void BM_ScanUntilHashed1000Files(benchmark::State& state) {
    const fs::path root = fs::path(scratch().path().toStdString()) / "Scanned";
    if (!fs::exists(root)) {
        std::vector<char> block(64 * 1024);
        for (int i = 0; i < 1000; ++i) {
            // The remainder spreads the files evenly, 100 to a folder: f237.png goes into set7.
            fs::create_directories(root / ("set" + std::to_string(i % 10)));
            // Adding i varies the content from file to file. Bytes wrap at 256, so f0 and f256
            // hold the same data and the 1,000 files have 256 different contents.
            for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>(k * 7 + i);
            std::ofstream(root / ("set" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".png"), std::ios::binary)
                .write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new database each time keeps this a first scan; in a reused one the records would
        // already exist.
        const fs::path db = fs::path(scratch().path().toStdString()) / ("scan" + std::to_string(iteration++) + ".sqlite");
        auto store = LibraryStore::openFile(db);
        QUuid projectId;
        {
            auto context = store->newBackgroundContext();
            auto project = context->insert<ProjectEntity>();
            project->setName("Bench");
            project->setFolderPath(root.string());
            std::error_code ec;
            project->setFolderBookmark(BookmarkResolver::system().makeBookmark(root, ec)->toStdString());
            context->save();
            // The id is taken out because the context ends with this block, after the project has
            // been saved for the scan to find.
            projectId = project->id();
        }
        FolderScanService service(store);
        state.ResumeTiming();
        auto task = service.scan(projectId, ScanScope::full(), std::make_shared<ScanControl>());
        // Two waits are needed: the future covers the scan, and the second call the passes that go
        // on after it.
        task.future.waitForFinished();
        service.waitForBackgroundPasses();
        state.PauseTiming();
        state.counters["permits"] = service.limiter().permits();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
// This thread spends the measured part waiting, so wall time is reported and not its own processor
// time.
BENCHMARK(BM_ScanUntilHashed1000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Has to exist before the benchmarks run, since they process events.
    QCoreApplication app(argc, argv);
    // Takes the library's own options out of the arguments, such as a filter for which benchmarks
    // to run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
