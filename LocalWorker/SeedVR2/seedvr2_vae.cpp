/*
 * Encodes single images to latents and decodes them back, looking weights up by name prefix. The
 * constructor converts the weights once and picks one of two paths, bfloat16 kernels or plain
 * float32 operations, which the steps then follow through bfloat16_. encode and decode chain the
 * same steps: residual blocks, one attention in the middle, and a change of size between levels.
 * Between steps travels a Stream, a feature map with optional channel sums, which lets a
 * normalisation reuse what the preceding addition already computed. After construction the methods
 * only read the members.
 */
#include "LocalWorker/SeedVR2/seedvr2_vae.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen {

namespace {

// Rounds to the nearest bfloat16, ties to even, by adding just under half a unit plus the lowest
// kept bit and then clearing the low 16 bits. The tie 0x3F808000 has an even kept half, becomes
// 0x3F80FFFF and ends as 0x3F800000 (1.0); the tie 0x3F818000 has an odd one, so it becomes
// 0x3F820000 (1.015625). Infinity stays infinity.
float bfloat16Rounded(float value) {
  uint32_t u;
  std::memcpy(&u, &value, sizeof u);
  if (std::isnan(value)) {
    // A NaN takes no addition, since a carry could run into the sign bit. The quiet bit keeps it a
    // NaN when its payload sits in the low half: 0x7F800001 would otherwise be cut to infinity.
    u |= 0x00400000u;
  } else {
    u += 0x7FFFu + ((u >> 16) & 1u);
  }
  u &= 0xFFFF0000u;
  std::memcpy(&value, &u, sizeof value);
  return value;
}

// In place on a contiguous float32 tensor: round to bfloat16, and with silu, x * sigmoid(x) rounded
// to bfloat16 again (the activation stays a bfloat16 value held in float32).
void roundToBFloat16(at::Tensor& x, bool silu) {
  float* p = x.data_ptr<float>();
  at::parallel_for(0, x.numel(), 1 << 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      float v = bfloat16Rounded(p[i]);
      // The quotient form holds for large negative v: at -100 the exponential overflows to
      // infinity and the result is -0, not NaN.
      if (silu) v = bfloat16Rounded(v / (1.0f + std::exp(-v)));
      p[i] = v;
    }
  });
}

// These two reach only the bfloat16 kernels. The float32 path calls the SeedVR2Layers
// normalisations without them, so a change here must be matched there or the two precisions drift
// apart.
constexpr int64_t normGroups = 32;
constexpr double normEpsilon = 1e-6;

