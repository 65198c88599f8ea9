#pragma once
// The source image made ready for the VAE: resized to the output size (through a smaller size first
// when softened), padded with black to multiples of 16 and turned into a float tensor in [-1, 1].

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "LocalWorker/SeedVR2/seedvr2_request.h"

namespace lumagen {

struct SeedVR2Preprocessing {
  struct Result {
    at::Tensor image;  // float32 [1, 3, Hp, Wp], Hp and Wp the output size rounded up to multiples of 16
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> resized;  // width x height x 3 bytes before padding
  };

  // The softening factor: 1 + 7 softness below 1, 8 from 1 on.
  static double softeningFactor(double softness);

  // Expects a request that passed validate().
  static Result prepare(const ImageOutput::RGBImage& image, const SeedVR2Resolution& resolution, double softness);
};

}  // namespace lumagen
