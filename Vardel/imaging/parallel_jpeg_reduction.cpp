#include "Vardel/imaging/parallel_jpeg_reduction.h"

#include "Vardel/imaging/jpeg_jump_errors.h"
#include "Vardel/imaging/lanczos_resampler.h"
#include "Vardel/imaging/parallel_jpeg_entropy.h"
#include "Vardel/support/usable_processors.h"


#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include <jpeglib.h>
// The entropy decoder's interface, to hand libjpeg coefficients decoded here.
#include <jpegint.h>

namespace vardel {

namespace {

// Reading through a row of entropy-coded data without transforming it, against decoding that row
// and resampling its share of the output: about a third for photographs reduced by up to 1.5
// times (the reading alone is two thirds of a decode).
constexpr double kSkipShare = 0.3;
// Output rows below which a band is not worth a thread of its own.
constexpr int kMinRowsPerBand = 64;
// Bands a decoder takes on average when bands cost the same wherever they lie.
constexpr int kBandsPerDecoder = 2;


struct JpegLayout {
    // The picture's size at 1/shrink as libvips' loader gives it: the stored size divided, rounded
    // down. libjpeg decodes the partial last block too (rounding up); that column and row go unused.
    int width = 0;
    int height = 0;
    int decodedWidth = 0;
    int decodedHeight = 0;
    bool progressive = false;
};

// Reads the header: the decoded size at 1/shrink of a three-channel picture whose colours libjpeg
// converts to RGB. False for any other file. Holds no object with a destructor, as a fatal error
// jumps back into it.
bool readLayout(const char* path, int shrink, JpegLayout* layout) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    jpeg_decompress_struct info;
    JpegJumpErrors errors;
    reportJpegErrorsByJump(info, errors);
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
    layout->width = static_cast<int>(info.image_width) / shrink;
    layout->height = static_cast<int>(info.image_height) / shrink;
    layout->decodedWidth = static_cast<int>(info.output_width);
    layout->decodedHeight = static_cast<int>(info.output_height);
    layout->progressive = info.progressive_mode != 0;
    const bool ok = colour && info.output_components == 3;
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return ok;
}

// One band: the rows [top, bottom) of the picture decoded at 1/shrink (libjpeg's size width ×
// height), each handed to rows(context, row) in order, which says whether to go on.
struct BandRequest {
    const char* path;
    int shrink;
    int width;
    int height;
    int top;
    int bottom;
    bool (*rows)(void* context, const std::uint8_t* row);
    void* context;
    // When set, the MCUs come from its row starts (the band's own data only) rather than from
    // libjpeg reading through the file.
    const JpegEntropyScan* scan = nullptr;
};

// libjpeg's entropy decoding replaced by a cursor over the scan's row starts. libjpeg asks for
// the MCUs in order, with no blocks for those it skips.
struct RowStartEntropy {
    const JpegEntropyScan* scan;
    JpegEntropyScan::Cursor cursor;
    long next = 0;        // the MCU libjpeg asks for next
    long cursorAt = -1;   // the MCU the cursor decodes next
    bool failed = false;
};

boolean decodeFromRowStarts(j_decompress_ptr info, JBLOCKROW* blocks) {
    auto* entropy = static_cast<RowStartEntropy*>(info->client_data);
    const long mcu = entropy->next++;
    if (!blocks || entropy->failed) return TRUE;
    const long perRow = entropy->scan->mcusPerRow();
    if (entropy->cursorAt != mcu) {
        const long row = mcu / perRow;
        if (row >= entropy->scan->mcuRows()) {
            entropy->failed = true;
            return TRUE;
        }
        entropy->cursor = JpegEntropyScan::Cursor(*entropy->scan, static_cast<int>(row));
        for (entropy->cursorAt = row * perRow; entropy->cursorAt < mcu; ++entropy->cursorAt)
            entropy->failed = entropy->failed || !entropy->cursor.decode(nullptr);
    }
    std::int16_t* coefficients[10];
    for (int b = 0; b < info->blocks_in_MCU && b < 10; ++b) coefficients[b] = blocks[b][0];
    entropy->failed = entropy->failed || !entropy->cursor.decode(coefficients);
    ++entropy->cursorAt;
    return TRUE;
}

// Whether libjpeg lays the scan's MCUs out as the scan does, decoding them one pass in order.
bool sameMcus(const jpeg_decompress_struct& info, const JpegEntropyScan& scan) {
    if (info.inputctl->has_multiple_scans || info.buffered_image || !info.entropy) return false;
    if (static_cast<int>(info.MCUs_per_row) != scan.mcusPerRow() ||
        static_cast<int>(info.total_iMCU_rows) != scan.mcuRows() || info.blocks_in_MCU != scan.blocksInMcu())
        return false;
    for (int b = 0; b < info.blocks_in_MCU; ++b)
        if (info.MCU_membership[b] != scan.blockComponent(b)) return false;
    return true;
}

// Decodes one band on the calling thread, a few rows at a time into a buffer of its own; false
// when libjpeg fails or the rows say to stop. With the scan, libjpeg's entropy decoding is the
// scan's (skipping to the band costs nothing); without, skipping reads the earlier rows' data
// without transforming it. Holds no object with a destructor, as a fatal error jumps back into it;
// the buffer comes from libjpeg's own pool, freed with the decoder.
bool decodeBand(const BandRequest& band, RowStartEntropy* entropy) {
    std::FILE* file = band.scan ? nullptr : std::fopen(band.path, "rb");
    if (!file && !band.scan) return false;
    jpeg_decompress_struct info;
    JpegJumpErrors errors;
    reportJpegErrorsByJump(info, errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        if (file) std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&info);
    if (band.scan) jpeg_mem_src(&info, band.scan->header(), static_cast<unsigned long>(band.scan->headerSize()));
    else jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(band.shrink);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    bool ok = static_cast<int>(info.output_width) == band.width && static_cast<int>(info.output_height) == band.height &&
              info.output_components == 3;
    if (ok && band.scan) {
        ok = sameMcus(info, *band.scan);
        info.client_data = entropy;
        info.entropy->decode_mcu = decodeFromRowStarts;
    }
    constexpr int kRowsPerRead = 16;
    JSAMPARRAY rows = nullptr;
    if (ok) {
        rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                         static_cast<JDIMENSION>(3 * band.width), kRowsPerRead);
        if (band.top > 0) jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(band.top));
    }
    while (ok && static_cast<int>(info.output_scanline) < band.bottom) {
        const int count = std::min(kRowsPerRead, band.bottom - static_cast<int>(info.output_scanline));
        const int read = static_cast<int>(jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count)));
        for (int i = 0; ok && i < read; ++i) ok = band.rows(band.context, rows[i]);
        ok = ok && !(band.scan && entropy->failed);
    }
    jpeg_destroy_decompress(&info);
    if (file) std::fclose(file);
    return ok;
}