// The convolutions that meet the outside (the image and the latent) keep float32 weights.
bool keepsFloat32(const std::string& name) {
  for (const char* prefix : {"encoder.conv_in.", "encoder.conv_out.", "decoder.conv_in.", "decoder.conv_out."}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// A request for bfloat16 falls back to float32 without an error when the CPU has no fast bfloat16
// product; precision() tells which one was taken.
SeedVR2VAE::SeedVR2VAE(SeedVR2TensorMap weights, const SeedVR2Architecture& architecture, SeedVR2Precision precision)
    : weights_(std::move(weights)), architecture_(architecture),
      bfloat16_(precision == SeedVR2Precision::bfloat16 && haveFastBFloat16Gemm()) {
  c10::InferenceMode guard;
  // Convolution weights and biases once in the type they compute in (bfloat16 ones channels-last).
  for (auto& [name, t] : weights_) {
    // Four dimensions single out the convolutions. Normalisation and projection weights keep the
    // type they were loaded in.
    if (t.dim() != 4 || !name.ends_with(".weight")) continue;
    const bool low = bfloat16_ && !keepsFloat32(name);
    t = low ? t.to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast) : t.to(at::kFloat);
    // Drops the seven characters of ".weight", so "a.conv1.weight" finds "a.conv1.bias". The bias
    // follows its weight because conv2d wants both in the input's type. Only mapped values are
    // replaced, which leaves the running iteration valid.
    auto bias = weights_.find(name.substr(0, name.size() - 7) + ".bias");
    if (bias != weights_.end()) bias->second = bias->second.to(low ? at::kBFloat16 : at::kFloat);
  }
  const auto& channels = architecture_.vaeChannels;
  const auto levels = static_cast<int64_t>(channels.size());
  // Runs after the loop above, so the rows and biases taken here already have their compute type.
  // The decoder walks the channel list backwards: with four levels, upsamplers 0, 1 and 2 use
  // channels[3], channels[2] and channels[1].
  for (int64_t i = 0; i + 1 < levels; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i) + ".upsamplers.0";
    const int64_t c = channels[static_cast<size_t>(levels - 1 - i)];
    const auto& w = SeedVR2Layers::tensor(weights_, p + ".upscale_conv.weight");
    const auto& b = SeedVR2Layers::tensor(weights_, p + ".upscale_conv.bias");
    // Frames made per position: a weight with 4096 outputs for c = 512 gives g = 2, one with 2048
    // gives g = 1. Selecting index 0 on that axis leaves 4 * c outputs in both cases.
    const int64_t g = w.size(0) / (4 * c);
    // Output channel ((i * 2 + j) * g + frame) * C + c; the single frame keeps frame 0.
    auto rows = w.reshape({4, g, c, w.size(1), 1, 1}).select(1, 0).reshape({4 * c, w.size(1), 1, 1});
    upscaleRows_[p] = {bfloat16_ ? rows.contiguous(at::MemoryFormat::ChannelsLast) : rows.contiguous(),
                       b.reshape({4, g, c}).select(1, 0).reshape({4 * c}).contiguous()};
  }
  // In float32 precision attentionProjections_ stays empty; attention then applies the stored
  // projections directly through quantizedLinear.
  if (!bfloat16_) return;
  // The mid-block attentions' 4-bit projections dequantised once (exactly, in float32) and rounded to
  // bfloat16: queries, keys and values stacked into one weight.
  const auto dense = [&](const std::string& prefix) {
    // The presence of ".scales" marks a quantised projection; without it the weight is taken as a
    // plain matrix.
    if (!weights_.contains(prefix + ".scales")) return SeedVR2Layers::tensor(weights_, prefix + ".weight").to(at::kFloat);
    return dequantize(SeedVR2Layers::tensor(weights_, prefix + ".weight"), SeedVR2Layers::tensor(weights_, prefix + ".scales"),
                      SeedVR2Layers::tensor(weights_, prefix + ".biases"), 64, 4, at::kFloat);
  };
  const auto bias = [&](const std::string& prefix) { return SeedVR2Layers::tensor(weights_, prefix + ".bias").to(at::kFloat); };
  for (const char* side : {"encoder", "decoder"}) {
    const std::string p = std::string(side) + ".mid_block.attentions.0";
    // The stacking order query, key, value is relied on by attentionBFloat16, which cuts the
    // product back into column blocks 0, 1 and 2.
    attentionProjections_[p] = {
        at::cat({dense(p + ".to_q"), dense(p + ".to_k"), dense(p + ".to_v")}).to(at::kBFloat16).contiguous(),
        at::cat({bias(p + ".to_q"), bias(p + ".to_k"), bias(p + ".to_v")}).contiguous(),
        dense(p + ".to_out.0").to(at::kBFloat16).contiguous(), bias(p + ".to_out.0").contiguous()};
  }
}

at::Tensor SeedVR2VAE::frame(const at::Tensor& x, const char* what) {
  if (x.dim() == 4) return x;
  if (x.dim() == 5 && x.size(2) == 1) return x.select(2, 0);
  throw std::invalid_argument(std::string("SeedVR2 VAE: ") + what + " takes one frame");
}

// The defaults keep height and width for a 3 x 3 kernel. Shortcuts pass padding 0 for their 1 x 1
// kernel, and downsample passes stride 2 with padding 0 because it has padded already.
at::Tensor SeedVR2VAE::convolution(const at::Tensor& x, const std::string& prefix, int64_t stride, int64_t padding) const {
  c10::InferenceMode guard;
  const auto& w = SeedVR2Layers::tensor(weights_, prefix + ".weight");
  const auto& b = SeedVR2Layers::tensor(weights_, prefix + ".bias");
  // The last convolution to the image's three channels: oneDNN's float32 kernels are slow at so few
  // outputs.
  if (bfloat16_ && w.scalar_type() == at::kFloat && w.size(0) <= 16 && w.size(2) == 3 && w.size(3) == 3 && stride == 1 &&
      padding == 1) {
    return SeedVR2Kernels::narrowConvolution(x, w, b);
  }
  // The weight decides the type: a float32 map meeting a bfloat16 weight is rounded here, and the
  // result comes back in bfloat16.
  auto input = x.to(w.scalar_type());
  if (bfloat16_) input = input.contiguous(at::MemoryFormat::ChannelsLast);
  return at::conv2d(input, w, b, {stride, stride}, {padding, padding});
}

