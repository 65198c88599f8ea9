#pragma once

// A small HEVC encoder for still pictures: one intra picture, 8-bit 4:2:0, in coding and
// transform units of 32 x 32 (16 x 16 for chroma), every unit predicted from its neighbours by
// the mode of least difference among the planar, DC and a spread of angular modes, its residual
// quantised at one fixed quantiser and coded by CABAC. The stream it writes is the Main profile's;
// the decoder's deblocking filter runs over it (the encoder leaves it on) and sample-adaptive
// offsets are off.
//
// It is made for thumbnails: a general-purpose encoder spends most of a small picture's time
// weighing coding-unit splits and modes by their rate, which a thumbnail shown at its own size or
// smaller does not repay.

#include <cstdint>
#include <vector>

namespace vardel {

struct HevcStillPicture {
    // Y, Cb and Cr planes; Cb and Cr at half the width and height.
    const std::uint8_t* planes[3] = {};
    int strides[3] = {};
    // Multiples of 32.
    int width = 0;
    int height = 0;
};

struct HevcStillSettings {
    int qp = 30;  // 0 to 51
    bool fullRange = true;
    // Written into the stream's video usability information when set (ITU-T H.273 codes).
    bool colourDescription = false;
    int colourPrimaries = 2;
    int transferCharacteristics = 2;
    int matrixCoefficients = 2;
    bool deblocking = true;
};

struct HevcStillStream {
    // The parameter sets and the picture's slice, each a NAL unit without a start code.
    std::vector<std::vector<std::uint8_t>> units;
    // The picture as a decoder rebuilds it before its loop filter, plane by plane at the picture's
    // size (for tests).
    std::vector<std::uint8_t> reconstruction[3];
};

// Empty units when the picture's size is not whole coding units or a plane is missing.
HevcStillStream encodeHevcStill(const HevcStillPicture& picture, const HevcStillSettings& settings,
                                bool keepReconstruction = false);

}  // namespace vardel
