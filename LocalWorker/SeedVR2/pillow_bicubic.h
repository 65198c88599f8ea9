#pragma once
// Bicubic resizing of 8-bit RGB images in integer fixed point, two passes, with results equal to those
// of the Pillow imaging library's bicubic resize. Plain C++.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "LocalWorker/model-core/image_output.h"

namespace lumagen {

struct PillowBicubic {
  static constexpr int precisionBits = 22;

  // The tables of one axis.
  struct Coefficients {
    int64_t ksize = 0;                               // taps per output pixel
    std::vector<std::pair<int64_t, int64_t>> bounds;  // (first input pixel, count) per output pixel
    std::vector<int32_t> weights;                    // outputSize x ksize, 22 fractional bits
  };

  static Coefficients coefficients(int64_t inputSize, int64_t outputSize);

  // rgb holds width x height x 3 bytes; sizes at least 1. Equal sizes return the bytes unchanged.
  static ImageOutput::RGBImage resize(std::span<const uint8_t> rgb, int64_t width, int64_t height, int64_t toWidth,
                                      int64_t toHeight);
};

}  // namespace lumagen