// The overloads on plain tensors wrap their input in a Stream with empty sums, which makes the
// normalisation compute its own statistics.
at::Tensor SeedVR2VAE::norm(const at::Tensor& x, const std::string& prefix, bool silu) const {
  return norm(Stream{x, {}}, prefix, silu);
}

// Sums passed along must describe exactly the map beside them. A step that changes the map has to
// hand on empty sums, or the normalisation uses statistics of other data.
at::Tensor SeedVR2VAE::norm(const Stream& x, const std::string& prefix, bool silu) const {
  c10::InferenceMode guard;
  const auto& weight = SeedVR2Layers::tensor(weights_, prefix + ".weight");
  const auto& bias = SeedVR2Layers::tensor(weights_, prefix + ".bias");
  if (bfloat16_) {
    return SeedVR2Kernels::groupNormToBFloat16(x.x, weight, bias, normGroups, normEpsilon, silu,
                                               x.sums.empty() ? nullptr : &x.sums);
  }
  // roundToBFloat16 walks the raw data pointer, so the tensor has to be dense first. Rounding here
  // lets the float32 path follow the values of the bfloat16 one while still holding float32.
  auto y = SeedVR2Layers::groupNormChannelsFirst(x.x, weight, bias).contiguous();
  roundToBFloat16(y, silu);
  return y;
}

at::Tensor SeedVR2VAE::resnet(const at::Tensor& x, const std::string& prefix) const {
  return resnet(Stream{x, {}}, prefix).x;
}

// Twice normalisation, SiLU and convolution, then the input added back. The second normalisation
// gets a plain convolution result and so has no sums to reuse, unlike the first.
SeedVR2VAE::Stream SeedVR2VAE::resnet(const Stream& x, const std::string& prefix) const {
  c10::InferenceMode guard;
  auto h = convolution(norm(x, prefix + ".norm1", true), prefix + ".conv1");
  h = convolution(norm(h, prefix + ".norm2", true), prefix + ".conv2");
  // Without a shortcut convolution the input itself is added, which requires conv2 to return the
  // input's channel count.
  const auto shortcut = weights_.contains(prefix + ".conv_shortcut.weight") ? convolution(x.x, prefix + ".conv_shortcut", 1, 0) : x.x;
  // The residual stream stays float32.
  if (bfloat16_) {
    Stream out;
    out.x = SeedVR2Kernels::sum(shortcut, h, &out.sums);
    return out;
  }
  // Added into h, a fresh convolution result. Adding into shortcut could overwrite the caller's
  // map, since it may be x.x itself.
  return {h.add_(shortcut), {}};
}

at::Tensor SeedVR2VAE::attention(const at::Tensor& x, const std::string& prefix) const {
  return attention(Stream{x, {}}, prefix).x;
}

