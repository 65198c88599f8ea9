// Times the scan of a generated tree of small PNG files with generation text: the first scan, an
// unchanged rescan and a rescan after touching 1% of the files, and reports peak memory. A timed
// program, not a test; run it by hand:
//   vardel_indexing_benchmark [files=100000] [folder for the tree, default a temporary one]

#include "Vardel/indexing/folder_scan_service.h"
#include "Vardel/library/app_logger.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/library/library_store.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/project_entity.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

void putU32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
// type must have four characters, since exactly four are read from it. The chunk is appended to
// out, so the order of calls is the order in the file.
void chunk(std::string& out, const char* type, const std::string& data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putU32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}
std::string png(int seed) {
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    putU32(ihdr, 8);
    putU32(ihdr, 8);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(out, "IHDR", ihdr);
    // The seed is in the text twice, so no two files are the same even where their pixels are.
    chunk(out, "tEXt", "parameters" + std::string(1, '\0') + "a castle at dusk, " + std::to_string(seed) +
                           "\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: " +
                           std::to_string(seed) + ", Size: 8x8, Model: dreamshaper");
    std::string raw;
    // A filter byte of 0 and 8 * 3 colour bytes a row, 200 bytes in all. The colour repeats after
    // 256 files.
    for (int y = 0; y < 8; ++y) raw += std::string(1, '\0') + std::string(24, static_cast<char>(seed & 0xFF));
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    z.resize(size);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// VmHWM is the highest resident memory of the process so far, in kB, so a later reading shows the
// peak and not the current use. Where /proc has no such line the result is 0.
long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For three runs this is the middle one; for an even count it would be the upper of the middle
    // two. v must not be empty.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number, which max raises to 1.
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    QTemporaryDir temp;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(temp.path().toStdString());
    const fs::path root = base / "Tree";
    fs::create_directories(root);
    const int folders = std::max(1, files / 100);
    std::printf("building %d files in %d folders under %s\n", files, folders, root.c_str());
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / ("folder" + std::to_string(i % folders));
        // The first round of i meets each folder once, so a folder exists before its first file is
        // written. 100,000 files go into 1,000 folders, 100 in each.
        if (i < folders) fs::create_directories(folder);
        std::ofstream(folder / ("image" + std::to_string(i) + ".png"), std::ios::binary) << png(i);
    }

    // The database lies beside Tree, not in it, so the scan does not come across its own store.
    auto store = LibraryStore::openFile(base / "Vardel.sqlite");
    std::error_code ec;
    QUuid projectId;
    {
        auto context = store->newBackgroundContext();
        auto project = context->insert<ProjectEntity>();
        project->setName("Benchmark");
        project->setFolderBookmark(BookmarkResolver::system().makeBookmark(root, ec).value_or(QByteArray()).toStdString());
        context->save();
        // The id is carried out of the block because the context ends with it; the scans are given
        // the project by this id.
        projectId = project->id();
    }
    FolderScanService service(store);
    // Taken after the tree is built and the store is open, so the difference at the end is what
    // came on top of that peak.
    const long baseline = peakKilobytes();
    auto timed = [&](const char* label) {
        const auto start = std::chrono::steady_clock::now();
        ScanOutcome outcome = service.runScan(projectId, ScanScope::full(), std::make_shared<ScanControl>(),
                                              std::make_shared<CancellationToken>());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (auto* r = std::get_if<ScanResult>(&outcome))
            std::printf("%-28s %8.3f s  added %d updated %d removed %d moved %d\n", label, seconds, r->added, r->updated,
                        r->removed, r->moved);
        else
            std::printf("%-28s failed: %s\n", label, std::string(toString(std::get<ScanFailure>(outcome))).c_str());
        return seconds;
    };
    std::printf("permits %d\n", service.limiter().permits());
    // This has to run first: it fills the store that the rescans are compared with.
    const double first = timed("first scan");
    std::vector<double> unchanged, touched;
    for (int run = 0; run < 3; ++run) unchanged.push_back(timed("unchanged rescan"));
    for (int run = 0; run < 3; ++run) {
        // Each run starts one file further on: 0, 100, 200, then 1, 101, 201. With 100,000 files
        // the 1,000 touched in a run are the whole contents of ten folders, and the other 990
        // folders have no touched file in that run.
        for (int i = run; i < files; i += 100) {
            const fs::path p = root / ("folder" + std::to_string(i % folders)) / ("image" + std::to_string(i) + ".png");
            // Access and modification time are set to a fixed moment that moves on by a second a
            // run; size and content stay the same.
            timespec times[2] = {{1'700'000'000 + run, 1}, {1'700'000'000 + run, 1}};
            ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        }
        touched.push_back(timed("rescan after touching 1%"));
    }
    std::printf("\nfiles %d, permits %d\n", files, service.limiter().permits());
    std::printf("first scan: %.2f s (%.0f files/s)\n", first, files / first);
    std::printf("unchanged rescan, median of 3: %.2f s\n", median(unchanged));
    std::printf("rescan after touching 1%%, median of 3: %.2f s\n", median(touched));
    std::printf("peak memory: %.1f MB (%.1f MB above the state before the first scan)\n", peakKilobytes() / 1024.0,
                (peakKilobytes() - baseline) / 1024.0);
    return 0;
}
