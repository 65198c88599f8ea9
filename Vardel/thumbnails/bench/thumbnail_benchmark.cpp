// Thumbnail throughput and the cost of the cheap currency check. Not run by CTest.
//
//   vardel_thumbnail_benchmark [--items=N] [--sources=DIR] [--permits=N] [--default-arenas] [--benchmark_filter=...]
//
// The allocator's heaps are bounded as in the application; --default-arenas leaves glibc's own
// bound (eight per processor) for comparison.
//
// Sources are generated once into a temporary folder (or into DIR, where they are kept and reused
// by later runs): N files per kind (1,000 unless given), hard links to a few distinct pictures, so
// the disk stays small while every thumbnail is decoded and encoded anew.
//
// Two kinds of picture: "scene" pictures look like generator output and photos (soft shading,
// hard-edged shapes, a band of fine texture, light grain; JPEGs at a camera's quality 92 with 4:2:0
// chroma), and "noise" pictures (a gradient under heavy noise) are the worst case for both the
// decoder and the HEVC encoder. The targets are read from the scene figures.
//
// BM_Thumbnails also reports what stays of the memory per 10,000 thumbnails made: the anonymous
// resident size before and after malloc_trim, and the heap still allocated (a leak shows there;
// memory the allocator only keeps shows in the resident figures alone). The service's warm thread
// pools and the buffers libvips keeps for each of their threads stay too, 80-100 MB whatever the
// count (the service's hundreds of job threads each render): a warm-up of 1,024 thumbnails (or
// --items, when fewer) through the same service comes before the figures' baseline, so that they
// count what grows with the thumbnails made; its time is not counted.
//
// BM_RenderThumbnail is one whole thumbnail on one thread (picture, HEIC encode, files); with
// BM_EncodeHEIC640 it gives the encode's share of a thumbnail (and the heap each encode leaves
// allocated, heap_bytes_kept_per_encode: the encoder library's own leak). Their CPU column is the whole
// process's CPU time, helper threads included.
//
// BM_PngStage splits one PNG thumbnail into its stages on one thread (read, inflate alone, the plain
// decode, the shrink, the HEIC encode with and without its small copy, publishing the bytes):
//   taskset -c 12 vardel_thumbnail_benchmark --sources=DIR --items=16 --benchmark_filter=BM_PngStage
//
// Beside BM_Thumbnails, over the same sources and with as many threads as it has permits, stand
// two peers: BM_VipsDecodeAndShrink, libvips' own decode-and-shrink of each file to the thumbnail
// size into memory (no encode, nothing written; with libvips' default worker threads per picture,
// and with one), and BM_VipsThumbnailJPEG, the `vipsthumbnail`
// program writing JPEGs (one process per permit, each given its share of the files; skipped when
// it is not installed). For figures of one run taken side by side, interleave their repetitions:
//   taskset -c 8-11 vardel_thumbnail_benchmark --permits=4 --sources=DIR --benchmark_filter='BM_Thumbnails|BM_Vips'
//     --benchmark_enable_random_interleaving=true

#include "Vardel/imaging/picture_reduction.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/support/allocator_arenas.h"
#include "Vardel/thumbnails/thumbnail_heif_encoder.h"
#include "Vardel/thumbnails/thumbnail_renderer.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"

#include <QTemporaryDir>

#include <glib.h>
#include <libdeflate.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

int kFiles = 1000;
int kPermits = 8;  // --permits=N: the permits of BM_Thumbnails and the threads of its peers
constexpr int kDistinct = 8;
constexpr int kCurrencyItems = 100000;
fs::path sourceFolder;  // --sources=DIR; a temporary folder when empty

QTemporaryDir& workFolder() {
    static QTemporaryDir dir;
    return dir;
}
fs::path work() { return fs::path(workFolder().path().toStdString()); }
fs::path sourcesRoot() { return sourceFolder.empty() ? work() / "sources" : sourceFolder; }

vips::VImage asSRGB(const vips::VImage& image) {
    return image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A smooth gradient under heavy noise: the worst case.
vips::VImage noisePicture(int width, int height, int seed) {
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage x = xy.extract_band(0) * (255.0 / width);
    vips::VImage y = xy.extract_band(1) * (255.0 / height);
    vips::VImage noise = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 12)->set("seed", seed));
    vips::VImage rgb = x.bandjoin(y).bandjoin((x + y) * 0.5 + seed * 10.0) + (noise - 128.0);
    return asSRGB(rgb);
}

