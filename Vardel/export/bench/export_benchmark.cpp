// Exporting camera-size JPEGs: the export job against libvips' own vipsthumbnail doing the same
// resize and encode over the same files, and the pass-through copy against cp (alone, and followed
// by a flush of its file system) and against the disk's own cost of the same bytes made durable. Each run writes into
// a fresh folder; the tools are started without a shell, with a minimal environment. The sources
// take a while to make: with VARDEL_BENCH_EXPORT_SOURCES set to a folder they are made there once
// and kept for the next run.
#include "Vardel/export/export_job.h"
#include "Vardel/imaging/vips_api.h"
#include "Vardel/scanning/media_work_limiter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vardel;

namespace {

constexpr int fileCount = 100;

const fs::path& root() {
    static const fs::path r = [] {
        const fs::path p = fs::temp_directory_path() / ("vardel-export-bench-" + std::to_string(::getpid()));
        fs::create_directories(p / "src");
        return p;
    }();
    return r;
}

fs::path sourceFolder() {
    const char* kept = std::getenv("VARDEL_BENCH_EXPORT_SOURCES");
    if (!kept || !*kept) return root() / "src";
    fs::create_directories(kept);
    return kept;
}

// 100 camera-size (4000 × 3000) JPEGs of smooth, varied content.
const std::vector<fs::path>& sources() {
    static const std::vector<fs::path> files = [] {
        std::vector<fs::path> out;
        const fs::path folder = sourceFolder();
        for (int i = 0; i < fileCount; ++i) {
            const fs::path p = folder / ("IMG_" + std::to_string(1000 + i) + ".jpg");
            out.push_back(p);
            if (fs::exists(p)) continue;
            const fs::path part = folder / (p.filename().string() + ".part");
            vips::VImage x = vips::VImage::xyz(4000, 3000);
            vips::VImage r = (x.extract_band(0) * (0.05 + i * 0.001)).sin() * 100 + 120;
            vips::VImage g = (x.extract_band(1) * 0.03).cos() * 90 + 120;
            vips::VImage b = ((x.extract_band(0) + x.extract_band(1)) * 0.01).sin() * 80 + 110;
            r.bandjoin({g, b}).cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .jpegsave(part.c_str(), vips::VImage::option()->set("Q", 90));
            fs::rename(part, p);  // a run cut short leaves no half-made source under its name
        }
        return out;
    }();
    return files;
}

fs::path freshFolder(const char* name) {
    static std::atomic<int> serial = 0;
    const fs::path p = root() / (std::string(name) + "-" + std::to_string(serial++));
    fs::create_directories(p);
    return p;
}

std::vector<ExportEntry> entries(const fs::path& folder, const char* ext) {
    std::vector<ExportEntry> out;
    for (const auto& s : sources())
        out.push_back({{QUuid::createUuid(), s, std::nullopt}, folder / (s.stem().string() + ext), false});
    return out;
}

// Runs a program with arguments (no shell) and a minimal environment; true when it exits with 0.
bool runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ExportJpegLongEdge2048(benchmark::State& state) {
    ExportRecipe recipe;
    recipe.format = ExportFormat::jpeg;
    recipe.size = ExportSize::longestEdge(2048);
    const std::atomic<bool> cancelled{false};
    const int permits = MediaWorkLimiter::shared().permits();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshFolder("export");
        const auto list = entries(out, ".jpg");
        state.ResumeTiming();
        const auto outcome = ExportJob::run(list, recipe, permits, {}, cancelled);
        if (outcome.written != fileCount) state.SkipWithError("not every copy was written");
    }
    state.counters["permits"] = permits;
    state.counters["images/s"] = benchmark::Counter(double(fileCount), benchmark::Counter::kIsIterationInvariantRate);
}

