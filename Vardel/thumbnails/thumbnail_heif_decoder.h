#pragma once

// Decoding of a HEIC thumbnail file for the screen straight through libheif, on the calling
// thread alone: the file is read whole (thumbnails are small), its primary image decoded to
// interleaved 8-bit RGB(A) and written once into premultiplied 32-bit words (the layout Qt's raster
// painting draws without converting). Tiles decode many
// of these while a grid scrolls; going through libvips instead builds a pipeline and wakes its
// worker threads for every one of them, which costs several times the decode itself.

#include "Vardel/imaging/decoded_image_cache.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vardel {

// Files over this many bytes, or pictures with a side over kThumbnailDecodeMaxSide, are refused.
inline constexpr std::uintmax_t kThumbnailDecodeMaxBytes = 32u << 20;
inline constexpr int kThumbnailDecodeMaxSide = 8192;

// The picture of a HEIC file in PixelLayout::premultipliedArgb32, upright (the file's rotation and
// mirroring applied); none when the file is missing, too large, not HEIF or cannot be decoded.
std::optional<DecodedImage> decodeHeifThumbnail(const std::filesystem::path& file);

}  // namespace vardel