// Self-attention with one head, where every position of the map is a token of C values. The result
// is added to the unnormalised input in float32.
SeedVR2VAE::Stream SeedVR2VAE::attention(const Stream& stream, const std::string& prefix) const {
  c10::InferenceMode guard;
  if (bfloat16_) return attentionBFloat16(stream, prefix);
  const auto& x = stream.x;
  const int64_t b = x.size(0), c = x.size(1), h = x.size(2), w = x.size(3);
  const auto tokens = x.reshape({b, c, h * w}).transpose(1, 2).to(at::kFloat);
  auto normed = SeedVR2Layers::groupNorm(tokens, SeedVR2Layers::tensor(weights_, prefix + ".group_norm.weight"),
                                         SeedVR2Layers::tensor(weights_, prefix + ".group_norm.bias"))
                    .to(at::kBFloat16);
  // unsqueeze(1) inserts a head axis of size 1, giving [B, 1, H * W, C].
  const auto q = SeedVR2Layers::quantizedLinear(normed, weights_, prefix + ".to_q").unsqueeze(1);
  const auto k = SeedVR2Layers::quantizedLinear(normed, weights_, prefix + ".to_k").unsqueeze(1);
  const auto v = SeedVR2Layers::quantizedLinear(normed, weights_, prefix + ".to_v").unsqueeze(1);
  // One over the square root of the head's width: 0.0625 for c = 256.
  const auto scale = static_cast<float>(std::pow(static_cast<double>(c), -0.5));
  const auto o = scaledDotProductAttention(q, k, v, scale, std::nullopt, 1024, ProductPrecision::float32).squeeze(1);
  const auto out = SeedVR2Layers::quantizedLinear(o, weights_, prefix + ".to_out.0");
  // Undoes the token layout: [B, H * W, C] back to [B, C, H * W], then to the map's height and
  // width.
  return {out.transpose(1, 2).reshape({b, c, h, w}).to(at::kFloat) + x, {}};
}

// The same attention with the three input projections done as one product. Needs the entry the
// constructor stored under this very prefix; at() throws for another one.
SeedVR2VAE::Stream SeedVR2VAE::attentionBFloat16(const Stream& stream, const std::string& prefix) const {
  c10::InferenceMode guard;
  const auto& x = stream.x;
  const int64_t b = x.size(0), c = x.size(1), h = x.size(2), w = x.size(3), n = h * w;
  const auto& projection = attentionProjections_.at(prefix);
  // Channels-last [B, C, H, W] is [B * H * W, C] rows.
  const auto rows = [&](const at::Tensor& t) { return t.permute({0, 2, 3, 1}).reshape({b * n, c}); };
  const auto normed = SeedVR2Kernels::groupNormToBFloat16(x, SeedVR2Layers::tensor(weights_, prefix + ".group_norm.weight"),
                                                          SeedVR2Layers::tensor(weights_, prefix + ".group_norm.bias"),
                                                          normGroups, normEpsilon, false,
                                                          stream.sums.empty() ? nullptr : &stream.sums);
  // One row per position and 3 * C columns. The product and its bias are summed in float32 and
  // rounded once afterwards.
  const auto qkv = SeedVR2Kernels::productBFloat16(rows(normed), projection.qkv).add_(projection.qkvBias).to(at::kBFloat16);
  const auto scale = static_cast<float>(std::pow(static_cast<double>(c), -0.5));
  // Image i, block j (0 query, 1 key, 2 value). With n = 4096 and c = 512, part(1, 2) is rows 4096
  // to 8191 and columns 1024 to 1535.
  const auto part = [&](int64_t i, int64_t j) { return qkv.narrow(0, i * n, n).narrow(1, j * c, c); };
  std::vector<at::Tensor> heads;
  // One image at a time, because the rows of the whole batch lie in one matrix and positions must
  // not attend to another image.
  for (int64_t i = 0; i < b; ++i) {
    // The matrix kernel is taken only for widths that are multiples of 32 on a CPU that offers it;
    // otherwise the general attention gives the same [n, c] rows.
    if (c % 32 == 0 && SeedVR2Kernels::haveMatrixAttention()) {
      heads.push_back(SeedVR2Kernels::matrixAttention(part(i, 0), part(i, 1), part(i, 2), scale));
    } else {
      const auto head = [&](int64_t j) { return part(i, j).contiguous().view({1, 1, n, c}); };
      heads.push_back(scaledDotProductAttention(head(0), head(1), head(2), scale, std::nullopt, 1024, ProductPrecision::bfloat16)
                          .reshape({n, c}));
    }
  }
  const auto o = (b == 1 ? heads[0] : at::cat(heads)).to(at::kBFloat16);
  const auto out = SeedVR2Kernels::productBFloat16(o, projection.out).add_(projection.outBias);
  Stream result;
  // The permuted view is already channels-last, so nothing is copied before the sum. The sums
  // collected here serve the first normalisation of the next residual block.
  result.x = SeedVR2Kernels::sum(out.view({b, h, w, c}).permute({0, 3, 1, 2}), x, &result.sums);
  return result;
}

