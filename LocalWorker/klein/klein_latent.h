#pragma once
// The FLUX.2 klein latent layout: the size rule, image position ids, packing between the grid form
// [B, 128, h, w] and the token form [B, N, 128], the 2 x 2 patches of the VAE latents, and seeded noise.
// Failures are KleinTransformerError::invalidInput.

#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <utility>

namespace lumagen {

struct KleinLatent {
  static constexpr int64_t latentChannels = 32;
  static constexpr int64_t packedChannels = 128;
  static constexpr int64_t vaeScale = 8;
  static constexpr int64_t sizeMultiple = 16;
  static constexpr int64_t minimumSide = 16;
  static constexpr int64_t maximumSide = 8192;

  struct Noise {
    at::Tensor noise;  // bfloat16 [B, 128, h, w], or packed [B, N, 128]
    at::Tensor ids;    // int32 [B, N, 4]
    int64_t height = 0;  // h
    int64_t width = 0;   // w
  };

  // (height / 16, width / 16); the height is checked first.
  static std::pair<int64_t, int64_t> validateSize(int64_t height, int64_t width);
  // int32 [batch, h * w, 4] of (time, row, column, 0), rows first.
  static at::Tensor positionIDs(int64_t batch, int64_t height, int64_t width, int64_t time);
  // [B, C, Y, X] -> [B, Y * X, C].
  static at::Tensor pack(const at::Tensor& x);
  // [B, N, C] -> [B, C, h, w] for an image of height x width pixels; a 4-axis input comes back as it is.
  static at::Tensor unpack(const at::Tensor& x, int64_t height, int64_t width);
  // [B, C, Y, X] (even Y and X) or [B, C, 1, Y, X] -> [B, 4C, Y / 2, X / 2], channel c * 4 + dy * 2 + dx.
  static at::Tensor patchify(const at::Tensor& x);
  // Standard normal float32 noise from the seed's MLX key, cast to bfloat16, with the ids at time 0.
  static Noise initialNoise(uint64_t seed, int64_t height, int64_t width, int64_t batch = 1);
  static Noise packedInitialNoise(uint64_t seed, int64_t height, int64_t width, int64_t batch = 1);

  // "[1, 128, 64]".
  static std::string shapeText(at::IntArrayRef shape);
};

}  // namespace lumagen