// vipsthumbnail over the same files: as many processes as the export has permits, each with its share.
void BM_VipsthumbnailLongEdge2048(benchmark::State& state) {
    const int permits = MediaWorkLimiter::shared().permits();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshFolder("vipsthumbnail");
        state.ResumeTiming();
        std::vector<pid_t> children;
        for (int p = 0; p < permits; ++p) {
            std::vector<std::string> args{"vipsthumbnail", "--size", "2048", "-o", (out / "%s.jpg[Q=90,strip]").string()};
            for (int i = p; i < fileCount; i += permits) args.push_back(sources()[std::size_t(i)].string());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            char path[] = "PATH=/usr/bin:/bin";
            char* envp[] = {path, nullptr};
            pid_t pid = 0;
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp) == 0) children.push_back(pid);
        }
        bool ok = int(children.size()) == permits;
        for (const pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!ok) state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
    }
    state.counters["processes"] = permits;
    state.counters["images/s"] = benchmark::Counter(double(fileCount), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ExportPassThrough(benchmark::State& state) {
    ExportRecipe recipe;
    recipe.metadata = ExportMetadata::keep;
    const std::atomic<bool> cancelled{false};
    const int permits = MediaWorkLimiter::shared().permits();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshFolder("pass");
        const auto list = entries(out, ".jpg");
        state.ResumeTiming();
        const auto outcome = ExportJob::run(list, recipe, permits, {}, cancelled);
        if (outcome.written != fileCount) state.SkipWithError("not every copy was written");
    }
    state.counters["images/s"] = benchmark::Counter(double(fileCount), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CpPassThrough(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshFolder("cp");
        std::vector<std::string> args{"cp"};
        for (const auto& s : sources()) args.push_back(s.string());
        args.push_back(out.string());
        state.ResumeTiming();
        if (!runProgram(args)) state.SkipWithError("cp failed");
    }
    state.counters["images/s"] = benchmark::Counter(double(fileCount), benchmark::Counter::kIsIterationInvariantRate);
}

// cp followed by a flush of the folder's file system, as the export flushes every copy before it
// takes its name.
void BM_CpThenSyncPassThrough(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshFolder("cpsync");
        std::vector<std::string> args{"cp"};
        for (const auto& s : sources()) args.push_back(s.string());
        args.push_back(out.string());
        state.ResumeTiming();
        if (!runProgram(args) || !runProgram({"sync", "-f", out.string()})) state.SkipWithError("cp or sync failed");
    }
    state.counters["images/s"] = benchmark::Counter(double(fileCount), benchmark::Counter::kIsIterationInvariantRate);
}

