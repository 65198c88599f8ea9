#pragma once
// The FLUX.2 klein autoencoder: packed latents [B, 128, h, w] back to an RGB image [B, 3, 16h, 16w]
// (the latent statistics undone, the 2 x 2 patches unpacked, the convolutional decoder), and a prepared
// starting image to the 32-channel latent mean (the convolutional encoder). Computes in float32 with
// the layers of the tensor layer; images come out bfloat16. Refusals are
// KleinTransformerError::invalidInput.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"

namespace lumagen {

class KleinVAE {
public:
  // Called with a key and an NCHW tensor at fixed points; may throw, which ends the pass.
  using Trace = std::function<void(const std::string& key, const at::Tensor& value)>;

  static constexpr int64_t groups = 32;
  static constexpr double groupNormEpsilon = static_cast<float>(1e-6);
  static constexpr float batchNormEpsilon = 1e-4f;

  explicit KleinVAE(const KleinVAEWeights& weights, const KleinVAEChannels& channels = KleinVAEChannels::production());

  // bfloat16 [B, 128, h, w] to bfloat16 [B, 3, 16h, 16w]. Keys "bn", "unpacked", "post_quant",
  // "conv_in", "mid", "up.0" to "up.3", "decoded". The checkpoint is reached between blocks.
  at::Tensor decode(const at::Tensor& packed, const Trace& trace = {}, const Checkpoint& checkpoint = {}) const;
  // float32 [1, 128, h, w] of an image-to-image run; the same keys without "bn".
  at::Tensor decodeImageToImage(const at::Tensor& packed, const Trace& trace = {}, const Checkpoint& checkpoint = {}) const;
  // Finite float32 [1, 3, H, W] (sides multiples of 16) to bfloat16 [1, 32, H / 8, W / 8]. Keys
  // "encoder.conv_in", "encoder.down.0" to "encoder.down.3", "encoder.mid", "encoder.conv_out",
  // "encoder.quant", "encoded".
  at::Tensor encode(const at::Tensor& image, const Trace& trace = {}, const Checkpoint& checkpoint = {}) const;

  // latents * sqrt(variance + 1e-4) + mean over the 128 packed channels, in bfloat16.
  static at::Tensor denormalize(const at::Tensor& latents, const at::Tensor& mean, const at::Tensor& variance);
  // [B, C, h, w] to [B, C / 4, 2h, 2w]: packed channel 4c + 2i + j goes to channel c at offset (i, j).
  static at::Tensor unpatchify(const at::Tensor& x);
  // 1 / sqrt(channels) in float32.
  static float attentionScale(int64_t channels);

  const at::Tensor& runningMean() const { return mean_; }
  const at::Tensor& runningVariance() const { return variance_; }
  const KleinVAEChannels& channels() const { return channels_; }

  // Bytes of float32 activations a decode of an h x w packed grid, or an encode of an H x W image,
  // holds at most.
  static int64_t decodePeakBytes(const KleinVAEChannels& channels, int64_t h, int64_t w);
  static int64_t encodePeakBytes(const KleinVAEChannels& channels, int64_t height, int64_t width);
  // Bytes of the float32 copies of the convolution weights the VAE makes.
  static int64_t convolutionBytes(const KleinVAEChannels& channels);

private:
  struct Resnet {
    GroupNorm norm1, norm2;
    Conv2d conv1, conv2;
    std::optional<Conv2d> shortcut;
  };
  struct Mid {
    Resnet first, second;
    SpatialSelfAttention attention;
  };
  struct Stage {
    std::vector<Resnet> resnets;
    std::optional<Conv2d> resample;
  };

  Resnet resnet(const TensorStore& store, const std::string& name) const;
  Mid mid(const TensorStore& store, const std::string& prefix) const;
  at::Tensor run(const Resnet& r, const at::Tensor& x) const;
  at::Tensor run(const Mid& m, const at::Tensor& x, const Checkpoint& checkpoint) const;
  at::Tensor decoderTail(at::Tensor z, const Trace& trace, const Checkpoint& checkpoint) const;

  KleinVAEChannels channels_;
  at::Tensor mean_, variance_;  // bfloat16 [128]
  // Decoder.
  Conv2d postQuant_, decoderIn_, decoderOut_;
  Mid decoderMid_;
  std::vector<Stage> ups_;
  GroupNorm decoderNormOut_;
  // Encoder.
  Conv2d encoderIn_, encoderOut_, quant_;
  Mid encoderMid_;
  std::vector<Stage> downs_;
  GroupNorm encoderNormOut_;
};

}  // namespace lumagen
