// The redaction of report texts: a typical failure text, a text at the byte bound full of paths,
// hosts and tokens, and a 10 MB text (cut to the bound first).
#include "diagnostics/faultline/crash_scrub.h"

#include <benchmark/benchmark.h>

namespace {

const std::vector<std::string> paths = {"/home/ann"};

std::string repeated(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes)
        s += "open /home/ann/Projects/client/shot.png at 192.0.2.1:8188 via https://x.example/a?t=1 "
             "token hf_AbCdEfGhIjKl in ImageLoader.json:12 from libQt6Core.so.6 ";
    return s;
}

void redactShort(benchmark::State& state) {
    const std::string text = "Vardel failure: project_save at /home/ann/Pictures/x/y.png (134)";
    for (auto _ : state) benchmark::DoNotOptimize(vardel::CrashScrub::redact(text, paths));
}
BENCHMARK(redactShort);

void redactAtTheBound(benchmark::State& state) {
    const std::string text = repeated(vardel::CrashScrub::maxRedactedBytes);
    for (auto _ : state) benchmark::DoNotOptimize(vardel::CrashScrub::redact(text, paths));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(redactAtTheBound);

void redactTenMegabytes(benchmark::State& state) {
    const std::string text = repeated(10 * 1024 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(vardel::CrashScrub::redact(text, paths));
}
BENCHMARK(redactTenMegabytes);

}  // namespace

BENCHMARK_MAIN();
