// Exporting camera-size JPEGs: the export job against libvips' own vipsthumbnail doing the same
// resize and encode over the same files, and the pass-through copy against cp. Each run writes into
// a fresh folder; the tools are started without a shell, with a minimal environment.
#include "Vardel/export/export_job.h"
#include "Vardel/imaging/vips_api.h"
#include "Vardel/scanning/media_work_limiter.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

// 100 camera-size (4000 × 3000) JPEGs of smooth, varied content.
const std::vector<fs::path>& sources() {
    static const std::vector<fs::path> files = [] {
        std::vector<fs::path> out;
        for (int i = 0; i < fileCount; ++i) {
            const fs::path p = root() / "src" / ("IMG_" + std::to_string(1000 + i) + ".jpg");
            vips::VImage x = vips::VImage::xyz(4000, 3000);
            vips::VImage r = (x.extract_band(0) * (0.05 + i * 0.001)).sin() * 100 + 120;
            vips::VImage g = (x.extract_band(1) * 0.03).cos() * 90 + 120;
            vips::VImage b = ((x.extract_band(0) + x.extract_band(1)) * 0.01).sin() * 80 + 110;
            r.bandjoin({g, b}).cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .jpegsave(p.c_str(), vips::VImage::option()->set("Q", 90));
            out.push_back(p);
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
