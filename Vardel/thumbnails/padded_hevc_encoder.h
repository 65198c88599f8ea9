#pragma once

// An HEVC encoder for libheif that runs x265 on the picture padded to whole coding units.
//
// x265 3.5 codes a picture in coding units of its minimum size (32 x 32 for thumbnails), but
// fills the padding it adds only up to the next multiple of 16 pixels: the rest of the last column
// and row of coding units is whatever its frame buffer held. That memory is coded with the
// picture (it sways the quantiser the rate control picks, the residual of the coding units it
// shares and so the visible pixels beside it, and costs bytes), so a picture whose sides are not
// multiples of 32 came out differently from one encode to the next. libheif's own x265 plugin
// hands x265 the picture at its own size. This one copies the picture's last column and row
// out to whole coding units of 32 before x265 sees it and tells libheif the coded size, which
// libheif records with the picture's own size for readers to crop to.
//
// It takes the parameters the thumbnail encoder sets ("preset", and x265's own options as
// "x265:name"; quality and lossless as usual) and otherwise sets up x265 as libheif 1.15's plugin
// does, so that a picture already made of whole coding units is coded to the same bytes. With
// "coder" set to "still", lossy colour pictures are coded by the still-picture coder
// (hevc_still_encoder.h) instead, from the same padded planes, at the quantiser x265 reaches for
// the same quality; grey pictures and alpha planes stay with x265.

#include <libheif/heif.h>

namespace vardel {

// The id libheif lists the encoder under ("vardel-x265"), once registered.
inline constexpr const char* kPaddedHevcEncoderId = "vardel-x265";

// Registers the encoder with libheif (once per process, after heif_init), at a priority below
// libheif's own so that nothing else picks it unasked; false when libheif refused it or x265's
// 8-bit interface is missing.
bool registerPaddedHevcEncoder();

// The padding: a side rounded up to whole coding units of 32.
int paddedHevcSide(int side);

}  // namespace vardel
