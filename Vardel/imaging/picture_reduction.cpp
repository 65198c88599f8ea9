#include "Vardel/imaging/picture_reduction.h"

#include "Vardel/imaging/plain_png.h"

#include "Vardel/imaging/lanczos_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vardel {

namespace {

// Computes the picture's rows on the calling thread, a band of rows at a time, and hands each row
// to onRow(y, row) in order. Throws vips::VError when a band cannot be computed. A whole-picture
// write would hand the rows to libvips' worker threads; the pictures made here are small, the
// loaders of these formats decode in order on one thread anyway, and the callers already run
// several such jobs side by side (thumbnails one per work permit), so more threads only add
// hand-overs and switching.
template <typename OnRow>
void forEachRowHere(const vips::VImage& picture, OnRow&& onRow) {
    // Few rows at a time: a band of output rows holds its share of source rows, which for a source
    // near the pixel limit is some hundreds of full-width rows.
    constexpr int kRowsPerBand = 16;
    VipsImage* in = picture.get_image();
    std::unique_ptr<VipsRegion, decltype(&g_object_unref)> region(vips_region_new(in), &g_object_unref);
    if (!region) throw vips::VError();
    for (int top = 0; top < in->Ysize; top += kRowsPerBand) {
        const VipsRect rows{0, top, in->Xsize, std::min(kRowsPerBand, in->Ysize - top)};
        if (vips_region_prepare(region.get(), &rows) != 0) throw vips::VError();
        for (int y = rows.top; y < rows.top + rows.height; ++y)
            onRow(y, static_cast<const std::uint8_t*>(static_cast<void*>(VIPS_REGION_ADDR(region.get(), 0, y))));
    }
}

// The same rows in the same order, computed on a thread of its own a few bands ahead of onRow, so
// that the decode of one band overlaps the work done with the band before. The thread uses a
// region of its own and hands each band over as a copy. Throws vips::VError when a band cannot be
// computed; the thread has ended whenever this returns or throws.
template <typename OnRow>
void forEachRowAhead(const vips::VImage& picture, OnRow&& onRow) {
    constexpr int kRowsPerBand = 16;
    constexpr std::size_t kBandsAhead = 4;
    VipsImage* in = picture.get_image();
    const std::size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(in);
    const int height = in->Ysize;
    struct Band {
        int top = 0;
        int rows = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Band> ready;
    std::vector<std::vector<std::uint8_t>> spare;
    bool failed = false;
    bool done = false;
    bool stop = false;

    std::thread producer([&] {
        std::unique_ptr<VipsRegion, decltype(&g_object_unref)> region(vips_region_new(in), &g_object_unref);
        bool ok = region != nullptr;
        for (int top = 0; ok && top < height; top += kRowsPerBand) {
            const VipsRect rows{0, top, in->Xsize, std::min(kRowsPerBand, height - top)};
            if (vips_region_prepare(region.get(), &rows) != 0) {
                ok = false;
                break;
            }
            std::vector<std::uint8_t> bytes;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stop || ready.size() < kBandsAhead; });
                if (stop) break;
                if (!spare.empty()) {
                    bytes = std::move(spare.back());
                    spare.pop_back();
                }
            }
            bytes.resize(rowBytes * static_cast<std::size_t>(rows.height));
            for (int y = 0; y < rows.height; ++y)
                std::memcpy(bytes.data() + rowBytes * static_cast<std::size_t>(y),
                            VIPS_REGION_ADDR(region.get(), 0, top + y), rowBytes);
            std::lock_guard guard(lock);
            ready.push_back(Band{top, rows.height, std::move(bytes)});
            changed.notify_all();
        }
        region.reset();
        // libvips keeps buffers for each thread that computes pixels until the thread says it ends.
        vips_thread_shutdown();
        std::lock_guard guard(lock);
        failed = !ok;
        done = true;
        changed.notify_all();
    });
    struct Join {
        std::thread& thread;
        std::mutex& lock;
        std::condition_variable& changed;
        bool& stop;
        ~Join() {
            {
                std::lock_guard guard(lock);
                stop = true;
            }
            changed.notify_all();
            thread.join();
        }
    } join{producer, lock, changed, stop};

    for (int next = 0; next < height;) {
        Band band;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return !ready.empty() || done; });
            if (ready.empty()) throw vips::VError();  // done without this band: it failed
            band = std::move(ready.front());
            ready.pop_front();
            changed.notify_all();
        }
        for (int y = 0; y < band.rows; ++y) onRow(band.top + y, band.bytes.data() + rowBytes * static_cast<std::size_t>(y));
        next = band.top + band.rows;
        std::lock_guard guard(lock);
        spare.push_back(std::move(band.bytes));
    }
    std::lock_guard guard(lock);
    if (failed) throw vips::VError();
}

}  // namespace