// Like a generator's picture or a photo: colour fields shaded softly over large areas, a disc and a
// bar with hard edges, a band of fine texture (hair, foliage, fabric) and a little grain.
vips::VImage scenePicture(int width, int height, int seed) {
    const int longest = std::max(width, height);
    const auto field = [&](int cell, int band) {
        return vips::VImage::perlin(width, height,
                                    vips::VImage::option()->set("cell_size", cell)->set("seed", seed * 16 + band));
    };
    std::vector<vips::VImage> bands;
    for (int b = 0; b < 3; ++b) bands.push_back(field(longest / 3, b) * 80.0 + (90.0 + 35.0 * b + 8.0 * seed));
    // Detail at a middle scale, in brightness.
    vips::VImage rgb = bands[0].bandjoin(bands[1]).bandjoin(bands[2]) + field(std::max(8, longest / 24), 4) * 25.0;

    vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy.extract_band(0);
    const vips::VImage y = xy.extract_band(1);
    const double cx = width * (0.3 + 0.05 * (seed % 4));
    const double cy = height * 0.4;
    const double r = longest * 0.15;
    const vips::VImage disc = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) < r * r;
    rgb = disc.ifthenelse(rgb * 0.3 + std::vector<double>{170, 140, 40}, rgb);
    const vips::VImage bar = (x > width * 0.62) & (x < width * 0.7) & (y > height * 0.15);
    rgb = bar.ifthenelse(rgb * 0.2 + std::vector<double>{20, 30, 60}, rgb);

    // Fine texture in the lower third.
    const vips::VImage texture = field(std::max(4, longest / 256), 3) * 45.0;
    rgb = (y > height * 0.66).ifthenelse(rgb + texture, rgb);
    // Grain.
    rgb = rgb + (vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 3)->set("seed", seed)) -
                 128.0);
    return asSRGB(rgb);
}

enum Source { pngScene, jpegScene, pngNoise, jpegNoise };
constexpr const char* kSourceNames[] = {"png", "jpeg", "png-noise", "jpeg-noise"};

std::vector<fs::path> makeSources(Source source) {
    const bool png = source == pngScene || source == pngNoise;
    const bool noise = source == pngNoise || source == jpegNoise;
    const int width = png ? 1024 : 4000;
    const int height = png ? 1024 : 3000;
    const std::string extension = png ? ".png" : ".jpg";
    // Camera JPEGs: quality 92, chroma at half resolution both ways.
    const std::string saveOptions = png ? "" : "[Q=92,subsample_mode=on]";
    const fs::path folder = sourcesRoot() / kSourceNames[source];
    std::vector<fs::path> files;
    fs::create_directories(folder);
    for (int i = 0; i < kDistinct; ++i) {
        const fs::path file = folder / ("distinct" + std::to_string(i) + extension);
        if (fs::exists(file)) continue;
        const fs::path partial = folder / (".partial-" + file.filename().string());
        (noise ? noisePicture(width, height, i) : scenePicture(width, height, i))
            .write_to_file((partial.string() + saveOptions).c_str());
        fs::rename(partial, file);
    }
    for (int i = 0; i < kFiles; ++i) {
        const fs::path link = folder / ("file" + std::to_string(i) + extension);
        if (!fs::exists(link)) fs::create_hard_link(folder / ("distinct" + std::to_string(i % kDistinct) + extension), link);
        files.push_back(link);
    }
    return files;
}

const std::vector<fs::path>& sources(Source source) {
    static std::vector<fs::path> made[4];
    static bool ready[4] = {};
    if (!ready[source]) {
        made[source] = makeSources(source);
        ready[source] = true;
    }
    return made[source];
}

// The process's anonymous resident memory, in KiB.
double residentAnonKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8);
    return 0;
}

