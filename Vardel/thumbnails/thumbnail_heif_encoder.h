#pragma once

// HEIC encoding of a small 8-bit RGB or RGBA picture held in memory, through libheif with an
// encoder of our own that codes the picture padded to whole coding units (padded_hevc_encoder.h),
// so that a picture of any size encodes to the same bytes every time: colour pictures by the
// still-picture coder (hevc_still_encoder.h), alpha planes by x265. The picture is handed over as
// YCbCr 4:2:0 (full-range BT.601, the colour profile libheif assumes for RGB) made here in one
// pass, so libheif converts nothing; the small copy is reduced from those planes, with no second
// conversion. Thumbnails are encoded many at a time, one per work permit, so the encoders run at
// their fastest settings and on the calling thread alone (x265 keeps no thread pool of its own).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

// Interleaved 8-bit pixels: 3 bands (RGB) or 4 (RGBA, straight alpha), rows `stride` bytes apart.
struct ThumbnailPixels {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bands = 3;
    std::size_t stride = 0;
};

class ThumbnailHeifEncoder {
public:
    // Encoder settings applied to every encode, in this order. A setting the installed encoder does
    // not take (found once per process by encoding a small picture) is left out; the encode goes
    // on with the encoder's own value.
    static const std::vector<std::pair<const char*, const char*>>& settings();
    // Settings changed for the small copy, on top of those; each only where the installed encoder
    // took the setting of that name.
    static const std::vector<std::pair<const char*, const char*>>& smallCopySettings();

    // One HEIC image at the quality (0...100); none when the pixels are unusable or encoding fails.
    // A picture whose shorter side is at least 340 pixels also gets a copy with a shorter side of
    // kEmbeddedThumbnailShortSide (its luma, chroma and alpha planes area-averaged from the
    // picture's own), stored as the HEIF thumbnail of
    // the primary image, for tiles drawn that small; when the copy cannot be encoded the file holds
    // the primary image alone.
    static std::optional<std::string> encode(const ThumbnailPixels& pixels, int quality);
    // The copy's size for a picture of width x height; none when it gets no copy.
    static std::optional<std::pair<int, int>> smallCopySize(int width, int height);
    // Whether encode() writes small copies (the default; off to compare files without them).
    static void setWritesSmallCopy(bool writes);

    // The settings the installed HEVC encoder accepted (name and value); empty without an encoder.
    static std::vector<std::pair<std::string, std::string>> acceptedSettings();
    // The installed HEVC encoder's name; empty when there is none.
    static std::string encoderName();
};

}  // namespace vardel