vips::VImage computedHere(const vips::VImage& picture) {
    vips::VImage memory(vips_image_new_memory());
    VipsImage* out = memory.get_image();
    VipsImage* in = picture.get_image();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_ANY, in, nullptr) != 0 || vips_image_write_prepare(out) != 0 ||
        !out->data)
        throw vips::VError();
    const std::size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(in);
    forEachRowHere(picture, [&](int y, const std::uint8_t* row) { std::memcpy(VIPS_IMAGE_ADDR(out, 0, y), row, rowBytes); });
    return memory;
}

int jpegShrink(int width, int height, int target) {
    const int longest = std::max(width, height);
    const int shortest = std::min(width, height);
    int shrink = 1;
    // The next scale must keep the longest side at the target and leave the shortest side a whole
    // pixel even where a decoder rounds down.
    while (shrink < 8 && (longest + 2 * shrink - 1) / (2 * shrink) >= target && shortest / (2 * shrink) >= 1)
        shrink *= 2;
    return shrink;
}

constexpr int kMaxReductionHere = 4;

std::optional<std::pair<int, int>> sizeReducedHere(int loadedWidth, int loadedHeight, int sourceWidth,
                                                   int sourceHeight, int maxPixelSize) {
    // The size libvips' thumbnailing gives: the source's longest side brought to the bound.
    const int longest = std::max(sourceWidth, sourceHeight);
    if (longest <= maxPixelSize) return std::nullopt;
    const double scale = static_cast<double>(maxPixelSize) / longest;
    const int outWidth = std::max(1, static_cast<int>(std::lround(sourceWidth * scale)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(sourceHeight * scale)));
    if (outWidth > loadedWidth || outHeight > loadedHeight || loadedWidth > kMaxReductionHere * outWidth ||
        loadedHeight > kMaxReductionHere * outHeight)
        return std::nullopt;
    return std::pair{outWidth, outHeight};
}

namespace {

// The size reducedHere() reduces a loaded picture to, when it takes the picture.
std::optional<std::pair<int, int>> sizeReducedHere(VipsImage* in, int sourceWidth, int sourceHeight,
                                                   int maxPixelSize) {
    const int bands = in->Bands;
    const VipsInterpretation interpretation = in->Type;
    const bool colour = interpretation == VIPS_INTERPRETATION_sRGB && (bands == 3 || bands == 4);
    const bool grey = interpretation == VIPS_INTERPRETATION_B_W && (bands == 1 || bands == 2);
    if (in->BandFmt != VIPS_FORMAT_UCHAR || in->Coding != VIPS_CODING_NONE || !(colour || grey)) return std::nullopt;
    return vardel::sizeReducedHere(in->Xsize, in->Ysize, sourceWidth, sourceHeight, maxPixelSize);
}

// Every row of the loaded picture through the resampler; false when it did not write every row.
bool resampled(const vips::VImage& loaded, LanczosResampler& resampler, bool decodeAhead) {
    const auto feed = [&](int, const std::uint8_t* row) { resampler.addRow(row); };
    if (decodeAhead) forEachRowAhead(loaded, feed);
    else forEachRowHere(loaded, feed);
    return resampler.finished();
}

}  // namespace