void thumbnailsPerSecond(benchmark::State& state, const std::vector<fs::path>& files) {
    const int threads = static_cast<int>(state.range(0));
    ThumbnailStore store(work() / ("store-" + std::to_string(threads)));
    MediaWorkLimiter limiter(threads);
    ThumbnailService service(LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(), store);
    // The warm-up: every thread of the service's pools made, and its buffers, before the baseline.
    const std::size_t warmUp = std::min<std::size_t>(files.size(), 1024);
    {
        std::vector<QFuture<std::optional<fs::path>>> results;
        for (std::size_t i = 0; i < warmUp; ++i)
            results.push_back(service.thumbnailAsync(QUuid::createUuid(), files[i], MediaKind::image, "s:1", false));
        for (auto& r : results) r.waitForFinished();
    }
    // What stays of the memory once the thumbnails are made: the anonymous resident pages and the
    // heap still allocated, per 10,000 thumbnails (after the allocator gave back what it can).
    ::malloc_trim(0);
    const double residentBefore = residentAnonKilobytes();
    const double heapBefore = static_cast<double>(mallinfo2().uordblks);
    for (auto _ : state) {
        std::vector<QFuture<std::optional<fs::path>>> results;
        results.reserve(files.size());
        for (const auto& file : files)
            results.push_back(service.thumbnailAsync(QUuid::createUuid(), file, MediaKind::image, "s:1", false));
        int made = 0;
        for (auto& r : results) made += r.result().has_value() ? 1 : 0;
        if (made != static_cast<int>(files.size())) state.SkipWithError("a thumbnail failed");
    }
    const double thumbnails = static_cast<double>(files.size()) * static_cast<double>(state.iterations());
    state.counters["thumbnails/s"] = benchmark::Counter(thumbnails, benchmark::Counter::kIsRate);
    state.counters["resident_mb_per_10k_untrimmed"] = (residentAnonKilobytes() - residentBefore) / 1024.0 * 10000.0 / thumbnails;
    ::malloc_trim(0);
    state.counters["resident_mb_per_10k"] = (residentAnonKilobytes() - residentBefore) / 1024.0 * 10000.0 / thumbnails;
    state.counters["heap_mb_kept_per_10k"] =
        (static_cast<double>(mallinfo2().uordblks) - heapBefore) / (1024.0 * 1024.0) * 10000.0 / thumbnails;
    fs::remove_all(store.root());
}

void BM_Thumbnails(benchmark::State& state) {
    thumbnailsPerSecond(state, sources(static_cast<Source>(state.range(1))));
}

// libvips' own decode-and-shrink of every file to the thumbnail size, into memory, on as many
// threads as BM_Thumbnails has permits: the pictures alone, no encode and no files. The third
// argument is libvips' own worker threads per picture: 0 for its default (one per processor, so
// that on a busy machine the peer runs many more threads than the thumbnails' permits and takes a
// larger share of the cores), 1 for one thread per picture, as the thumbnails use.
void BM_VipsDecodeAndShrink(benchmark::State& state) {
    const auto& files = sources(static_cast<Source>(state.range(1)));
    const int threads = static_cast<int>(state.range(0));
    const int size = ThumbnailRenderOptions().maxPixelSize;
    const int concurrency = vips_concurrency_get();
    if (state.range(2) > 0) vips_concurrency_set(static_cast<int>(state.range(2)));
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> team;
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&] {
                for (std::size_t i; (i = next++) < files.size();) {
                    try {
                        const vips::VImage picture = vips::VImage::thumbnail(
                            files[i].c_str(), size, vips::VImage::option()->set("height", size)->set("size", VIPS_SIZE_DOWN));
                        std::size_t bytes = 0;
                        g_free(picture.write_to_memory(&bytes));
                    } catch (const vips::VError&) {
                        ++failed;
                    }
                }
            });
        for (auto& t : team) t.join();
        if (failed != 0) state.SkipWithError("a picture failed");
    }
    vips_concurrency_set(concurrency);
    state.counters["thumbnails/s"] =
        benchmark::Counter(static_cast<double>(files.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// The installed vipsthumbnail program, or empty.
std::string vipsthumbnailProgram() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
        const std::string program = std::string(folder) + "/vipsthumbnail";
        if (::access(program.c_str(), X_OK) == 0) return program;
    }
    return {};
}

