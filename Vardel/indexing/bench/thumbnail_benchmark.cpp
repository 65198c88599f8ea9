// Thumbnail throughput and the cost of the cheap currency check. Not run by CTest.
//
//   vardel_thumbnail_benchmark [--items=N] [--benchmark_filter=...]
//
// Sources are generated once into a temporary folder: N files per kind (1,000 unless given), hard
// links to a few distinct pictures, so the disk stays small while every thumbnail is decoded and
// encoded anew. BM_RenderThumbnail is one whole thumbnail on one thread (picture, HEIC encode,
// files); with BM_EncodeHEIC640 it gives the encode's share of a thumbnail.

#include "Vardel/indexing/media_work_limiter.h"
#include "Vardel/indexing/thumbnail_renderer.h"
#include "Vardel/indexing/thumbnail_service.h"
#include "Vardel/indexing/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/library_store.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

int kFiles = 1000;
constexpr int kDistinct = 8;
constexpr int kCurrencyItems = 100000;

QTemporaryDir& workFolder() {
    static QTemporaryDir dir;
    return dir;
}
fs::path work() { return fs::path(workFolder().path().toStdString()); }

// A smooth picture with some noise, so that it neither compresses to nothing nor to noise.
vips::VImage photo(int width, int height, int seed) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage x = xy.extract_band(0) * (255.0 / width);
    vips::VImage y = xy.extract_band(1) * (255.0 / height);
    vips::VImage noise = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 12)->set("seed", seed));
    vips::VImage rgb = x.bandjoin(y).bandjoin((x + y) * 0.5 + seed * 10.0) + (noise - 128.0);
    return rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<fs::path> sources(const std::string& kind, int width, int height, const char* extension) {
    const fs::path folder = work() / kind;
    std::vector<fs::path> files;
    fs::create_directories(folder);
    for (int i = 0; i < kDistinct; ++i) {
        const fs::path file = folder / ("distinct" + std::to_string(i) + extension);
        if (!fs::exists(file)) photo(width, height, i).write_to_file(file.c_str());
    }
    for (int i = 0; i < kFiles; ++i) {
        const fs::path link = folder / ("file" + std::to_string(i) + extension);
        if (!fs::exists(link)) fs::create_hard_link(folder / ("distinct" + std::to_string(i % kDistinct) + extension), link);
        files.push_back(link);
    }
    return files;
}

void thumbnailsPerSecond(benchmark::State& state, const std::vector<fs::path>& files) {
    const int threads = static_cast<int>(state.range(0));
    ThumbnailStore store(work() / ("store-" + std::to_string(threads)));
    MediaWorkLimiter limiter(threads);
    ThumbnailService service(LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(), store);
    for (auto _ : state) {
        std::vector<QFuture<std::optional<fs::path>>> results;
        results.reserve(files.size());
        for (const auto& file : files)
            results.push_back(service.thumbnailAsync(QUuid::createUuid(), file, MediaKind::image, "s:1", false));
        int made = 0;
        for (auto& r : results) made += r.result().has_value() ? 1 : 0;
        if (made != static_cast<int>(files.size())) state.SkipWithError("a thumbnail failed");
    }
    state.counters["thumbnails/s"] =
        benchmark::Counter(static_cast<double>(files.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    fs::remove_all(store.root());
}

void BM_PNG1024(benchmark::State& state) {
    static const auto files = sources("png", 1024, 1024, ".png");
    thumbnailsPerSecond(state, files);
}
void BM_JPEG4000x3000(benchmark::State& state) {
    static const auto files = sources("jpeg", 4000, 3000, ".jpg");
    thumbnailsPerSecond(state, files);
}

// The parts of one thumbnail on one thread: making the picture, and encoding it as HEIC.
void BM_MakePicture(benchmark::State& state) {
    static const auto png = sources("png", 1024, 1024, ".png");
    static const auto jpeg = sources("jpeg", 4000, 3000, ".jpg");
    ThumbnailStore store(work() / "parts");
    ThumbnailRenderer renderer(store);
    const auto& files = state.range(0) == 0 ? png : jpeg;
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(renderer.imageThumbnail(files[i++ % files.size()], 640));
}
void BM_RenderThumbnail(benchmark::State& state) {
    static const auto png = sources("png", 1024, 1024, ".png");
    static const auto jpeg = sources("jpeg", 4000, 3000, ".jpg");
    ThumbnailStore store(work() / "render");
    ThumbnailRenderer renderer(store);
    const auto& files = state.range(0) == 0 ? png : jpeg;
    std::size_t i = 0;
    for (auto _ : state) {
        if (!renderer.renderThumbnail(files[i % files.size()], MediaKind::image, QUuid::createUuid(), "s:1"))
            state.SkipWithError("a thumbnail failed");
        ++i;
    }
    fs::remove_all(store.root());
}

void BM_EncodeHEIC640(benchmark::State& state) {
    static const auto png = sources("png", 1024, 1024, ".png");
    static const auto jpeg = sources("jpeg", 4000, 3000, ".jpg");
    ThumbnailStore store(work() / "parts");
    ThumbnailRenderer renderer(store);
    // The same pictures, in the same turn, as BM_RenderThumbnail.
    const auto& files = state.range(0) == 0 ? png : jpeg;
    std::vector<vips::VImage> pictures;
    for (int i = 0; i < kDistinct; ++i) pictures.push_back(*renderer.imageThumbnail(files[i], 640));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ThumbnailStore::encodeHEIC(pictures[i++ % pictures.size()]));
}

// Publishing encoded bytes with their sidecar (and taking them into the key index).
void BM_PublishFiles(benchmark::State& state) {
    ThumbnailStore store(work() / "publish");
    const std::string bytes(40000, 'x');
    for (auto _ : state) store.writeThumbnailData(bytes, QUuid::createUuid(), "s:1");
    fs::remove_all(store.root());
}

// The back-fill's cheap check over 100,000 items with current thumbnails.
void BM_CheapCurrencyCheck(benchmark::State& state) {
    static ThumbnailStore store(work() / "currency");
    static std::vector<QUuid> ids;
    if (ids.empty()) {
        const auto bytes = ThumbnailStore::encodeHEIC(photo(64, 64, 1));
        for (int i = 0; i < kCurrencyItems; ++i) {
            ids.push_back(QUuid::createUuid());
            store.writeThumbnailData(*bytes, ids.back(), "h:0123456789abcdef0123456789abcdef");
        }
    }
    for (auto _ : state)
        for (const auto& id : ids)
            benchmark::DoNotOptimize(store.hasCurrentThumbnailFile(id, "h:0123456789abcdef0123456789abcdef"));
    state.counters["items"] = static_cast<double>(ids.size());
    state.counters["per item"] = benchmark::Counter(static_cast<double>(ids.size()) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_PNG1024)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_JPEG4000x3000)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_MakePicture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderThumbnail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeHEIC640)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheapCurrencyCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    // --items=N: fewer (or more) files per kind for the throughput runs.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--items=", 8) != 0) continue;
        kFiles = std::max(kDistinct, std::atoi(argv[i] + 8));
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
