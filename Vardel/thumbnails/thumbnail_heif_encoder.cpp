#include "Vardel/thumbnails/thumbnail_heif_encoder.h"

#include "Vardel/thumbnails/heif_handles.h"
#include "Vardel/thumbnails/padded_hevc_encoder.h"
#include "Vardel/thumbnails/thumbnail_heif_decoder.h"

#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace vardel {

namespace {

// The largest side a thumbnail encode accepts; thumbnails are far smaller.
constexpr int kMaxSide = 16384;
// Pictures with a shorter side under this get no small copy: it would save less than half the
// pixels of a decode.
constexpr int kSmallCopyMinShortSide = 340;
std::atomic<bool> writesSmallCopy{true};

struct EncoderDeleter {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct OptionsDeleter {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};

using heif::Context;
using heif::initialiseOnce;
using Encoder = std::unique_ptr<heif_encoder, EncoderDeleter>;

// The padded x265 encoder (padded_hevc_encoder.h), or libheif's own HEVC encoder where that one
// cannot be registered.
Encoder hevcEncoder(heif_context* context) {
    heif_encoder* encoder = nullptr;
    if (registerPaddedHevcEncoder()) {
        const heif_encoder_descriptor* descriptor = nullptr;
        if (heif_context_get_encoder_descriptors(context, heif_compression_HEVC, kPaddedHevcEncoderId, &descriptor,
                                                 1) == 1 &&
            heif_context_get_encoder(context, descriptor, &encoder).code == heif_error_Ok)
            return Encoder(encoder);
        if (encoder) heif_encoder_release(encoder);
        encoder = nullptr;
    }
    const heif_error error = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    if (error.code != heif_error_Ok) {
        if (encoder) heif_encoder_release(encoder);
        return nullptr;
    }
    return Encoder(encoder);
}

using Setting = std::pair<std::string, std::string>;

bool applySettings(heif_encoder* encoder, const std::vector<Setting>& settings) {
    for (const auto& [name, value] : settings)
        if (heif_encoder_set_parameter(encoder, name.c_str(), value.c_str()).code != heif_error_Ok) return false;
    return true;
}

const std::vector<Setting>& workingSettings();

heif_error appendBytes(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<std::string*>(userdata);
    try {
        out->append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

}  // namespace

const std::vector<std::pair<const char*, const char*>>& ThumbnailHeifEncoder::settings() {
    static const std::vector<std::pair<const char*, const char*>> values{
        {"preset", "ultrafast"},
        // x265's own options, passed through by libheif: no worker pool, one frame thread.
        {"x265:pools", "none"},
        {"x265:frame-threads", "1"},
        // The intra analysis is nearly all of an encode. Coding units of 32 x 32 only and the
        // cheapest rate-distortion level: less than half the work of libheif's defaults (64 down
        // to 16, level 2) for a small thumbnail, at about 0.1 dB less and a few bytes more.
        {"x265:ctu", "32"},
        {"x265:min-cu-size", "32"},
        {"x265:rd", "1"},
        // Transforms as large as the coding unit, not split once more as libheif asks: every
        // candidate mode is measured once instead of twice, about a tenth less work, for 0.02 dB
        // and under 1 % more bytes at 640 px (the small copy, where it costs more, keeps the
        // split: smallCopySettings()). The picture reaches x265 padded to whole coding units of
        // 32 (padded_hevc_encoder.h), so that it codes no padding it has not filled.
        {"x265:tu-intra-depth", "1"},
        // The ultrafast preset turns sample-adaptive offset off, and with it off x265 3.5 never
        // frees the offset filter's buffers (about 1 KiB per encoder, one encoder per thumbnail:
        // a library's back-fill kept them all). On, it costs little at this size, less when its
        // search stops early where the statistics allow (a few percent of an encode, no
        // measurable loss).
        {"x265:sao", "1"},
        {"x265:limit-sao", "1"},
        // Colour pictures go to the still-picture coder of our own (hevc_still_encoder.h): units
        // of 32 x 32, the mode of least difference, one quantiser, no rate-distortion search. At
        // the same quality it gives x265's sizes and fidelity above to about a percent, and a
        // thumbnail's whole HEIC encode (the small copy and libheif's part included) takes half
        // the time. x265 keeps grey pictures and alpha planes, with the settings above.
        {"coder", "still"},
    };
    return values;
}

const std::vector<std::pair<const char*, const char*>>& ThumbnailHeifEncoder::smallCopySettings() {
    // At 240 px a 32 x 32 transform spans a larger share of the picture: unsplit, the copy loses
    // about 0.3 dB and grows by 5 %, to save a tenth of its small encode.
    static const std::vector<std::pair<const char*, const char*>> values{{"x265:tu-intra-depth", "2"}};
    return values;
}

std::string ThumbnailHeifEncoder::encoderName() {
    initialiseOnce();
    Context context(heif_context_alloc());
    if (!context) return {};
    Encoder encoder = hevcEncoder(context.get());
    if (!encoder) return {};
    const char* name = heif_encoder_get_name(encoder.get());
    return name ? name : "";
}

std::vector<std::pair<std::string, std::string>> ThumbnailHeifEncoder::acceptedSettings() {
    initialiseOnce();
    return workingSettings();
}

namespace {

// Full-range BT.601, the matrix and range libheif assumes for RGB pictures without a colour
// profile; the primaries and transfer are those of sRGB.
constexpr int kYR = 19595, kYG = 38470, kYB = 7471;                 // 0.299, 0.587, 0.114 (x 65536)
constexpr int kBR = -11059, kBG = -21709, kBB = 32768;              // -0.168736, -0.331264, 0.5
constexpr int kRR = 32768, kRG = -27439, kRB = -5329;               // 0.5, -0.418688, -0.081312

std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A libheif image of width x height in YCbCr 4:2:0 (with an alpha plane when asked), its planes
// added but not yet filled, with its colour profile; none when that fails.
heif::Image blankImage(int width, int height, bool alpha) {
    heif_image* created = nullptr;
    if (heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_420, &created).code != heif_error_Ok)
        return nullptr;
    heif::Image image(created);
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (heif_image_add_plane(image.get(), heif_channel_Y, width, height, 8).code != heif_error_Ok ||
        heif_image_add_plane(image.get(), heif_channel_Cb, cw, ch, 8).code != heif_error_Ok ||
        heif_image_add_plane(image.get(), heif_channel_Cr, cw, ch, 8).code != heif_error_Ok ||
        (alpha && heif_image_add_plane(image.get(), heif_channel_Alpha, width, height, 8).code != heif_error_Ok))
        return nullptr;

    std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(heif_nclx_color_profile_alloc(),
                                                                                      heif_nclx_color_profile_free);
    if (!nclx) return nullptr;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;
    if (heif_image_set_nclx_color_profile(image.get(), nclx.get()).code != heif_error_Ok) return nullptr;
    return image;
}

// One plane of an image, writable: its samples, width x height, rows stride bytes apart.
struct Plane {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
};

// The channel's plane of a blank image of width x height (chroma at half size, rounded up); an
// empty one when the image has no such plane or its rows are too short.
Plane planeOf(heif_image* image, heif_channel channel, int width, int height) {
    const bool chroma = channel == heif_channel_Cb || channel == heif_channel_Cr;
    Plane plane;
    plane.width = chroma ? (width + 1) / 2 : width;
    plane.height = chroma ? (height + 1) / 2 : height;
    int stride = 0;
    plane.data = heif_image_get_plane(image, channel, &stride);
    if (!plane.data || stride < plane.width) return {};
    plane.stride = static_cast<std::size_t>(stride);
    return plane;
}

// Luma at full resolution and chroma as the mean of each 2 x 2 block (the blocks of the last
// column or row, when the size is odd, average what they hold); alpha copied as it is.
bool fillPlanes(heif_image* image, const ThumbnailPixels& pixels) {
    const int w = pixels.width, h = pixels.height, bands = pixels.bands;
    const bool alpha = bands == 4;
    const Plane y = planeOf(image, heif_channel_Y, w, h), cb = planeOf(image, heif_channel_Cb, w, h),
                cr = planeOf(image, heif_channel_Cr, w, h);
    const Plane a = alpha ? planeOf(image, heif_channel_Alpha, w, h) : Plane{};
    if (!y.data || !cb.data || !cr.data || (alpha && !a.data)) return false;
    const int cw = cb.width, ch = cb.height;

    for (int cy = 0; cy < ch; ++cy) {
        const int y0 = 2 * cy;
        const int rows = y0 + 1 < h ? 2 : 1;
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* in = pixels.data + static_cast<std::size_t>(y0 + r) * pixels.stride;
            std::uint8_t* out = y.data + static_cast<std::size_t>(y0 + r) * y.stride;
            for (int x = 0; x < w; ++x, in += bands)
                out[x] = static_cast<std::uint8_t>((kYR * in[0] + kYG * in[1] + kYB * in[2] + 32768) >> 16);
            if (alpha) {
                const std::uint8_t* from = pixels.data + static_cast<std::size_t>(y0 + r) * pixels.stride + 3;
                std::uint8_t* aOut = a.data + static_cast<std::size_t>(y0 + r) * a.stride;
                for (int x = 0; x < w; ++x, from += 4) aOut[x] = *from;
            }
        }
        const std::uint8_t* row0 = pixels.data + static_cast<std::size_t>(y0) * pixels.stride;
        const std::uint8_t* row1 = rows == 2 ? row0 + pixels.stride : row0;
        std::uint8_t* cbOut = cb.data + static_cast<std::size_t>(cy) * cb.stride;
        std::uint8_t* crOut = cr.data + static_cast<std::size_t>(cy) * cr.stride;
        for (int cx = 0; cx < cw; ++cx) {
            const int x0 = 2 * cx;
            const int x1 = x0 + 1 < w ? x0 + 1 : x0;
            const std::uint8_t* p[4] = {row0 + x0 * bands, row0 + x1 * bands, row1 + x0 * bands, row1 + x1 * bands};
            const int r = p[0][0] + p[1][0] + p[2][0] + p[3][0];
            const int g = p[0][1] + p[1][1] + p[2][1] + p[3][1];
            const int b = p[0][2] + p[1][2] + p[2][2] + p[3][2];
            // Sums of four samples: the mean's coefficients are a quarter, the offset 128 << 16.
            cbOut[cx] = clampByte((kBR * r + kBG * g + kBB * b + (128 << 18) + (1 << 17)) >> 18);
            crOut[cx] = clampByte((kRR * r + kRG * g + kRB * b + (128 << 18) + (1 << 17)) >> 18);
        }
    }
    return true;
}

// The picture as a libheif image in YCbCr 4:2:0 with its colour profile; none when that fails.
heif::Image makeImage(const ThumbnailPixels& pixels) {
    heif::Image image = blankImage(pixels.width, pixels.height, pixels.bands == 4);
    if (!image || !fillPlanes(image.get(), pixels)) return nullptr;
    return image;
}

// Four floats and four bytes, one SSE register and a part of one on x86-64 without target flags.
typedef float Float4 __attribute__((vector_size(16)));
typedef std::uint8_t Byte4 __attribute__((vector_size(4)));

// sum[i] += weight * row[i] for i < n, four at a time (each element as the plain loop gives it).
void weighRow(float* __restrict sum, const std::uint8_t* __restrict row, float weight, std::size_t n) {
    const Float4 weights = {weight, weight, weight, weight};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Byte4 bytes;
        Float4 partial;
        std::memcpy(&bytes, row + i, sizeof bytes);
        std::memcpy(&partial, sum + i, sizeof partial);
        partial += weights * __builtin_convertvector(bytes, Float4);
        std::memcpy(sum + i, &partial, sizeof partial);
    }
    for (; i < n; ++i) sum[i] += weight * row[i];
}

// The area average of one plane into another no larger along either side: every output sample
// the mean of the source area it covers, partly covered samples weighted by their part.
void areaAverage(const Plane& in, const Plane& out) {
    // The source indices each output index covers, with their weights, found once per side.
    struct Span {
        int first = 0;
        std::vector<float> weights;
    };
    const auto spans = [](int outSize, int inSize) {
        const double scale = static_cast<double>(inSize) / outSize;
        std::vector<Span> list(static_cast<std::size_t>(outSize));
        for (int o = 0; o < outSize; ++o) {
            const double from = o * scale, to = std::min((o + 1) * scale, static_cast<double>(inSize));
            Span& span = list[static_cast<std::size_t>(o)];
            span.first = static_cast<int>(std::floor(from));
            for (int i = span.first; i < inSize && i < to; ++i)
                span.weights.push_back(
                    static_cast<float>((std::min(to, i + 1.0) - std::max(from, static_cast<double>(i))) / (to - from)));
        }
        return list;
    };
    const std::vector<Span> columns = spans(out.width, in.width);
    const std::vector<Span> rows = spans(out.height, in.height);
    std::vector<float> line(static_cast<std::size_t>(in.width));
    for (int y = 0; y < out.height; ++y) {
        const Span& rowSpan = rows[static_cast<std::size_t>(y)];
        std::fill(line.begin(), line.end(), 0.0f);
        for (std::size_t r = 0; r < rowSpan.weights.size(); ++r) {
            const std::uint8_t* from =
                in.data + static_cast<std::size_t>(rowSpan.first + static_cast<int>(r)) * in.stride;
            weighRow(line.data(), from, rowSpan.weights[r], line.size());
        }
        std::uint8_t* to = out.data + static_cast<std::size_t>(y) * out.stride;
        for (int x = 0; x < out.width; ++x) {
            const Span& columnSpan = columns[static_cast<std::size_t>(x)];
            const float* at = line.data() + columnSpan.first;
            float sum = 0;
            for (std::size_t c = 0; c < columnSpan.weights.size(); ++c) sum += columnSpan.weights[c] * at[c];
            // The weights are positive and add up to one: the sum is a sample, but for rounding.
            to[x] = static_cast<std::uint8_t>(std::min(sum, 255.0f) + 0.5f);
        }
    }
}

// The picture's planes (an image of width x height, filled) area-averaged into a new image of
// smallWidth x smallHeight; none when that fails.
heif::Image reducedImage(heif_image* picture, int width, int height, bool alpha, int smallWidth, int smallHeight) {
    heif::Image small = blankImage(smallWidth, smallHeight, alpha);
    if (!small) return nullptr;
    std::vector<heif_channel> channels{heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    if (alpha) channels.push_back(heif_channel_Alpha);
    for (const heif_channel channel : channels) {
        const Plane in = planeOf(picture, channel, width, height);
        const Plane out = planeOf(small.get(), channel, smallWidth, smallHeight);
        if (!in.data || !out.data || out.width > in.width || out.height > in.height) return nullptr;
        areaAverage(in, out);
    }
    return small;
}

// How heif_context_assign_thumbnail takes its two images: as declared (the primary, then its
// thumbnail), or the other way round (libheif up to at least 1.15 hands them on swapped), or not at
// all (the file the probe wrote did not read back with its thumbnail).
enum class ThumbnailOrder { declared, swapped, none };

std::optional<std::string> writeToMemory(heif_context* context) {
    std::string bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = appendBytes;
    if (heif_context_write(context, &writer, &bytes).code != heif_error_Ok || bytes.empty()) return std::nullopt;
    return bytes;
}

// Writes a 64 x 64 picture with a 32 x 32 thumbnail, assigned one way, and reads it back.
bool probeThumbnailOrder(bool swapped, const std::vector<Setting>& settings) {
    Context context(heif_context_alloc());
    if (!context) return false;
    Encoder encoder = hevcEncoder(context.get());
    if (!encoder || !applySettings(encoder.get(), settings)) return false;
    const auto encodeGrey = [&](int side) -> heif::Handle {
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 3, 128);
        const heif::Image image = makeImage(ThumbnailPixels{grey.data(), side, side, 3, static_cast<std::size_t>(side) * 3});
        heif_image_handle* handle = nullptr;
        if (!image || heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &handle).code !=
                          heif_error_Ok)
            return nullptr;
        return heif::Handle(handle);
    };
    const heif::Handle primary = encodeGrey(64), thumbnail = encodeGrey(32);
    if (!primary || !thumbnail) return false;
    const heif_error assigned = swapped
                                    ? heif_context_assign_thumbnail(context.get(), thumbnail.get(), primary.get())
                                    : heif_context_assign_thumbnail(context.get(), primary.get(), thumbnail.get());
    if (assigned.code != heif_error_Ok) return false;
    const auto bytes = writeToMemory(context.get());
    if (!bytes) return false;
    Context back(heif_context_alloc());
    if (!back ||
        heif_context_read_from_memory_without_copy(back.get(), bytes->data(), bytes->size(), nullptr).code !=
            heif_error_Ok ||
        heif_context_get_number_of_top_level_images(back.get()) != 1)
        return false;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(back.get(), &raw).code != heif_error_Ok) return false;
    const heif::Handle read(raw);
    heif_item_id id = 0;
    heif_image_handle* rawThumbnail = nullptr;
    if (heif_image_handle_get_width(raw) != 64 || heif_image_handle_get_number_of_thumbnails(raw) != 1 ||
        heif_image_handle_get_list_of_thumbnail_IDs(raw, &id, 1) != 1 ||
        heif_image_handle_get_thumbnail(raw, id, &rawThumbnail).code != heif_error_Ok)
        return false;
    const heif::Handle readThumbnail(rawThumbnail);
    return heif_image_handle_get_width(rawThumbnail) == 32;
}

