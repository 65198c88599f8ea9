#pragma once
// The SeedVR2 video autoencoder on single frames. Its convolutions are causal in time: a kernel three
// frames long sees the first frame repeated twice in front of the clip, so for one frame it sees three
// identical frames, and the loader has already summed such kernels over time into plain 2-D kernels
// ([out, in, kh, kw], float32). Everything here therefore runs as 2-D convolutions on [B, C, H, W].

#include <ATen/ATen.h>

#include <map>
#include <string>

#include "LocalWorker/SeedVR2/seedvr2_layers.h"
#include "LocalWorker/SeedVR2/seedvr2_layout.h"

namespace lumagen {

class SeedVR2VAE {
public:
  static constexpr float scalingFactor = 0.9152f;

  SeedVR2VAE(SeedVR2TensorMap weights, const SeedVR2Architecture& architecture);

  // image [B, 3, H, W] or [B, 3, 1, H, W] in [-1, 1] -> latent [B, 16, 1, H / 8, W / 8] (times 0.9152).
  at::Tensor encode(const at::Tensor& image) const;
  // latent [B, 16, h, w] or [B, 16, 1, h, w] -> image [B, 3, 1, 8 h, 8 w], about [-1, 1].
  at::Tensor decode(const at::Tensor& latent) const;

  // The steps, on channels-first single frames [B, C, H, W] in float32.
  at::Tensor convolution(const at::Tensor& x, const std::string& prefix, int64_t stride = 1, int64_t padding = 1) const;
  // Group normalisation (float32 in, rounded to bfloat16 out), followed by SiLU when asked.
  at::Tensor norm(const at::Tensor& x, const std::string& prefix, bool silu) const;
  at::Tensor resnet(const at::Tensor& x, const std::string& prefix) const;
  at::Tensor attention(const at::Tensor& x, const std::string& prefix) const;
  at::Tensor downsample(const at::Tensor& x, const std::string& prefix) const;
  // Doubles height and width; a temporal upsampler's second frame is never made.
  at::Tensor upsample(const at::Tensor& x, const std::string& prefix) const;

private:
  // A single frame [B, C, H, W] of a 4-D or 5-D input; more than one frame is refused.
  static at::Tensor frame(const at::Tensor& x, const char* what);

  SeedVR2TensorMap weights_;
  SeedVR2Architecture architecture_;
  // The rows of each upsampler's 1 x 1 convolution that make the kept frame (the first of the two a
  // temporal upsampler makes), keyed by the upsampler's prefix.
  std::map<std::string, std::pair<at::Tensor, at::Tensor>> upscaleRows_;
};

}  // namespace lumagen
