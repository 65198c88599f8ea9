#include "Vardel/thumbnails/thumbnail_heif_decoder.h"

#include "Vardel/thumbnails/heif_handles.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace vardel {

namespace {

// The whole file when it is small and starts as a HEIF file does; its first bytes are read first, so
// that another kind of file is not read whole.
std::optional<std::string> readHeifFile(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size < 12 || size > kThumbnailDecodeMaxBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const std::size_t head = std::min<std::size_t>(bytes.size(), 64);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(head))) return std::nullopt;
    if (heif_check_filetype(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(head)) ==
        heif_filetype_no)
        return std::nullopt;
    if (!in.read(bytes.data() + head, static_cast<std::streamsize>(bytes.size() - head))) return std::nullopt;
    return bytes;
}

// The picture of one image handle in premultiplied 32-bit words; none when it cannot be decoded.
std::optional<DecodedImage> decodeHandle(heif_image_handle* handle) {
    const int w = heif_image_handle_get_width(handle);
    const int h = heif_image_handle_get_height(handle);
    if (w <= 0 || h <= 0 || w > kThumbnailDecodeMaxSide || h > kThumbnailDecodeMaxSide) return std::nullopt;
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle, &rawImage, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    heif::Image image(rawImage);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    const int bands = alpha ? 4 : 3;
    if (!plane || width <= 0 || height <= 0 || width > kThumbnailDecodeMaxSide || height > kThumbnailDecodeMaxSide ||
        stride < width * bands)
        return std::nullopt;
    DecodedImage out;
    out.width = width;
    out.height = height;
    out.layout = PixelLayout::premultipliedArgb32;
    out.opaque = !alpha;
    out.pixels = QByteArray(static_cast<qsizetype>(out.cost()), Qt::Uninitialized);
    auto* words = reinterpret_cast<std::uint32_t*>(out.pixels.data());
    const auto premultiplied = [](std::uint32_t c, std::uint32_t a) { return (c * a + 127) / 255; };
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint32_t* line = words + static_cast<std::ptrdiff_t>(y) * width;
        if (alpha) {
            for (int x = 0; x < width; ++x, in += 4) {
                const std::uint32_t a = in[3];
                line[x] = a << 24 | premultiplied(in[0], a) << 16 | premultiplied(in[1], a) << 8 | premultiplied(in[2], a);
            }
        } else {
            for (int x = 0; x < width; ++x, in += 3)
                line[x] = 0xff000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        }
    }
    return out;
}

// The smallest thumbnail of the primary image whose shorter side is at least coverSide and whose
// proportions are the primary's (within a pixel of rounding); none when there is no such one.
heif::Handle smallCopy(heif_image_handle* primary, int coverSide) {
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    if (count <= 0 || count > 16) return nullptr;
    const int pw = heif_image_handle_get_width(primary);
    const int ph = heif_image_handle_get_height(primary);
    heif_item_id ids[16];
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids, count);
    heif::Handle best;
    std::int64_t bestArea = 0;
    for (int i = 0; i < listed; ++i) {
        heif_image_handle* raw = nullptr;
        if (heif_image_handle_get_thumbnail(primary, ids[i], &raw).code != heif_error_Ok || !raw) continue;
        heif::Handle candidate(raw);
        const int w = heif_image_handle_get_width(raw);
        const int h = heif_image_handle_get_height(raw);
        if (w <= 0 || h <= 0 || w > pw || h > ph || std::min(w, h) < coverSide) continue;
        // Scaled from the primary, w / h equals pw / ph up to the rounding of each side.
        const std::int64_t skew = std::abs(std::int64_t{w} * ph - std::int64_t{h} * pw);
        if (skew > std::int64_t{std::max(pw, ph)}) continue;
        const std::int64_t area = std::int64_t{w} * h;
        if (best && area >= bestArea) continue;
        best = std::move(candidate);
        bestArea = area;
    }
    return best;
}

}  // namespace

std::optional<DecodedImage> decodeHeifThumbnail(const std::filesystem::path& file, int coverSide) {
    const auto bytes = readHeifFile(file);
    if (!bytes) return std::nullopt;
    heif::initialiseOnce();
    heif::Context context(heif_context_alloc());
    if (!context) return std::nullopt;
    // One thread: the tiles decode several files at once, each on a thread of their own.
    heif_context_set_max_decoding_threads(context.get(), 0);
    if (heif_context_read_from_memory_without_copy(context.get(), bytes->data(), bytes->size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return std::nullopt;
    heif::Handle handle(rawHandle);
    if (coverSide > 0) {
        if (const heif::Handle small = smallCopy(handle.get(), coverSide)) {
            if (auto picture = decodeHandle(small.get())) return picture;
            // A damaged copy: the primary image still shows.
        }
    }
    return decodeHandle(handle.get());
}

}  // namespace vardel
