#include "Vardel/library/parallel_jpeg_reduction.h"

#include "Vardel/library/lanczos_resampler.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <jpeglib.h>

namespace vardel {

namespace {

// Reading through a row of entropy-coded data without transforming it, against decoding it: about
// two thirds for photographs at every quality and chroma subsampling measured.
constexpr double kSkipShare = 0.65;
// Beyond three decoders the last bands are too short to gain anything.
constexpr int kMaxDecoders = 3;
// Output rows one resampling turn writes.
constexpr int kRowsPerChunk = 24;
// The decoded rows are held whole; a picture larger than this is left to the streaming path.
constexpr std::size_t kMaxSourceBytes = 256u * 1024 * 1024;

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to the
// decode that failed. Warnings (a file cut short, damaged data) are decoded through, as libvips
// decodes them, and not printed.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void quiet(j_common_ptr) {}

struct JpegLayout {
    int width = 0;
    int height = 0;
    int rowsPerStep = 1;  // output rows of one row of MCUs
    bool progressive = false;
};

// What decodeBand() decodes: rows [top, bottom) of the picture decoded at 1/shrink, written
// rowBytes apart into pixels; after each few rows, progress(context, next row) says whether to go on.
struct BandRequest {
    const char* path;
    int shrink;
    int width;
    int height;
    int top;
    int bottom;
    std::uint8_t* pixels;
    std::size_t rowBytes;
    bool (*progress)(void* context, int nextRow);
    void* context;
};

// Reads the header: the decoded size and layout at 1/shrink of a three-channel picture whose colours
// libjpeg converts to RGB. False for any other file. Holds no object with a destructor, as a fatal
// error jumps back into it.
bool readLayout(const char* path, int shrink, JpegLayout* layout) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOut;
    errors.manager.output_message = quiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    const bool colour = info.num_components == 3 &&
                        (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(shrink);
    info.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&info);
    layout->width = static_cast<int>(info.output_width);
    layout->height = static_cast<int>(info.output_height);
    layout->rowsPerStep = std::max(1, info.max_v_samp_factor * info.min_DCT_scaled_size);
    layout->progressive = info.progressive_mode != 0;
    const bool ok = colour && info.output_components == 3;
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return ok;
}

// Decodes one band on the calling thread; false when libjpeg fails or progress says to stop. Holds
// no object with a destructor, as a fatal error jumps back into it.
bool decodeBand(const BandRequest& band) {
    std::FILE* file = std::fopen(band.path, "rb");
    if (!file) return false;
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOut;
    errors.manager.output_message = quiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(band.shrink);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    bool ok = static_cast<int>(info.output_width) == band.width && static_cast<int>(info.output_height) == band.height &&
              info.output_components == 3;
    // Skipping reads the earlier rows' data without transforming it.
    if (ok && band.top > 0) jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(band.top));
    while (ok && static_cast<int>(info.output_scanline) < band.bottom) {
        constexpr int kRowsPerRead = 16;
        JSAMPROW rows[kRowsPerRead];
        const int first = static_cast<int>(info.output_scanline);
        const int count = std::min(kRowsPerRead, band.bottom - first);
        for (int i = 0; i < count; ++i)
            rows[i] = band.pixels + band.rowBytes * static_cast<std::size_t>(first + i);
        jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count));
        ok = band.progress(band.context, static_cast<int>(info.output_scanline));
    }
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return ok;
}

// What the decoders and the resampling threads share: how far each band has been decoded, and
// which stretches of output rows have been taken.
struct Work {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> bands;    // band boundaries, the height last
    std::vector<int> decoded;  // per band, the first row not yet decoded
    struct Chunk {
        int first = 0, end = 0;  // output rows
        int top = 0, bottom = 0;  // the source rows they weigh, both included
        bool taken = false;
    };
    std::vector<Chunk> chunks;
    std::size_t untaken = 0;
    bool failed = false;
    const std::atomic<bool>* cancelled = nullptr;

    bool stopped() const { return failed || (cancelled && cancelled->load()); }

    // Whether every source row of the chunk has been decoded.
    bool ready(const Chunk& chunk) const {
        for (std::size_t k = 0; k + 1 < bands.size(); ++k) {
            const int top = std::max(chunk.top, bands[k]);
            const int bottom = std::min(chunk.bottom, bands[k + 1] - 1);
            if (top <= bottom && decoded[k] <= bottom) return false;
        }
        return true;
    }

    // Resamples chunks as their rows arrive until none is left or the work stops.
    void resample(LanczosResampler& resampler, const std::uint8_t* pixels, std::size_t rowBytes) {
        for (;;) {
            Chunk* next = nullptr;
            {
                std::unique_lock guard(lock);
                for (;;) {
                    if (stopped() || untaken == 0) return;
                    const auto it = std::find_if(chunks.begin(), chunks.end(),
                                                 [&](const Chunk& c) { return !c.taken && ready(c); });
                    if (it != chunks.end()) {
                        next = &*it;
                        next->taken = true;
                        --untaken;
                        break;
                    }
                    changed.wait(guard);
                }
            }
            resampler.writeRows(next->first, next->end,
                                [&](int y) { return pixels + rowBytes * static_cast<std::size_t>(y); });
        }
    }
};

