#pragma once
// The SeedVR2 video autoencoder on single frames. Its convolutions are causal in time: a kernel three
// frames long sees the first frame repeated twice in front of the clip, so for one frame it sees three
// identical frames, and the loader has already summed such kernels over time into plain 2-D kernels
// ([out, in, kh, kw], float32). Everything here therefore runs as 2-D convolutions on [B, C, H, W].
//
// In bfloat16 precision the convolutions between the first and the last run on bfloat16 channels-last
// feature maps with bfloat16 weights (oneDNN's kernels, float32 sums); the residual stream, the group
// normalisations' statistics, the mid-block attentions and the first and last convolutions stay
// float32, so the image going in and the latent or image coming out are never rounded to bfloat16.

#include <ATen/ATen.h>

#include <map>
#include <string>

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"
#include "LocalWorker/SeedVR2/seedvr2_layers.h"
#include "LocalWorker/SeedVR2/seedvr2_layout.h"

namespace lumagen {

class SeedVR2VAE {
public:
  static constexpr float scalingFactor = 0.9152f;

  SeedVR2VAE(SeedVR2TensorMap weights, const SeedVR2Architecture& architecture,
             SeedVR2Precision precision = SeedVR2Precision::float32);

  // The precision the convolutions run in: bfloat16 only where asked and the CPU multiplies bfloat16 fast.
  SeedVR2Precision precision() const { return bfloat16_ ? SeedVR2Precision::bfloat16 : SeedVR2Precision::float32; }

  // image [B, 3, H, W] or [B, 3, 1, H, W] in [-1, 1] -> latent [B, 16, 1, H / 8, W / 8] (times 0.9152).
  at::Tensor encode(const at::Tensor& image) const;
  // latent [B, 16, h, w] or [B, 16, 1, h, w] -> image [B, 3, 1, 8 h, 8 w], about [-1, 1].
  at::Tensor decode(const at::Tensor& latent) const;

  // The steps, on single frames [B, C, H, W] (in bfloat16 precision channels-last, float32 or bfloat16;
  // a convolution takes either and returns its weight's type).
  at::Tensor convolution(const at::Tensor& x, const std::string& prefix, int64_t stride = 1, int64_t padding = 1) const;
  // Group normalisation (float32 in, rounded to bfloat16 out), followed by SiLU when asked. The result
  // is a bfloat16 tensor in bfloat16 precision, else float32 holding the rounded values.
  at::Tensor norm(const at::Tensor& x, const std::string& prefix, bool silu) const;
  at::Tensor resnet(const at::Tensor& x, const std::string& prefix) const;
  // In bfloat16 precision: the normalised rows rounded to bfloat16, the projections with bfloat16
  // weights, queries, keys, values and attention weights in bfloat16, float32 sums; channels-last.
  at::Tensor attention(const at::Tensor& x, const std::string& prefix) const;
  at::Tensor downsample(const at::Tensor& x, const std::string& prefix) const;
  // Doubles height and width; a temporal upsampler's second frame is never made.
  at::Tensor upsample(const at::Tensor& x, const std::string& prefix) const;

private:
  // A feature map of the float32 residual stream with, where a fused sum made it (bfloat16 precision),
  // its channel sums: the group normalisation that reads it next then reads it once.
  struct Stream {
    at::Tensor x;
    SeedVR2Kernels::ChannelSums sums;
  };
  at::Tensor norm(const Stream& x, const std::string& prefix, bool silu) const;
  Stream resnet(const Stream& x, const std::string& prefix) const;
  Stream attention(const Stream& x, const std::string& prefix) const;
  // A single frame [B, C, H, W] of a 4-D or 5-D input; more than one frame is refused.
  static at::Tensor frame(const at::Tensor& x, const char* what);
  Stream attentionBFloat16(const Stream& x, const std::string& prefix) const;

  SeedVR2TensorMap weights_;
  SeedVR2Architecture architecture_;
  bool bfloat16_ = false;
  // The rows of each upsampler's 1 x 1 convolution that make the kept frame (the first of the two a
  // temporal upsampler makes), keyed by the upsampler's prefix.
  std::map<std::string, std::pair<at::Tensor, at::Tensor>> upscaleRows_;
  // In bfloat16 precision, each mid-block attention's projections: queries, keys and values stacked
  // (bfloat16 [3 C, C], float32 biases [3 C]) and the output one (bfloat16 [C, C], float32 [C]).
  struct AttentionProjections {
    at::Tensor qkv, qkvBias, out, outBias;
  };
  std::map<std::string, AttentionProjections> attentionProjections_;
};

}  // namespace lumagen
