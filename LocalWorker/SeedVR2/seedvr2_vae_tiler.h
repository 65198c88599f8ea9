#pragma once
// Encoding and decoding of large images in overlapping tiles (512 pixels, 64 latent positions, 64
// pixels of overlap), blended with raised-cosine ramps and accumulated in host memory one tile at a
// time, so the VAE never holds more than one tile's activations.

#include <ATen/ATen.h>

#include <functional>
#include <vector>

#include "LocalWorker/SeedVR2/seedvr2_vae.h"

namespace lumagen {

struct SeedVR2VAETiler {
  static constexpr int64_t tilePixels = 512;
  static constexpr int64_t tileLatent = 64;
  static constexpr int64_t strideLatent = 56;
  static constexpr int64_t overlapLatent = 8;
  static constexpr int64_t smallestTile = 9;  // latent positions; a shorter tile not at 0 is skipped
  static constexpr int64_t pixelsPerLatent = 8;

  // image [1, 3, H, W] float32 in [-1, 1] -> latent [1, 16, 1, ceil(H / 8), ceil(W / 8)].
  static at::Tensor encode(const at::Tensor& image, const SeedVR2VAE& vae, const std::function<void()>& checkCancel = {});
  // latent [1, 16, 1, h, w] or [1, 16, h, w] -> image [1, 3, 8 h, 8 w].
  static at::Tensor decode(const at::Tensor& latent, const SeedVR2VAE& vae, const std::function<void()>& checkCancel = {});

  // One tile along one axis: latent positions start ..< end.
  struct Tile {
    int64_t start = 0, end = 0;
    bool first = false, last = false;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  // Origins every 56 positions; a tile not at 0 shorter than 9 positions is left out.
  static std::vector<Tile> tiles(int64_t size);

  // n weights of one tile along one axis: a fade-in over the first min(n - 1, k) unless first, a fade-out
  // over the last ones unless last, 1 elsewhere.
  static std::vector<float> edgeWeights(int64_t count, int64_t overlap, bool first, bool last, const std::vector<float>& ramp);
  // k values 0.5 - 0.5 cos(pi j / (k - 1)), from exactly 0 to exactly 1.
  static std::vector<float> ramp(int64_t k);
};

}  // namespace lumagen
