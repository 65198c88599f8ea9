#include "LocalWorker/zimage/zimage_vae.h"

#include <algorithm>

namespace lumagen::zimage {

VAEDecoder::Resnet VAEDecoder::resnet(const TensorStore& store, const std::string& name) const {
  Resnet r;
  r.norm1 = GroupNorm::fromStore(store, name + ".norm1", a_.normGroups, a_.normEpsilon);
  r.norm2 = GroupNorm::fromStore(store, name + ".norm2", a_.normGroups, a_.normEpsilon);
  r.conv1 = Conv2d::channelsLast(store, name + ".conv1", 1);
  r.conv2 = Conv2d::channelsLast(store, name + ".conv2", 1);
  if (store.contains(name + ".conv_shortcut.weight")) r.shortcut = Conv2d::channelsLast(store, name + ".conv_shortcut", 0);
  return r;
}

VAEDecoder::VAEDecoder(const VAEArchitecture& architecture, const TensorStore& store) : a_(architecture) {
  c10::InferenceMode guard;
  convIn = Conv2d::channelsLast(store, "decoder.conv_in.conv", 1);
  mid0 = resnet(store, "decoder.mid_block.resnets.0");
  mid1 = resnet(store, "decoder.mid_block.resnets.1");
  const std::string attention = "decoder.mid_block.attentions.0";
  midAttention = SpatialSelfAttention{GroupNorm::fromStore(store, attention + ".group_norm", a_.normGroups, a_.normEpsilon),
                                      Linear::quantized(store, attention + ".to_q"),
                                      Linear::quantized(store, attention + ".to_k"),
                                      Linear::quantized(store, attention + ".to_v"),
                                      Linear::quantized(store, attention + ".to_out.0"),
                                      // the scale of bfloat16 queries, as the checkpoint's own pipeline has it
                                      bfloat16InverseSquareRoot(a_.midChannels)};
  for (size_t i = 0; i < a_.upBlocks.size(); ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    UpBlock up;
    for (int64_t j = 0; j < a_.decoderResnets; ++j) up.resnets.push_back(resnet(store, p + ".resnets." + std::to_string(j)));
    if (a_.upBlocks[i].resample) up.upsampler = Conv2d::channelsLast(store, p + ".upsamplers.0.conv", 1);
    ups_.push_back(std::move(up));
  }
  normOut = GroupNorm::fromStore(store, "decoder.conv_norm_out.norm", a_.normGroups, a_.normEpsilon);
  convOut = Conv2d::channelsLast(store, "decoder.conv_out.conv", 1);
}

at::Tensor VAEDecoder::run(const Resnet& r, const at::Tensor& x) const {
  auto h = r.norm1(x);
  h = r.conv1(siluInPlace(h));
  h = r.norm2(h);
  h = r.conv2(siluInPlace(h));
  return r.shortcut ? h.add_((*r.shortcut)(x)) : h.add_(x);
}

at::Tensor VAEDecoder::decode(const at::Tensor& latents, const Checkpoint& checkpoint) const {
  c10::InferenceMode guard;
  // Divide first, then shift.
  auto x = latents.to(at::kFloat).div(a_.scalingFactor).add_(a_.shiftFactor);
  x = convIn(x);
  reach(checkpoint);
  x = run(mid0, x);
  reach(checkpoint);
  x = midAttention(x);
  reach(checkpoint);
  x = run(mid1, x);
  for (const auto& up : ups_) {
    for (const auto& r : up.resnets) {
      reach(checkpoint);
      x = run(r, x);
    }
    if (up.upsampler) {
      reach(checkpoint);
      x = (*up.upsampler)(upsampleNearest2x(x));
    }
  }
  reach(checkpoint);
  x = normOut(x);
  return convOut(siluInPlace(x)).to(at::kBFloat16);
}

int64_t VAEDecoder::peakBytes(const VAEArchitecture& a_, int64_t h, int64_t w) {
  int64_t positions = h * w;
  int64_t peak = 0;  // in float32 values
  auto resnetPeak = [&](int64_t in, int64_t out) { return positions * (in + std::max(in + out, 2 * out)); };
  const int64_t m = a_.midChannels;
  peak = std::max(peak, positions * (a_.latentChannels + m));
  peak = std::max(peak, resnetPeak(m, m));
  int64_t bytes = 0;
  // Attention: the map, its tokens, q, k, v, the output and its projection, and the score buffers.
  bytes = std::max(bytes, 4 * positions * m + SpatialSelfAttention::scratchBytes(positions, m));
  for (size_t i = 0; i < a_.upBlocks.size(); ++i) {
    const auto& block = a_.upBlocks[i];
    for (int64_t j = 0; j < a_.decoderResnets; ++j) peak = std::max(peak, resnetPeak(j == 0 ? block.in : block.out, block.out));
    if (block.resample) {
      peak = std::max(peak, positions * block.out * 9);  // the map, its doubled copy and the convolution's output
      positions *= 4;
    }
  }
  const int64_t last = a_.upBlocks.back().out;
  peak = std::max(peak, positions * (2 * last + a_.imageChannels));
  // A tenth more for the convolutions' own buffers.
  return std::max(bytes, 4 * peak) * 11 / 10;
}

}  // namespace lumagen::zimage