ThumbnailOrder thumbnailOrder(const std::vector<Setting>& settings) {
    static const ThumbnailOrder order = [&] {
        if (probeThumbnailOrder(false, settings)) return ThumbnailOrder::declared;
        if (probeThumbnailOrder(true, settings)) return ThumbnailOrder::swapped;
        return ThumbnailOrder::none;
    }();
    return order;
}

// Makes thumbnail the HEIF thumbnail of primary, in the order this libheif takes; false when it
// cannot.
bool assignThumbnail(heif_context* context, ThumbnailOrder order, heif_image_handle* primary,
                     heif_image_handle* thumbnail) {
    switch (order) {
    case ThumbnailOrder::declared: return heif_context_assign_thumbnail(context, primary, thumbnail).code == heif_error_Ok;
    case ThumbnailOrder::swapped: return heif_context_assign_thumbnail(context, thumbnail, primary).code == heif_error_Ok;
    case ThumbnailOrder::none: break;
    }
    return false;
}

std::optional<std::string> encodeWith(const ThumbnailPixels& pixels, int quality, const std::vector<Setting>& settings,
                                      bool smallCopy) {
    Context context(heif_context_alloc());
    if (!context) return std::nullopt;
    Encoder encoder = hevcEncoder(context.get());
    if (!encoder) return std::nullopt;
    if (heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 0, 100)).code != heif_error_Ok)
        return std::nullopt;
    heif_encoder_set_lossless(encoder.get(), 0);
    if (!applySettings(encoder.get(), settings)) return std::nullopt;
    const bool alpha = pixels.bands == 4;
    const heif::Image image = makeImage(pixels);
    if (!image) return std::nullopt;

    // The small copy is reduced from the picture's planes before the picture is encoded: the
    // encoder may pad the planes it is given.
    // A libheif that cannot attach a thumbnail gets no small copy to make.
    const ThumbnailOrder order = smallCopy ? thumbnailOrder(workingSettings()) : ThumbnailOrder::none;
    heif::Image smallImage;
    if (const auto size = order != ThumbnailOrder::none
                              ? ThumbnailHeifEncoder::smallCopySize(pixels.width, pixels.height)
                              : std::nullopt) {
        smallImage = reducedImage(image.get(), pixels.width, pixels.height, alpha, size->first, size->second);
        if (!smallImage) return encodeWith(pixels, quality, settings, false);
    }

    std::unique_ptr<heif_encoding_options, OptionsDeleter> options(heif_encoding_options_alloc());
    if (!options) return std::nullopt;
    options->save_alpha_channel = alpha ? 1 : 0;
    // A picture coded larger than it is (its sides padded to whole coding units) is cropped by a
    // clean-aperture property, not by a grid of one tile around it: libheif reads either, and the
    // crop keeps the coded picture the item's own data.
    options->macOS_compatibility_workaround = 0;

    heif_image_handle* encoded = nullptr;
    if (heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &encoded).code !=
        heif_error_Ok)
        return std::nullopt;
    heif::Handle handle(encoded);

    if (smallImage) {
        std::vector<Setting> copySettings;
        for (const auto& [name, value] : ThumbnailHeifEncoder::smallCopySettings())
            if (std::any_of(settings.begin(), settings.end(),
                            [&](const Setting& taken) { return taken.first == name; }))
                copySettings.emplace_back(name, value);
        heif_image_handle* smallEncoded = nullptr;
        if (!applySettings(encoder.get(), copySettings) ||
            heif_context_encode_image(context.get(), smallImage.get(), encoder.get(), options.get(), &smallEncoded)
                    .code != heif_error_Ok)
            return encodeWith(pixels, quality, settings, false);
        heif::Handle smallHandle(smallEncoded);
        if (!assignThumbnail(context.get(), order, handle.get(), smallHandle.get()))
            return encodeWith(pixels, quality, settings, false);
    }

    return writeToMemory(context.get());
}

