#pragma once

// Decoding of a HEIC thumbnail file for the screen straight through libheif, on the calling
// thread alone: the file is read whole (thumbnails are small), its primary image decoded to
// interleaved 8-bit RGB(A) and written once into premultiplied 32-bit words (the layout Qt's raster
// painting draws without converting). Tiles decode many
// of these while a grid scrolls; going through libvips instead builds a pipeline and wakes its
// worker threads for every one of them, which costs several times the decode itself.
//
// A thumbnail file may hold a smaller copy of its picture as the HEIF thumbnail of its primary
// image (written by ThumbnailHeifEncoder; readers that do not look for it see the primary image
// alone). A tile drawn no larger than that copy decodes it, at a fraction of the primary's cost.

#include "Vardel/imaging/decoded_image_cache.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vardel {

// Files over this many bytes, or pictures with a side over kThumbnailDecodeMaxSide, are refused.
inline constexpr std::uintmax_t kThumbnailDecodeMaxBytes = 32u << 20;
inline constexpr int kThumbnailDecodeMaxSide = 8192;
// The shorter side of the small copy stored inside a thumbnail file.
inline constexpr int kEmbeddedThumbnailShortSide = 240;

// The picture of a HEIC file in PixelLayout::premultipliedArgb32, upright (the file's rotation and
// mirroring applied); none when the file is missing, too large, not HEIF or cannot be decoded.
// With coverSide > 0 the smallest stored copy whose shorter side is at least coverSide is decoded
// instead (it covers a square of that side), when the file has one of the primary's proportions;
// a file without one, or one that cannot be decoded, gives the primary image.
std::optional<DecodedImage> decodeHeifThumbnail(const std::filesystem::path& file, int coverSide = 0);

}  // namespace vardel
