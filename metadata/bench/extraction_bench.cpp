// Extraction throughput, one thread, on generated files in the page cache: 1,000 PNGs with
// ComfyUI and Automatic1111 text chunks, and JPEGs with EXIF user comments.
//
//   build/metadata/provenix_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// items_per_second is files per second.
#include "metadata/media_metadata_extractor.h"
#include "metadata/png_text_chunk_reader.h"
#include "metadata/tests/test_files.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace provenix;
using namespace provenix::testing;

const std::vector<PNGProvenanceMarker> kMarkers = {{"vardel", "Vardel"}};

std::string comfyGraph(int seed) {
    return R"({"3":{"class_type":"KSampler","inputs":{"seed":)" + std::to_string(seed) +
           R"(,"steps":20,"cfg":7.5,"sampler_name":"euler","scheduler":"normal","denoise":1,"model":["4",0],)"
           R"("positive":["6",0],"negative":["7",0],"latent_image":["5",0]}},)"
           R"("4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"sd_xl_base_1.0.safetensors"}},)"
           R"("5":{"class_type":"EmptyLatentImage","inputs":{"width":1024,"height":1024,"batch_size":1}},)"
           R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":"a photograph of an astronaut riding a horse on )"
           R"(the moon, highly detailed, dramatic lighting, 35mm","clip":["4",1]}},)"
           R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"blurry, low quality, watermark","clip":["4",1]}},)"
           R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["4",2]}},)"
           R"("9":{"class_type":"SaveImage","inputs":{"filename_prefix":"ComfyUI","images":["8",0]}}})";
}

std::string a1111Text(int seed) {
    return "a photograph of an astronaut riding a horse on the moon, highly detailed, dramatic lighting, 35mm\n"
           "Negative prompt: blurry, low quality, watermark\n"
           "Steps: 30, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 7, Seed: " +
           std::to_string(seed) +
           ", Size: 1024x1024, Model hash: 31e35c80fc, Model: sd_xl_base_1.0, Denoising strength: 0.7, "
           "Hires upscale: 2, Version: v1.9.4";
}

// The image data stands in as one large IDAT chunk that the reader must skip.
Bytes fillerIDAT(std::mt19937& random) {
    Bytes data(64 * 1024);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    return pngChunk("IDAT", data);
}

Bytes realisticPNG(const std::vector<Bytes>& textChunks, std::mt19937& random) {
    Bytes png = kPNGSignature;
    append(png, pngChunk("IHDR", ihdrData(1024, 1024)));
    for (const auto& c : textChunks) append(png, c);
    append(png, fillerIDAT(random));
    append(png, pngChunk("IEND", {}));
    return png;
}

struct FileSet {
    TempDir dir;
    std::vector<std::filesystem::path> comfy, a1111, mixed, jpegs;

    FileSet() {
        std::mt19937 random(7);
        const std::string workflow = "{\"nodes\":[" + std::string(8000, ' ') + "],\"links\":[]}";
        for (int i = 0; i < 500; ++i) {
            const auto c = dir.write("comfy-" + std::to_string(i) + ".png",
                                     realisticPNG({tEXt("prompt", comfyGraph(i)), tEXt("workflow", workflow)}, random));
            const auto a = dir.write("a1111-" + std::to_string(i) + ".png",
                                     realisticPNG({tEXt("parameters", a1111Text(i))}, random));
            comfy.push_back(c);
            a1111.push_back(a);
            mixed.push_back(c);
            mixed.push_back(a);
        }
        for (int i = 0; i < 200; ++i) {
            const Bytes comment = unicodePrefix();
            Bytes text = comment;
            append(text, utf16(a1111Text(i), true));
            TiffEntry entry;
            entry.tag = 0x9286;
            entry.type = 7;
            entry.data = text;
            jpegs.push_back(dir.write("exif-" + std::to_string(i) + ".jpg",
                                      makeJPEG(512, 512, tiffBlock(false, {}, {entry}))));
        }
    }
};

FileSet& files() {
    static FileSet set;
    return set;
}

void runExtraction(benchmark::State& state, const std::vector<std::filesystem::path>& paths) {
    // Warm the page cache.
    for (const auto& p : paths) benchmark::DoNotOptimize(MediaMetadataExtractor::extract(p, kMarkers));
    std::size_t next = 0;
    std::size_t withPlatform = 0;
    for (auto _ : state) {
        const auto record = MediaMetadataExtractor::extract(paths[next], kMarkers);
        withPlatform += !record.sourcePlatform.empty();
        next = next + 1 == paths.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["read_platform"] = benchmark::Counter(double(withPlatform) / double(state.iterations()));
}

void BM_ExtractPNG_Mixed1000(benchmark::State& state) { runExtraction(state, files().mixed); }
void BM_ExtractPNG_ComfyUI(benchmark::State& state) { runExtraction(state, files().comfy); }
void BM_ExtractPNG_Automatic1111(benchmark::State& state) { runExtraction(state, files().a1111); }
void BM_ExtractJPEG_ExifComment(benchmark::State& state) { runExtraction(state, files().jpegs); }

void BM_ScanPNGTextChunks(benchmark::State& state) {
    const auto& paths = files().mixed;
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scanPNGTextChunks(paths[next], {"vardel"}));
        next = next + 1 == paths.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExtractPNG_Mixed1000);
BENCHMARK(BM_ExtractPNG_ComfyUI);
BENCHMARK(BM_ExtractPNG_Automatic1111);
BENCHMARK(BM_ScanPNGTextChunks);
BENCHMARK(BM_ExtractJPEG_ExifComment);

}  // namespace

BENCHMARK_MAIN();