// The settings that an encode of a small picture succeeds with, each tried on top of those taken
// before it: libheif hands x265 options on only when it encodes, and fails that encode when x265
// does not know one.
const std::vector<Setting>& workingSettings() {
    static const std::vector<Setting> working = [] {
        std::vector<Setting> taken;
        std::vector<std::uint8_t> grey(64 * 64 * 3, 128);
        const ThumbnailPixels probe{grey.data(), 64, 64, 3, 64 * 3};
        Context context(heif_context_alloc());
        if (!context || !hevcEncoder(context.get())) return taken;
        for (const auto& [name, value] : ThumbnailHeifEncoder::settings()) {
            taken.emplace_back(name, value);
            if (!encodeWith(probe, 50, taken, false)) taken.pop_back();
        }
        return taken;
    }();
    return working;
}

}  // namespace

std::optional<std::string> ThumbnailHeifEncoder::encode(const ThumbnailPixels& pixels, int quality) {
    if (!pixels.data || pixels.width <= 0 || pixels.height <= 0 || pixels.width > kMaxSide ||
        pixels.height > kMaxSide || (pixels.bands != 3 && pixels.bands != 4))
        return std::nullopt;
    const std::size_t rowBytes = static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.bands);
    if (pixels.stride < rowBytes) return std::nullopt;
    initialiseOnce();
    return encodeWith(pixels, quality, workingSettings(), writesSmallCopy.load(std::memory_order_relaxed));
}

std::optional<std::pair<int, int>> ThumbnailHeifEncoder::smallCopySize(int width, int height) {
    const int shorter = std::min(width, height);
    if (shorter < kSmallCopyMinShortSide || std::max(width, height) > kMaxSide) return std::nullopt;
    const double scale = static_cast<double>(kEmbeddedThumbnailShortSide) / shorter;
    const int w = width == shorter ? kEmbeddedThumbnailShortSide : static_cast<int>(std::lround(width * scale));
    const int h = height == shorter ? kEmbeddedThumbnailShortSide : static_cast<int>(std::lround(height * scale));
    return std::pair(std::max(w, 1), std::max(h, 1));
}

void ThumbnailHeifEncoder::setWritesSmallCopy(bool writes) { writesSmallCopy.store(writes, std::memory_order_relaxed); }

}  // namespace vardel