// `vipsthumbnail` writing JPEGs of the same size: one process per permit, each given every
// threads-th file, started with a minimal environment and no shell.
void BM_VipsThumbnailJPEG(benchmark::State& state) {
    const std::string program = vipsthumbnailProgram();
    if (program.empty()) {
        state.SkipWithError("vipsthumbnail is not installed (Debian's libvips-tools)");
        return;
    }
    const auto& files = sources(static_cast<Source>(state.range(1)));
    const int threads = static_cast<int>(state.range(0));
    const fs::path out = work() / "vipsthumbnail";
    const std::string size = std::to_string(ThumbnailRenderOptions().maxPixelSize);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::vector<std::string>> arguments(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            arguments[t] = {program, "-s", size + "x" + size, "-o", (out / ("%s-" + std::to_string(t) + ".jpg")).string()};
            for (std::size_t i = static_cast<std::size_t>(t); i < files.size(); i += static_cast<std::size_t>(threads))
                arguments[t].push_back(files[i].string());
        }
        state.ResumeTiming();
        std::vector<pid_t> children;
        char path[] = "PATH=/usr/bin:/bin";
        char* environment[] = {path, nullptr};
        for (auto& list : arguments) {
            std::vector<char*> argv;
            for (auto& a : list) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t child = 0;
            if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environment) == 0)
                children.push_back(child);
        }
        bool failed = children.size() != arguments.size();
        for (const pid_t child : children) {
            int status = 0;
            failed |= ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        if (failed) state.SkipWithError("vipsthumbnail failed");
    }
    state.counters["thumbnails/s"] =
        benchmark::Counter(static_cast<double>(files.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    fs::remove_all(out);
}

// The parts of one thumbnail on one thread: making the picture, and encoding it as HEIC.
void BM_MakePicture(benchmark::State& state) {
    const auto& files = sources(static_cast<Source>(state.range(0)));
    ThumbnailStore store(work() / "parts");
    ThumbnailRenderer renderer(store);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(renderer.imageThumbnail(files[i++ % files.size()], 640));
}
void BM_RenderThumbnail(benchmark::State& state) {
    const auto& files = sources(static_cast<Source>(state.range(0)));
    ThumbnailStore store(work() / "render");
    ThumbnailRenderer renderer(store);
    std::size_t i = 0;
    for (auto _ : state) {
        if (!renderer.renderThumbnail(files[i % files.size()], MediaKind::image, QUuid::createUuid(), "s:1"))
            state.SkipWithError("a thumbnail failed");
        ++i;
    }
    fs::remove_all(store.root());
}

void BM_EncodeHEIC640(benchmark::State& state) {
    const auto& files = sources(static_cast<Source>(state.range(0)));
    ThumbnailStore store(work() / "parts");
    ThumbnailRenderer renderer(store);
    // The same pictures, in the same turn, as BM_RenderThumbnail.
    std::vector<vips::VImage> pictures;
    for (int i = 0; i < kDistinct; ++i) pictures.push_back(*renderer.imageThumbnail(files[i], 640));
    std::size_t i = 0;
    // The heap an encode leaves allocated once its bytes are freed: the encoder library's own
    // (x265 3.5 keeps one x265_param, 1,168 bytes, of every encoder it opens, which grey pictures
    // and alpha planes still go to; colour pictures, coded by our own coder, leave nothing), as
    // BM_Thumbnails' heap_mb_kept_per_10k holds it beside the program's caches. One
    // encode of each picture first, so that what the first encodes set up once is not counted.
    for (const auto& picture : pictures) benchmark::DoNotOptimize(ThumbnailStore::encodeHEIC(picture));
    ::malloc_trim(0);
    const double heapBefore = static_cast<double>(mallinfo2().uordblks);
    for (auto _ : state) benchmark::DoNotOptimize(ThumbnailStore::encodeHEIC(pictures[i++ % pictures.size()]));
    state.counters["heap_bytes_kept_per_encode"] =
        (static_cast<double>(mallinfo2().uordblks) - heapBefore) / static_cast<double>(state.iterations());
}

// Where one PNG thumbnail's time goes, on one thread, stage by stage over the same distinct
// pictures: reading the file, inflating its stream alone (libdeflate, as the plain decode does),
// the plain decode (inflate and unfilter: unfilter is the difference), the shrink of the decoded
// rows to the thumbnail, the cache's HEIC encode of the result (the large picture and its small
// copy), the encode without the small copy, and publishing the bytes. Argument: the source (0 or 2).
enum PngStage { readStage, inflateStage, decodeStage, shrinkStage, encodeStage, encodeWithoutCopyStage, publishStage };

// The zlib stream of a PNG's data chunks, joined.
std::string pngStream(const std::string& file) {
    std::string stream;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
        const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (std::memcmp(p + 4, "IDAT", 4) == 0) stream.append(file, at + 8, length);
        at += 12 + length;
    }
    return stream;
}

