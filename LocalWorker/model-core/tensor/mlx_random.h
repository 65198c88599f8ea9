#pragma once
// MLX's random generator on the CPU: Threefry-2x32 with 20 rounds, keys from a 64-bit seed, and uniform
// and normal samples derived from the raw bits the way MLX derives them, so that one seed gives the same
// numbers as MLX.

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumagen {

class MLXRandom {
public:
  using Key = std::array<uint32_t, 2>;

  // Threefry-2x32, 20 rounds, of one 64-bit counter (two words) under a key.
  static std::pair<uint32_t, uint32_t> threefry2x32(Key key, std::pair<uint32_t, uint32_t> counter);

  // MLX's key of a seed: (high 32 bits, low 32 bits).
  static Key key(uint64_t seed);

  // count 32-bit random words from one key, in MLX's counter layout.
  static std::vector<uint32_t> bits(Key key, int64_t count);

  // num new keys from one key (MLX's split).
  static std::vector<Key> split(Key key, int64_t num);

  // Uniform float32 samples in [low, high) of the given shape.
  static at::Tensor uniform(float low, float high, at::IntArrayRef shape, Key key);

  // Normal float32 samples: loc + scale * sqrt(2) * erfinv(u), u uniform in (-1, 1).
  static at::Tensor normal(at::IntArrayRef shape, Key key, float loc = 0.0f, float scale = 1.0f);

  // Single-precision inverse error function of the normal sampler.
  static float erfinv(float a);
};

}  // namespace lumagen