at::Tensor SeedVR2VAE::downsample(const at::Tensor& x, const std::string& prefix) const {
  c10::InferenceMode guard;
  // A row and a column of zeros below and to the right, then a stride-2 convolution.
  if (bfloat16_) return convolution(SeedVR2Kernels::padBFloat16(x), prefix + ".conv", 2, 0);
  // Pads are given from the last dimension back: left 0, right 1, top 0, bottom 1. With a 3 x 3
  // kernel, 64 rows become 65 and then (65 - 3) / 2 + 1 = 32.
  return convolution(at::constant_pad_nd(x, {0, 1, 0, 1}), prefix + ".conv", 2, 0);
}

// Trades channels for size: a 1 x 1 convolution makes 4 * C channels, which are spread over 2 x 2
// blocks before a convolution at the new size.
at::Tensor SeedVR2VAE::upsample(const at::Tensor& x, const std::string& prefix) const {
  c10::InferenceMode guard;
  const auto& [w, bias] = upscaleRows_.at(prefix);
  const int64_t b = x.size(0), c = x.size(1), h = x.size(2), wd = x.size(3);
  // Channels-last: output channel (i * 2 + j) * C + c of a position goes to row offset i, column
  // offset j, channel c.
  if (bfloat16_) return convolution(SeedVR2Kernels::upsampleBFloat16(x, w, bias), prefix + ".conv");
  // The permutation puts each offset right behind its axis, (h, i) and (w, j), so that the reshape
  // interleaves them. Channel 2 * C + c has i = 1 and j = 0; its value at row 3, column 5 lands at
  // row 7, column 10 of channel c.
  const auto u = at::conv2d(x, w, bias)
                     .view({b, 2, 2, c, h, wd})
                     .permute({0, 3, 4, 1, 5, 2})
                     .reshape({b, c, 2 * h, 2 * wd});
  return convolution(u, prefix + ".conv");
}

at::Tensor SeedVR2VAE::encode(const at::Tensor& image) const {
  c10::InferenceMode guard;
  Stream h{convolution(frame(image, "encode").to(at::kFloat), "encoder.conv_in"), {}};
  const auto levels = architecture_.vaeChannels.size();
  for (size_t i = 0; i < levels; ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    h = resnet(h, p + ".resnets.0");
    h = resnet(h, p + ".resnets.1");
    // The last level is not reduced, so four levels halve the size three times. Empty sums go with
    // the new map, as the old ones belong to the larger one.
    if (i + 1 < levels) h = {downsample(h.x, p + ".downsamplers.0"), {}};
  }
  h = resnet(h, "encoder.mid_block.resnets.0");
  h = attention(h, "encoder.mid_block.attentions.0");
  h = resnet(h, "encoder.mid_block.resnets.1");
  const auto out = convolution(norm(h, "encoder.conv_norm_out", true), "encoder.conv_out");
  // Keeps the first latentChannels outputs and ignores the rest. Nothing is sampled, so the same
  // image gives the same latent. decode divides scalingFactor out again.
  return (out.narrow(1, 0, SeedVR2Architecture::latentChannels) * scalingFactor).contiguous().unsqueeze(2);
}

// Mirrors encode from the middle outwards, with three residual blocks per level instead of two and
// an upsampler after each level but the last.
at::Tensor SeedVR2VAE::decode(const at::Tensor& latent) const {
  c10::InferenceMode guard;
  Stream h{convolution(frame(latent, "decode").to(at::kFloat) / scalingFactor, "decoder.conv_in"), {}};
  h = resnet(h, "decoder.mid_block.resnets.0");
  h = attention(h, "decoder.mid_block.attentions.0");
  h = resnet(h, "decoder.mid_block.resnets.1");
  const auto levels = architecture_.vaeChannels.size();
  for (size_t i = 0; i < levels; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    for (const char* j : {".resnets.0", ".resnets.1", ".resnets.2"}) h = resnet(h, p + j);
    if (i + 1 < levels) h = {upsample(h.x, p + ".upsamplers.0"), {}};
  }
  return convolution(norm(h, "decoder.conv_norm_out", true), "decoder.conv_out").contiguous().unsqueeze(2);
}

}  // namespace lumagen
