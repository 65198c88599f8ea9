#include "Vardel/thumbnails/thumbnail_heif_encoder.h"

#include "Vardel/thumbnails/heif_handles.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace vardel {

namespace {

// The largest side a thumbnail encode accepts; thumbnails are far smaller.
constexpr int kMaxSide = 16384;

struct EncoderDeleter {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct OptionsDeleter {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};

using heif::Context;
using heif::initialiseOnce;
using Encoder = std::unique_ptr<heif_encoder, EncoderDeleter>;

Encoder hevcEncoder(heif_context* context) {
    heif_encoder* encoder = nullptr;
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
        // (Limiting the transform splits to one as well saves a little more, but with 32 x 32
        // units it makes the pixels along a padded right or bottom edge vary from run to run.)
        {"x265:ctu", "32"},
        {"x265:min-cu-size", "32"},
        {"x265:rd", "1"},
        // The ultrafast preset turns sample-adaptive offset off, and with it off x265 3.5 never
        // frees the offset filter's buffers (about 1 KiB per encoder, one encoder per thumbnail:
        // a library's back-fill kept them all). On, it costs little at this size.
        {"x265:sao", "1"},
    };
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

// Luma at full resolution and chroma as the mean of each 2 x 2 block (the blocks of the last
// column or row, when the size is odd, average what they hold); alpha copied as it is.
bool fillPlanes(heif_image* image, const ThumbnailPixels& pixels) {
    const int w = pixels.width, h = pixels.height, bands = pixels.bands;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const bool alpha = bands == 4;
    if (heif_image_add_plane(image, heif_channel_Y, w, h, 8).code != heif_error_Ok ||
        heif_image_add_plane(image, heif_channel_Cb, cw, ch, 8).code != heif_error_Ok ||
        heif_image_add_plane(image, heif_channel_Cr, cw, ch, 8).code != heif_error_Ok ||
        (alpha && heif_image_add_plane(image, heif_channel_Alpha, w, h, 8).code != heif_error_Ok))
        return false;
    int yStride = 0, cbStride = 0, crStride = 0, aStride = 0;
    std::uint8_t* yPlane = heif_image_get_plane(image, heif_channel_Y, &yStride);
    std::uint8_t* cbPlane = heif_image_get_plane(image, heif_channel_Cb, &cbStride);
    std::uint8_t* crPlane = heif_image_get_plane(image, heif_channel_Cr, &crStride);
    std::uint8_t* aPlane = alpha ? heif_image_get_plane(image, heif_channel_Alpha, &aStride) : nullptr;
    if (!yPlane || !cbPlane || !crPlane || (alpha && !aPlane) || yStride < w || cbStride < cw || crStride < cw ||
        (alpha && aStride < w))
        return false;

    for (int cy = 0; cy < ch; ++cy) {
        const int y0 = 2 * cy;
        const int rows = y0 + 1 < h ? 2 : 1;
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* in = pixels.data + static_cast<std::size_t>(y0 + r) * pixels.stride;
            std::uint8_t* out = yPlane + static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(yStride);
            for (int x = 0; x < w; ++x, in += bands)
                out[x] = static_cast<std::uint8_t>((kYR * in[0] + kYG * in[1] + kYB * in[2] + 32768) >> 16);
            if (alpha) {
                const std::uint8_t* a = pixels.data + static_cast<std::size_t>(y0 + r) * pixels.stride + 3;
                std::uint8_t* aOut = aPlane + static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(aStride);
                for (int x = 0; x < w; ++x, a += 4) aOut[x] = *a;
            }
        }
        const std::uint8_t* row0 = pixels.data + static_cast<std::size_t>(y0) * pixels.stride;
        const std::uint8_t* row1 = rows == 2 ? row0 + pixels.stride : row0;
        std::uint8_t* cbOut = cbPlane + static_cast<std::size_t>(cy) * static_cast<std::size_t>(cbStride);
        std::uint8_t* crOut = crPlane + static_cast<std::size_t>(cy) * static_cast<std::size_t>(crStride);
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

std::optional<std::string> encodeWith(const ThumbnailPixels& pixels, int quality, const std::vector<Setting>& settings) {
    Context context(heif_context_alloc());
    if (!context) return std::nullopt;
    Encoder encoder = hevcEncoder(context.get());
    if (!encoder) return std::nullopt;
    if (heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 0, 100)).code != heif_error_Ok)
        return std::nullopt;
    heif_encoder_set_lossless(encoder.get(), 0);
    if (!applySettings(encoder.get(), settings)) return std::nullopt;

    const bool alpha = pixels.bands == 4;
    heif_image* created = nullptr;
    if (heif_image_create(pixels.width, pixels.height, heif_colorspace_YCbCr, heif_chroma_420, &created).code !=
        heif_error_Ok)
        return std::nullopt;
    heif::Image image(created);
    if (!fillPlanes(image.get(), pixels)) return std::nullopt;

    std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(heif_nclx_color_profile_alloc(),
                                                                                   heif_nclx_color_profile_free);
    if (!nclx) return std::nullopt;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;
    if (heif_image_set_nclx_color_profile(image.get(), nclx.get()).code != heif_error_Ok) return std::nullopt;

    std::unique_ptr<heif_encoding_options, OptionsDeleter> options(heif_encoding_options_alloc());
    if (!options) return std::nullopt;
    options->save_alpha_channel = alpha ? 1 : 0;

    heif_image_handle* encoded = nullptr;
    if (heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &encoded).code !=
        heif_error_Ok)
        return std::nullopt;
    heif::Handle handle(encoded);

    std::string bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = appendBytes;
    if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok || bytes.empty()) return std::nullopt;
    return bytes;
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
            if (!encodeWith(probe, 50, taken)) taken.pop_back();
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
    return encodeWith(pixels, quality, workingSettings());
}

}  // namespace vardel
