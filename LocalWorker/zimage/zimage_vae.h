#pragma once
// The decoder half of the Z-Image VAE: latents [1, 16, h, w] to an image [1, 3, 8h, 8w] in bfloat16,
// through a stem convolution, a middle block (residual, one-head attention, residual), the up blocks
// and a normalised output convolution. Convolutions and group norms run through ATen in float32; the
// attention goes through the query-chunked attention, so no H*W x H*W score matrix is ever held.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/tensor_store.h"
#include "LocalWorker/zimage/zimage_architecture.h"

namespace lumagen::zimage {

class VAEDecoder {
public:
  // The store holds the architecture's layout (the loader checked it). The decoder's convolution weights
  // are converted to ATen's layout in float32 here, once.
  VAEDecoder(const VAEArchitecture& architecture, const TensorStore& store);

  const VAEArchitecture& architecture() const { return a_; }

  // latents [1, latentChannels, h, w] (any element type) to [1, imageChannels, 8h, 8w] bfloat16, not
  // clamped. The checkpoint is reached before every block.
  at::Tensor decode(const at::Tensor& latents, const Checkpoint& checkpoint = {}) const;

  // Bytes a decode of an h x w latent grid holds at most besides the weights: the largest set of feature
  // maps alive at once, plus the attention's buffers.
  static int64_t peakBytes(const VAEArchitecture& architecture, int64_t h, int64_t w);

private:
  struct Resnet {
    GroupNorm norm1, norm2;
    Conv2d conv1, conv2;
    std::optional<Conv2d> shortcut;
  };
  struct UpBlock {
    std::vector<Resnet> resnets;
    std::optional<Conv2d> upsampler;
  };

  Resnet resnet(const TensorStore& store, const std::string& name) const;
  at::Tensor run(const Resnet& r, const at::Tensor& x) const;

  VAEArchitecture a_;
  Conv2d convIn;
  Resnet mid0, mid1;
  SpatialSelfAttention midAttention;
  std::vector<UpBlock> ups_;
  GroupNorm normOut;
  Conv2d convOut;
};

}  // namespace lumagen::zimage