void BM_PngStage(benchmark::State& state) {
    const auto& files = sources(static_cast<Source>(state.range(0)));
    const auto stage = static_cast<PngStage>(state.range(1));
    const int size = ThumbnailRenderOptions().maxPixelSize;
    std::vector<std::string> bytes, streams;
    std::vector<PlainPng> decoded;
    std::vector<vips::VImage> pictures;
    std::vector<std::string> encoded;
    for (int i = 0; i < kDistinct; ++i) {
        std::ifstream in(files[static_cast<std::size_t>(i)], std::ios::binary);
        bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        streams.push_back(pngStream(bytes.back()));
        auto png = PlainPng::decode(bytes.back(), std::uint64_t{1} << 30, std::size_t{64} << 20);
        if (!png) {
            state.SkipWithError("not a plain PNG");
            return;
        }
        pictures.push_back(*reducedHere(*png, size));
        encoded.push_back(*ThumbnailStore::encodeHEIC(pictures.back()));
        decoded.push_back(std::move(*png));
    }
    const std::size_t rowsBytes = static_cast<std::size_t>(decoded[0].width() * decoded[0].bands() + 1) *
                                  static_cast<std::size_t>(decoded[0].height());
    std::vector<std::uint8_t> rows(rowsBytes);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    ThumbnailStore store(work() / "stages");
    ThumbnailHeifEncoder::setWritesSmallCopy(stage != encodeWithoutCopyStage);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % kDistinct;
        switch (stage) {
        case readStage: {
            std::ifstream in(files[k], std::ios::binary);
            std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            benchmark::DoNotOptimize(whole.data());
            break;
        }
        case inflateStage: {
            std::size_t produced = 0;
            if (libdeflate_zlib_decompress(inflater, streams[k].data(), streams[k].size(), rows.data(), rows.size(),
                                           &produced) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("inflate failed");
            break;
        }
        case decodeStage:
            benchmark::DoNotOptimize(PlainPng::decode(bytes[k], std::uint64_t{1} << 30, std::size_t{64} << 20));
            break;
        case shrinkStage: benchmark::DoNotOptimize(reducedHere(decoded[k], size)); break;
        case encodeStage:
        case encodeWithoutCopyStage: benchmark::DoNotOptimize(ThumbnailStore::encodeHEIC(pictures[k])); break;
        case publishStage: store.writeThumbnailData(encoded[k], QUuid::createUuid(), "s:1"); break;
        }
    }
    ThumbnailHeifEncoder::setWritesSmallCopy(true);
    libdeflate_free_decompressor(inflater);
    fs::remove_all(store.root());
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
        const auto bytes = ThumbnailStore::encodeHEIC(scenePicture(64, 64, 1));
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

// Argument: the source, as above.
BENCHMARK(BM_MakePicture)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RenderThumbnail)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_EncodeHEIC640)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PngStage)
    ->ArgNames({"source", "stage"})
    ->ArgsProduct({{pngScene, pngNoise}, {readStage, inflateStage, decodeStage, shrinkStage, encodeStage,
                                          encodeWithoutCopyStage, publishStage}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_PublishFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheapCurrencyCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    // As the application does, unless --default-arenas asks for glibc's own bound (to compare).
    bool defaultArenas = false;
    for (int i = 1; i < argc; ++i) defaultArenas = defaultArenas || std::strcmp(argv[i], "--default-arenas") == 0;
    if (!defaultArenas) vardel::limitAllocatorArenas();
    if (VIPS_INIT(argv[0]) != 0) return 1;
    // --items=N: fewer (or more) files per kind for the throughput runs; --sources=DIR: where the
    // generated sources are kept between runs; --permits=N: the thumbnail service's permits and the
    // peers' threads (8 unless given; as many as the cores given to the run, for a pinned run).
    for (int i = 1; i < argc;) {
        if (std::strncmp(argv[i], "--items=", 8) == 0) kFiles = std::max(kDistinct, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--permits=", 10) == 0) kPermits = std::max(1, std::atoi(argv[i] + 10));
        else if (std::strncmp(argv[i], "--sources=", 10) == 0) sourceFolder = argv[i] + 10;
        else if (std::strcmp(argv[i], "--default-arenas") == 0) {
        } else {
            ++i;
            continue;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
    }
    // The throughput runs and their peers. Arguments: permits (or threads, or processes), then the
    // source (0 scene PNG, 1 scene JPEG, 2 noise PNG, 3 noise JPEG), then for the decode-and-shrink
    // libvips' worker threads per picture (0 its default, 1 one).
    const std::pair<const char*, void (*)(benchmark::State&)> throughput[] = {
        {"BM_Thumbnails", BM_Thumbnails}, {"BM_VipsDecodeAndShrink", BM_VipsDecodeAndShrink},
        {"BM_VipsThumbnailJPEG", BM_VipsThumbnailJPEG}};
    for (const auto& [name, function] : throughput) {
        auto* b = benchmark::RegisterBenchmark(name, function);
        const bool peerThreads = function == BM_VipsDecodeAndShrink;
        if (peerThreads) b->ArgNames({"permits", "source", "vipsThreads"});
        else b->ArgNames({"permits", "source"});
        for (const Source source : {pngScene, jpegScene, pngNoise, jpegNoise}) {
            if (!peerThreads) b->Args({kPermits, source});
            else for (const int vipsThreads : {0, 1}) b->Args({kPermits, source, vipsThreads});
        }
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