// Memory for the decoded rows, mapped in large pages where the system gives them: tens of
// megabytes written once in small pages cost thousands of page faults, most of them on the first
// band's decoder, the one that finishes last.
class SourceRows {
public:
    explicit SourceRows(std::size_t bytes) : size_((bytes + kLargePage - 1) / kLargePage * kLargePage) {
        void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        madvise(map, size_, MADV_HUGEPAGE);  // a hint: without large pages the rows are there all the same
        data_ = static_cast<std::uint8_t*>(map);
    }
    ~SourceRows() {
        if (data_) munmap(data_, size_);
    }
    SourceRows(const SourceRows&) = delete;
    SourceRows& operator=(const SourceRows&) = delete;
    std::uint8_t* get() const { return data_; }

private:
    static constexpr std::size_t kLargePage = 2u * 1024 * 1024;
    std::size_t size_;
    std::uint8_t* data_ = nullptr;
};

struct BandProgress {
    Work* work;
    std::size_t band;
};

bool noteProgress(void* context, int nextRow) {
    auto* progress = static_cast<BandProgress*>(context);
    Work& work = *progress->work;
    std::lock_guard guard(work.lock);
    work.decoded[progress->band] = nextRow;
    work.changed.notify_all();
    return !work.stopped();
}

}  // namespace

std::vector<int> jpegDecodeBands(int height, int rowsPerStep, int decoders, double skipShare) {
    std::vector<int> bands{0};
    rowsPerStep = std::max(1, rowsPerStep);
    decoders = std::max(1, decoders);
    // Decoder k reads through the rows before its band at skipShare of the cost of decoding them,
    // then decodes its band: with the bands' first rows at F_k of the height, all finish together
    // when F_k = (1 - q^k) / (1 - q^n) with q = 1 - skipShare.
    const double q = std::clamp(1.0 - skipShare, 0.0, 1.0);
    const double whole = 1.0 - std::pow(q, decoders);
    for (int k = 1; k < decoders; ++k) {
        const double share = whole > 0 ? (1.0 - std::pow(q, k)) / whole : static_cast<double>(k) / decoders;
        const int row = static_cast<int>(std::lround(share * height / rowsPerStep)) * rowsPerStep;
        if (row > bands.back() && row < height) bands.push_back(row);
    }
    bands.push_back(std::max(height, bands.back() + 1));
    return bands;
}

int awaitedDecodeThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(count, 1, 8);
}

std::optional<std::pair<int, int>> reducedJpegInParallel(const std::filesystem::path& path, int sourceWidth,
                                                         int sourceHeight, int maxPixelSize, int shrink,
                                                         const FourByteOrder& order,
                                                         const std::function<std::uint8_t*(int, int)>& memory,
                                                         int threads, const std::atomic<bool>* cancelled) {
    JpegLayout layout;
    if (!readLayout(path.c_str(), shrink, &layout) || layout.width <= 0 || layout.height <= 0) return std::nullopt;
    const auto size = sizeReducedHere(layout.width, layout.height, sourceWidth, sourceHeight, maxPixelSize);
    if (!size) return std::nullopt;
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(layout.width);
    if (rowBytes * static_cast<std::size_t>(layout.height) > kMaxSourceBytes) return std::nullopt;
    const auto [outWidth, outHeight] = *size;

    threads = std::max(1, threads);
    // A progressive file is read whole before its first row comes out: one decoder.
    const int decoders = layout.progressive ? 1 : std::clamp(threads / 2, 1, kMaxDecoders);
    Work work;
    work.cancelled = cancelled;
    work.bands = jpegDecodeBands(layout.height, layout.rowsPerStep, decoders, kSkipShare);
    work.decoded.assign(work.bands.size() - 1, 0);
    for (std::size_t k = 0; k + 1 < work.bands.size(); ++k) work.decoded[k] = work.bands[k];

    // The decoded rows, written by the decoders and read by the resampling.
    const SourceRows pixels(rowBytes * static_cast<std::size_t>(layout.height));
    if (!pixels.get()) return std::nullopt;
    std::uint8_t* out = memory(outWidth, outHeight);
    LanczosResampler prototype(layout.width, layout.height, outWidth, outHeight, 3, false, out,
                               4 * static_cast<std::size_t>(outWidth));
    prototype.writeFourBytes(order.red, order.green, order.blue, order.alpha);
    for (int first = 0; first < outHeight; first += kRowsPerChunk) {
        const int end = std::min(outHeight, first + kRowsPerChunk);
        work.chunks.push_back(
            Work::Chunk{first, end, prototype.firstSourceRow(first), prototype.lastSourceRow(end - 1), false});
    }
    work.untaken = work.chunks.size();

    const std::string file = path.string();
    // Thread k < the number of bands decodes band k first; every thread then resamples.
    const auto run = [&](std::size_t k) {
        try {
            if (k + 1 < work.bands.size()) {
                BandProgress progress{&work, k};
                const BandRequest band{file.c_str(), shrink, layout.width, layout.height, work.bands[k],
                                       work.bands[k + 1], pixels.get(), rowBytes, noteProgress, &progress};
                if (!decodeBand(band)) {
                    std::lock_guard guard(work.lock);
                    work.failed = true;
                    work.changed.notify_all();
                    return;
                }
            }
            LanczosResampler resampler(prototype);
            work.resample(resampler, pixels.get(), rowBytes);
        } catch (...) {
            std::lock_guard guard(work.lock);
            work.failed = true;
            work.changed.notify_all();
        }
    };
    const std::size_t count = std::max(static_cast<std::size_t>(threads), work.bands.size() - 1);
    {
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(count - 1);
            for (std::size_t k = 1; k < count; ++k) helpers.emplace_back(run, k);
        } catch (...) {
            // A band without its decoder would never arrive: everyone stops.
            std::lock_guard guard(work.lock);
            work.failed = true;
            work.changed.notify_all();
        }
        run(0);
    }
    if (work.stopped() || work.untaken != 0) return std::nullopt;
    return size;
}

}  // namespace vardel