// The export and its peer in alternation, the order swapped every round, so that both meet the same
// load on a shared machine; reports each side's median time and the speed of the export against the
// peer's (above 1: the export is faster).
// Processor time (user and system) of this process, or of its reaped children.
double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Writes the file system's dirty data out, outside the timed runs: each run starts with a disk that
// owes nothing, so that one side's flushes never pay for what the other left in the page cache (the
// export's first flush would otherwise write cp's copies out too).
void settle() {
    const int fd = ::open(root().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

// The wall time of one run; its processor time is added to cpu.
double seconds(const std::function<bool()>& run, bool& ok, int who, double& cpu) {
    settle();
    const double cpuBefore = cpuSeconds(who);
    const auto start = std::chrono::steady_clock::now();
    ok = run() && ok;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpuSeconds(who) - cpuBefore;
    return wall;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void interleaved(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& peer) {
    const int rounds = int(state.range(0));
    for (auto _ : state) {
        std::vector<double> a, b;
        double cpuA = 0, cpuB = 0;
        bool ok = true;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                a.push_back(seconds(ours, ok, RUSAGE_SELF, cpuA));
                b.push_back(seconds(peer, ok, RUSAGE_CHILDREN, cpuB));
            } else {
                b.push_back(seconds(peer, ok, RUSAGE_CHILDREN, cpuB));
                a.push_back(seconds(ours, ok, RUSAGE_SELF, cpuA));
            }
        }
        if (!ok) state.SkipWithError("a run failed");
        state.counters["export_ms"] = median(a) * 1000;
        state.counters["peer_ms"] = median(b) * 1000;
        state.counters["speed_vs_peer"] = median(b) / median(a);
        // Processor time per run: what the load of a shared machine does not change.
        state.counters["export_cpu_ms"] = cpuA / rounds * 1000;
        state.counters["peer_cpu_ms"] = cpuB / rounds * 1000;
        std::string all;
        for (int r = 0; r < rounds; ++r)
            all += (r ? " " : "") + std::to_string(int(a[std::size_t(r)] * 1000)) + "/" + std::to_string(int(b[std::size_t(r)] * 1000));
        state.SetLabel("export/peer ms per round: " + all);
    }
}

bool exportOnce(const ExportRecipe& recipe, const char* ext) {
    const std::atomic<bool> cancelled{false};
    const auto list = entries(freshFolder("export"), ext);
    return ExportJob::run(list, recipe, MediaWorkLimiter::shared().permits(), {}, cancelled).written == fileCount;
}

bool vipsthumbnailOnce() {
    const int permits = MediaWorkLimiter::shared().permits();
    const fs::path out = freshFolder("vipsthumbnail");
    std::vector<pid_t> children;
    for (int p = 0; p < permits; ++p) {
        std::vector<std::string> args{"vipsthumbnail", "--size", "2048", "-o", (out / "%s.jpg[Q=90,strip]").string()};
        for (int i = p; i < fileCount; i += permits) args.push_back(sources()[std::size_t(i)].string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp) == 0) children.push_back(pid);
    }
    bool ok = int(children.size()) == permits;
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

bool cpOnce() {
    std::vector<std::string> args{"cp"};
    for (const auto& s : sources()) args.push_back(s.string());
    args.push_back(freshFolder("cp").string());
    return runProgram(args);
}

// cp and a flush of the folder's file system: copies that have reached the disk, as the export's have.
bool cpThenSyncOnce() {
    std::vector<std::string> args{"cp"};
    for (const auto& s : sources()) args.push_back(s.string());
    const fs::path out = freshFolder("cpsync");
    args.push_back(out.string());
    return runProgram(args) && runProgram({"sync", "-f", out.string()});
}

// The least a durable copy of the same bytes costs on this disk: all of them written into one new
// file with a single flush (no names, no per-file flushes). An export whose copies must be on the
// disk before they take their names cannot be faster than this, however fast cp is.
bool diskFloorOnce() {
    const fs::path out = freshFolder("floor") / "all.bin";
    const int fd = ::open(out.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (const auto& s : sources()) {
        const int in = ::open(s.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            ok = false;
            break;
        }
        off_t from = 0;
        for (ssize_t n; (n = ::copy_file_range(in, &from, fd, nullptr, std::size_t(1) << 30, 0)) > 0;) {}
        ::close(in);
    }
    ok = ::fdatasync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

void BM_InterleavedJpegLongEdge2048(benchmark::State& state) {
    ExportRecipe recipe;
    recipe.format = ExportFormat::jpeg;
    recipe.size = ExportSize::longestEdge(2048);
    interleaved(state, [&] { return exportOnce(recipe, ".jpg"); }, vipsthumbnailOnce);
    state.counters["permits"] = MediaWorkLimiter::shared().permits();
}

void BM_InterleavedPassThrough(benchmark::State& state) {
    ExportRecipe recipe;
    recipe.metadata = ExportMetadata::keep;
    interleaved(state, [&] { return exportOnce(recipe, ".jpg"); }, cpOnce);
    state.counters["permits"] = MediaWorkLimiter::shared().permits();
}

void BM_InterleavedPassThroughVsCpSync(benchmark::State& state) {
    ExportRecipe recipe;
    recipe.metadata = ExportMetadata::keep;
    interleaved(state, [&] { return exportOnce(recipe, ".jpg"); }, cpThenSyncOnce);
    state.counters["permits"] = MediaWorkLimiter::shared().permits();
}

void BM_InterleavedPassThroughVsDiskFloor(benchmark::State& state) {
    ExportRecipe recipe;
    recipe.metadata = ExportMetadata::keep;
    interleaved(state, [&] { return exportOnce(recipe, ".jpg"); }, diskFloorOnce);
    state.counters["permits"] = MediaWorkLimiter::shared().permits();
}

BENCHMARK(BM_InterleavedJpegLongEdge2048)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InterleavedPassThrough)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InterleavedPassThroughVsCpSync)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InterleavedPassThroughVsDiskFloor)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExportJpegLongEdge2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VipsthumbnailLongEdge2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportPassThrough)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpPassThrough)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpThenSyncPassThrough)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0])) return 1;
    benchmark::Initialize(&argc, argv);
    sources();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(root(), ec);
    return 0;
}