// The rows of one band fed to the resampler that writes its share of the output.
struct BandResampling {
    LanczosResampler* resampler;
    const std::atomic<bool>* cancelled;
};

bool resampleRow(void* context, const std::uint8_t* row) {
    auto* band = static_cast<BandResampling*>(context);
    band->resampler->addRow(row);
    return !(band->cancelled && band->cancelled->load(std::memory_order_relaxed));
}

}  // namespace

std::vector<int> jpegDecodeBands(int height, int rowsPerStep, int decoders, double skipShare) {
    std::vector<int> bands{0};
    rowsPerStep = std::max(1, rowsPerStep);
    decoders = std::max(1, decoders);
    // Decoder k reads through the rows before its band at skipShare of the cost of its own rows,
    // then works through its band: with the bands' first rows at F_k of the height, all finish
    // together when F_k = (1 - q^k) / (1 - q^n) with q = 1 - skipShare.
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
    // One is left to the GUI thread, which shows the picture once it is there.
    return std::clamp(usableProcessorCount() - 1, 1, 8);
}

std::optional<std::pair<int, int>> reducedJpegInParallel(const std::filesystem::path& path, int sourceWidth,
                                                         int sourceHeight, int maxPixelSize, int shrink,
                                                         const FourByteOrder& order,
                                                         const std::function<std::uint8_t*(int, int)>& memory,
                                                         int threads, const std::atomic<bool>* cancelled) {
    const std::string file = path.string();
    JpegLayout layout;
    // A progressive file is read whole before its first row comes out, by every decoder alike.
    if (!readLayout(file.c_str(), shrink, &layout) || layout.progressive || layout.width <= 0 || layout.height <= 0)
        return std::nullopt;
    const auto size = sizeReducedHere(layout.width, layout.height, sourceWidth, sourceHeight, maxPixelSize);
    if (!size) return std::nullopt;
    const auto [outWidth, outHeight] = *size;

    const int decoders = std::clamp(outHeight / kMinRowsPerBand, 1, std::max(1, threads));
    std::uint8_t* out = memory(outWidth, outHeight);
    LanczosResampler prototype(layout.width, layout.height, outWidth, outHeight, 3, false, out,
                               4 * static_cast<std::size_t>(outWidth));
    prototype.writeFourBytes(order.red, order.green, order.blue, order.alpha);

    // The bands divide the output rows; each decoder decodes the source rows its band weighs,
    // from the row starts that the scan found (equal bands, as no decoder reads through another's
    // data), or else skipping to them through libjpeg.
    const auto decodeInBands = [&](const JpegEntropyScan* scan) {
        // With the scan, bands cost the same wherever they lie: several a decoder, taken in turn,
        // so that a decoder slowed by other work on the machine takes fewer. Skipping, each decoder
        // has the one band its reading through fits.
        const int count = scan ? std::clamp(decoders * kBandsPerDecoder, 1, std::max(1, outHeight / kMinRowsPerBand))
                               : decoders;
        const std::vector<int> bands = jpegDecodeBands(outHeight, 1, count, scan ? 0.0 : kSkipShare);
        std::vector<char> succeeded(bands.size() - 1, 0);
        const auto run = [&](std::size_t k) {
            try {
                LanczosResampler resampler(prototype);
                resampler.writeOnlyRows(bands[k], bands[k + 1]);
                BandResampling context{&resampler, cancelled};
                RowStartEntropy entropy{scan, {}};
                const BandRequest band{file.c_str(),
                                       shrink,
                                       layout.decodedWidth,
                                       layout.decodedHeight,
                                       prototype.firstSourceRow(bands[k]),
                                       prototype.lastSourceRow(bands[k + 1] - 1) + 1,
                                       resampleRow,
                                       &context,
                                       scan};
                succeeded[k] = decodeBand(band, &entropy) && resampler.finished();
            } catch (...) {
                succeeded[k] = 0;
            }
        };
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t k = next.fetch_add(1); k < succeeded.size(); k = next.fetch_add(1)) run(k);
        };
        {
            std::vector<std::jthread> helpers;
            const std::size_t workers = std::min(succeeded.size(), static_cast<std::size_t>(decoders));
            try {
                helpers.reserve(workers - 1);
                for (std::size_t k = 1; k < workers; ++k) helpers.emplace_back(work);
            } catch (...) {
                // Fewer decoders take the bands.
            }
            work();
        }
        return std::all_of(succeeded.begin(), succeeded.end(), [](char ok) { return ok != 0; });
    };

    bool done = false;
    if (decoders > 1) {
        try {
            std::optional<JpegEntropyScan> scan = JpegEntropyScan::read(path);
            if (scan && scan->findRowStarts(decoders, cancelled)) done = decodeInBands(&*scan);
        } catch (const std::bad_alloc&) {
            // No room to hold the file's data whole: libjpeg streams it below.
        }
    }
    // Damaged or cut-short data, or a file the scan does not take: libjpeg reads it through in its
    // own way, and every band alike.
    if (!done && !(cancelled && cancelled->load())) done = decodeInBands(nullptr);
    if (cancelled && cancelled->load()) return std::nullopt;
    if (!done) return std::nullopt;
    return size;
}

}  // namespace vardel
