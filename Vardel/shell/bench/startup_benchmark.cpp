// Start-up of the real program: the time from starting the process to its first painted window,
// and its resident memory at that moment, with an empty library and with one of 100,000 records,
// with the page cache warm and with the program's files dropped from it first ("cold": the pages
// of files that other processes have mapped stay, so this is a lower bound of a true cold start).
//
//   build/Vardel/shell/vardel_startup_benchmark [--benchmark_repetitions=10]
//
// The program runs offscreen unless DISPLAY is set and VARDEL_BENCH_XCB=1, in which case it
// paints on that X server.

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/media_metadata.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/shell/tests/temporary_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

const QString program = QStringLiteral(VARDEL_BINARY_DIR "/Vardel/vardel");

// The program's home, with a library of the given number of records in one project.
struct Home : test::TemporaryHome {
    explicit Home(int records) {
        fs::create_directories(root() / "folder");
        if (records == 0) return;
        auto store = LibraryStore::openFile(this->store());
        auto writer = store->newBackgroundContext();
        auto project = writer->insert<ProjectEntity>();
        project->setName("Generations");
        project->setFolderPath((root() / "folder").string());
        writer->save();
        for (int i = 0; i < records; ++i) {
            auto media = writer->insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "batch" + std::to_string(i % 50) + "/image_" + std::to_string(i) + ".png";
            md.prompt = "a castle in the fog, golden hour, detailed, " + std::to_string(i);
            md.model = "flux-dev";
            md.mediaType = "image";
            md.fileSize = 1000000 + i;
            md.width = 1024;
            md.height = 1024;
            media->apply(md);
            media->setProject(project);
            media->updateSearchableText();
            if (i % 5000 == 4999) writer->save();
        }
        writer->save();
        writer.reset();
        store->viewContext().connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    QProcessEnvironment programEnvironment() const {
        QProcessEnvironment e = environment();
        if (qEnvironmentVariable("VARDEL_BENCH_XCB") == "1" && qEnvironmentVariableIsSet("DISPLAY")) {
            e.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
            e.insert("QT_QPA_PLATFORM", "xcb");
        }
        return e;
    }
};

// Files the program had mapped in its last run, to drop from the page cache.
std::set<std::string> mappedFiles;

void rememberMappedFiles(qint64 pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos) mappedFiles.insert(line.substr(slash));
    }
}

void dropFromPageCache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double residentMiB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

void startUp(benchmark::State& state, int records, bool cold) {
    static std::map<int, std::unique_ptr<Home>> homes;
    auto& home = homes[records];
    if (!home) home = std::make_unique<Home>(records);
    double rss = 0;
    for (auto _ : state) {
        if (cold) {
            dropFromPageCache(program.toStdString());
            for (const auto& file : mappedFiles) dropFromPageCache(file);
            dropFromPageCache(home->store());
        }
        QProcess vardel;
        vardel.setProcessEnvironment(home->programEnvironment());
        QElapsedTimer timer;
        timer.start();
        vardel.start(program, {"--report-startup"});
        bool painted = false;
        while (!painted && vardel.waitForReadyRead(30000))
            while (vardel.canReadLine())
                if (vardel.readLine().startsWith("vardel: first window painted")) painted = true;
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        if (!painted) {
            state.SkipWithError("the program painted no window");
            break;
        }
        state.SetIterationTime(seconds);
        rss = residentMiB(vardel.processId());
        rememberMappedFiles(vardel.processId());
        if (const qint64 pid = vardel.processId(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
        vardel.waitForFinished(30000);
    }
    state.counters["rss_MiB"] = rss;
}

void BM_StartUpEmptyWarm(benchmark::State& s) { startUp(s, 0, false); }
void BM_StartUpEmptyCold(benchmark::State& s) { startUp(s, 0, true); }
void BM_StartUp100kWarm(benchmark::State& s) { startUp(s, 100000, false); }
void BM_StartUp100kCold(benchmark::State& s) { startUp(s, 100000, true); }

BENCHMARK(BM_StartUpEmptyWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartUpEmptyCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartUp100kWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartUp100kCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
