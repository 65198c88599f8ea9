#pragma once

// Pictures made small on the calling thread: libvips loads them, this reduces them.

#include "Vardel/imaging/vips_api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vardel {

class PlainPng;

// The picture computed on the calling thread into memory, with its header fields.
vips::VImage computedHere(const vips::VImage& picture);

// The largest JPEG decode scale (1, 2, 4 or 8) of a width × height picture at which the longest
// side stays at least target and neither side falls below one pixel.
int jpegShrink(int width, int height, int target);

// The size reducedHere() brings a picture of sourceWidth × sourceHeight, loaded (after any
// shrink-on-load) at loadedWidth × loadedHeight, to for maxPixelSize; none when there is nothing to
// reduce or the reduction is larger than it takes.
std::optional<std::pair<int, int>> sizeReducedHere(int loadedWidth, int loadedHeight, int sourceWidth,
                                                   int sourceHeight, int maxPixelSize);

// A loaded picture reduced on the calling thread as libvips' thumbnailing would reduce it, for the
// pictures most sources give: 8-bit RGB or grey, with or without alpha, reduced by at most four
// times. The loaded rows are fed to a Lanczos-3 resampler a band at a time, and the orientation is
// applied to the small result. Like libvips' thumbnailing (which converts only when asked for an
// output profile), the pixels stay in the source's colour space and keep its embedded profile.
// sourceWidth and sourceHeight are the picture's size before any shrink-on-load; the result's
// longest side is maxPixelSize. Throws vips::VError when the loaded picture cannot be computed.
// None for anything else (deeper samples, CMYK, a larger reduction, nothing to reduce), which is
// left to libvips' thumbnailing; its own reduction costs two to three times as much without its
// run-time compiled vector code. With decodeAhead the loaded rows are computed on a second thread
// while this one resamples the rows before them: for one large picture that someone waits for,
// not for batches that already run side by side.
std::optional<vips::VImage> reducedHere(const vips::VImage& loaded, int sourceWidth, int sourceHeight,
                                        int maxPixelSize, bool decodeAhead = false);

// reducedHere() of a plain PNG decoded here (plain_png.h): the same pixels as reducedHere() gives
// for libvips' decode of the same file, with no profile or orientation (a plain PNG has neither).
// None when there is nothing to reduce or the reduction is larger than it takes.
std::optional<vips::VImage> reducedHere(const PlainPng& png, int maxPixelSize);

// Where the three colours of a pixel and its alpha go among its four bytes.
struct FourByteOrder {
    int red = 0, green = 1, blue = 2, alpha = 3;
};

// reducedHere() of an opaque picture, three 8-bit sRGB bands with no orientation to apply, written
// as four bytes a pixel (alpha 255) straight into the rows that memory(width, height) gives for the
// result's size (4 * width bytes each, packed): the conversion to a painter's layout runs with the
// resampling, beside the decode, rather than after it. Returns the size. None, without calling
// memory, for any other picture (reducedHere() handles it); throws vips::VError when the loaded
// picture cannot be computed.
std::optional<std::pair<int, int>> reducedHereInFourBytes(const vips::VImage& loaded, int sourceWidth,
                                                          int sourceHeight, int maxPixelSize,
                                                          const FourByteOrder& order,
                                                          const std::function<std::uint8_t*(int, int)>& memory,
                                                          bool decodeAhead = false);

}  // namespace vardel
