// What a PNG with a 50 MB text chunk (a prompt or workflow pasted many times over) costs: the
// display decode, libvips' own thumbnailing of the whole file (what the decode did with such a file
// before it left the text out), leaving the text out alone, and the metadata reader's scan.
//
//   build/Vardel/imaging/vardel_imaging_benchmark [--benchmark_filter=...]
#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/imaging/png_chunks.h"
#include "metadata/png_text_chunk_reader.h"
#include "metadata/vips_startup.h"

#include <benchmark/benchmark.h>
#include "Vardel/imaging/vips_api.h"
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Lays out a PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// CRC covers type and data.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto put32 = [&out](std::uint32_t v) {
        // PNG numbers put the high byte first: 1024 becomes 00 00 04 00.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
}

// A 1024 x 1024 RGB picture with a text chunk of textBytes before its pixels, in the temporary folder.
const fs::path& textPng(std::size_t textBytes) {
    // The file is made once per process, so textBytes counts on the first call only; later calls
    // get the same path whatever they ask for.
    static fs::path path;
    if (!path.empty()) return path;
    const int side = 1024;
    std::string raw;
    // Each row is a filter byte and 3072 colour bytes: 1024 x 3073 = 3146752 bytes in all.
    raw.reserve(static_cast<std::size_t>(side) * (side * 3 + 1));
    for (int y = 0; y < side; ++y) {
        // Filter type 0 means the row's bytes are stored unchanged.
        raw.push_back('\0');
        for (int x = 0; x < side; ++x) {
            raw.push_back(static_cast<char>(x ^ y));
            raw.push_back(static_cast<char>(x + y));
            raw.push_back(static_cast<char>(x * 3));
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    // compress has set size to the bytes really written; the rest of the worst-case buffer must
    // not get into the IDAT chunk.
    packed.resize(size);
    // A tEXt chunk needs a NUL between keyword and text; both count towards textBytes.
    std::string text = "Comment" + std::string(1, '\0');
    for (std::size_t i = 0; text.size() < textBytes; ++i) text.push_back(static_cast<char>('a' + (i * 7919) % 26));
    path = fs::temp_directory_path() / ("vardel-text-chunk-" + std::to_string(::getpid()) + ".png");
    // Explicit lengths keep the NULs in the literals. The temporary stream closes at the end of
    // this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8)
                                          << chunk("IHDR", std::string("\0\0\x04\0\0\0\x04\0\x08\x02\0\0\0", 13))
                                          << chunk("tEXt", text) << chunk("IDAT", packed) << chunk("IEND", "");
    // Registered after path was constructed, so it runs before path is destroyed.
    std::atexit([] { fs::remove(path); });
    return path;
}

constexpr std::size_t kTextBytes = std::size_t{50} << 20;

void DisplayDecode(benchmark::State& state) {
    // Called before the loop, so making the file is not timed.
    const fs::path& file = textPng(kTextBytes);
    for (auto _ : state) {
        auto decoded = vardel::decodeImage(file, 1024, false, nullptr, vardel::PixelLayout::rgba, 1);
        // A failed decode is reported as an error, not as a fast time.
        if (!decoded) state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(DisplayDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void LibvipsWholeFile(benchmark::State& state) {
    const fs::path& file = textPng(kTextBytes);
    provenix::startVips();
    for (auto _ : state) {
        // libvips computes pixels only on demand; copy_memory forces the whole picture, where
        // asking for the width alone would not.
        auto picture = vips::VImage::thumbnail(file.c_str(), 1024, vips::VImage::option()->set("height", 1024))
                           .copy_memory();
        benchmark::DoNotOptimize(picture.width());
    }
}
// libvips works on several threads, so elapsed time is reported instead of the main thread's CPU
// time.
BENCHMARK(LibvipsWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void LeaveTextOut(benchmark::State& state) {
    const fs::path& file = textPng(kTextBytes);
    for (auto _ : state) {
        auto bytes = vardel::pngWithoutBulkyChunks(file);
        // An empty result means no reduced copy was made, so its time would not measure the work.
        if (!bytes) state.SkipWithError("nothing left out");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(LeaveTextOut)->Unit(benchmark::kMillisecond)->UseRealTime();

void MetadataScan(benchmark::State& state) {
    const fs::path& file = textPng(kTextBytes);
    for (auto _ : state) {
        auto scan = provenix::scanPNGTextChunks(file, {});
        // Keeps the compiler from dropping a scan whose result is not otherwise used.
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(MetadataScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
