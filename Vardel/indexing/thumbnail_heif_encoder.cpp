#include "Vardel/indexing/thumbnail_heif_encoder.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace vardel {

namespace {

// The largest side a thumbnail encode accepts; thumbnails are far smaller.
constexpr int kMaxSide = 16384;

void initialiseOnce() {
    static std::once_flag once;
    // Reference counted; kept for the life of the process.
    std::call_once(once, [] { heif_init(nullptr); });
}

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct EncoderDeleter {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct OptionsDeleter {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};

using Context = std::unique_ptr<heif_context, ContextDeleter>;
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

// Applies the settings; answers those that were taken.
std::vector<std::pair<std::string, std::string>> applySettings(heif_encoder* encoder) {
    std::vector<std::pair<std::string, std::string>> accepted;
    for (const auto& [name, value] : ThumbnailHeifEncoder::settings())
        if (heif_encoder_set_parameter(encoder, name, value).code == heif_error_Ok) accepted.emplace_back(name, value);
    return accepted;
}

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
    Context context(heif_context_alloc());
    if (!context) return {};
    Encoder encoder = hevcEncoder(context.get());
    if (!encoder) return {};
    return applySettings(encoder.get());
}

std::optional<std::string> ThumbnailHeifEncoder::encode(const ThumbnailPixels& pixels, int quality) {
    if (!pixels.data || pixels.width <= 0 || pixels.height <= 0 || pixels.width > kMaxSide ||
        pixels.height > kMaxSide || (pixels.bands != 3 && pixels.bands != 4))
        return std::nullopt;
    const std::size_t rowBytes = static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.bands);
    if (pixels.stride < rowBytes) return std::nullopt;
    initialiseOnce();

    Context context(heif_context_alloc());
    if (!context) return std::nullopt;
    Encoder encoder = hevcEncoder(context.get());
    if (!encoder) return std::nullopt;
    if (heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 0, 100)).code != heif_error_Ok)
        return std::nullopt;
    heif_encoder_set_lossless(encoder.get(), 0);
    applySettings(encoder.get());

    const bool alpha = pixels.bands == 4;
    heif_image* created = nullptr;
    if (heif_image_create(pixels.width, pixels.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &created)
            .code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, ImageDeleter> image(created);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, pixels.width, pixels.height, 8).code !=
        heif_error_Ok)
        return std::nullopt;
    int planeStride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &planeStride);
    if (!plane || planeStride < 0 || static_cast<std::size_t>(planeStride) < rowBytes) return std::nullopt;
    for (int y = 0; y < pixels.height; ++y)
        std::memcpy(plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(planeStride),
                    pixels.data + static_cast<std::size_t>(y) * pixels.stride, rowBytes);

    std::unique_ptr<heif_encoding_options, OptionsDeleter> options(heif_encoding_options_alloc());
    if (!options) return std::nullopt;
    options->save_alpha_channel = alpha ? 1 : 0;

    heif_image_handle* encoded = nullptr;
    if (heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &encoded).code !=
        heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(encoded);

    std::string bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = appendBytes;
    if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok || bytes.empty()) return std::nullopt;
    return bytes;
}

}  // namespace vardel