std::optional<vips::VImage> reducedHere(const vips::VImage& loaded, int sourceWidth, int sourceHeight,
                                          int maxPixelSize, bool decodeAhead) {
    VipsImage* in = loaded.get_image();
    const auto size = sizeReducedHere(in, sourceWidth, sourceHeight, maxPixelSize);
    if (!size) return std::nullopt;
    const auto [outWidth, outHeight] = *size;
    const int bands = in->Bands;

    vips::VImage memory(vips_image_new_memory());
    VipsImage* out = memory.get_image();
    vips_image_init_fields(out, outWidth, outHeight, bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, in->Type,
                           1.0, 1.0);
    if (vips_image_write_prepare(out) != 0 || !out->data) throw vips::VError();
    LanczosResampler resampler(in->Xsize, in->Ysize, outWidth, outHeight, bands, bands == 2 || bands == 4,
                                 static_cast<std::uint8_t*>(static_cast<void*>(out->data)),
                                 VIPS_IMAGE_SIZEOF_LINE(out));
    if (!resampled(loaded, resampler, decodeAhead)) return std::nullopt;
    const void* profile = nullptr;
    std::size_t profileSize = 0;
    if (vips_image_get_typeof(in, VIPS_META_ICC_NAME) != 0 &&
        vips_image_get_blob(in, VIPS_META_ICC_NAME, &profile, &profileSize) == 0 && profile && profileSize > 0)
        vips_image_set_blob_copy(out, VIPS_META_ICC_NAME, profile, profileSize);
    const int orientation = vips_image_get_orientation(in);
    if (orientation <= 1 || orientation > 8) return memory;
    vips_image_set_int(out, VIPS_META_ORIENTATION, orientation);
    return computedHere(memory.autorot());
}

std::optional<vips::VImage> reducedHere(const PlainPng& png, int maxPixelSize) {
    const auto size = vardel::sizeReducedHere(png.width(), png.height(), png.width(), png.height(), maxPixelSize);
    if (!size) return std::nullopt;
    const auto [outWidth, outHeight] = *size;
    const int bands = png.bands();
    vips::VImage memory(vips_image_new_memory());
    VipsImage* out = memory.get_image();
    // As libvips' PNG loader describes the picture.
    vips_image_init_fields(out, outWidth, outHeight, bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, 1.0, 1.0);
    if (vips_image_write_prepare(out) != 0 || !out->data) throw vips::VError();
    LanczosResampler resampler(png.width(), png.height(), outWidth, outHeight, bands, bands == 2 || bands == 4,
                               static_cast<std::uint8_t*>(static_cast<void*>(out->data)), VIPS_IMAGE_SIZEOF_LINE(out));
    for (int y = 0; y < png.height(); ++y) resampler.addRow(png.row(y));
    if (!resampler.finished()) return std::nullopt;
    return memory;
}

std::optional<std::pair<int, int>> reducedHereInFourBytes(const vips::VImage& loaded, int sourceWidth,
                                                          int sourceHeight, int maxPixelSize,
                                                          const FourByteOrder& order,
                                                          const std::function<std::uint8_t*(int, int)>& memory,
                                                          bool decodeAhead) {
    VipsImage* in = loaded.get_image();
    if (in->Bands != 3 || in->Type != VIPS_INTERPRETATION_sRGB) return std::nullopt;
    const int orientation = vips_image_get_orientation(in);
    if (orientation > 1 && orientation <= 8) return std::nullopt;
    const auto size = sizeReducedHere(in, sourceWidth, sourceHeight, maxPixelSize);
    if (!size) return std::nullopt;
    const auto [outWidth, outHeight] = *size;
    std::uint8_t* out = memory(outWidth, outHeight);
    LanczosResampler resampler(in->Xsize, in->Ysize, outWidth, outHeight, 3, false, out,
                               4 * static_cast<std::size_t>(outWidth));
    resampler.writeFourBytes(order.red, order.green, order.blue, order.alpha);
    if (!resampled(loaded, resampler, decodeAhead)) throw vips::VError();
    return size;
}

}  // namespace vardel
