#include "LocalWorker/klein/klein_vae.h"

#include <algorithm>
#include <cmath>

#include "LocalWorker/klein/klein_types.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const char* message) { throw KleinTransformerError::invalidInput(message); }

}  // namespace

float KleinVAE::attentionScale(int64_t channels) { return 1.0f / std::sqrt(static_cast<float>(channels)); }

KleinVAE::Resnet KleinVAE::resnet(const TensorStore& store, const std::string& name) const {
  Resnet r;
  r.norm1 = GroupNorm::fromStore(store, name + ".norm1", groups, groupNormEpsilon);
  r.norm2 = GroupNorm::fromStore(store, name + ".norm2", groups, groupNormEpsilon);
  r.conv1 = Conv2d::channelsLast(store, name + ".conv1", 1);
  r.conv2 = Conv2d::channelsLast(store, name + ".conv2", 1);
  if (store.contains(name + ".conv_shortcut.weight")) r.shortcut = Conv2d::channelsLast(store, name + ".conv_shortcut", 0);
  return r;
}

KleinVAE::Mid KleinVAE::mid(const TensorStore& store, const std::string& prefix) const {
  const std::string a = prefix + ".attentions.0";
  return {resnet(store, prefix + ".resnets.0"), resnet(store, prefix + ".resnets.1"),
          SpatialSelfAttention{GroupNorm::fromStore(store, a + ".group_norm", groups, groupNormEpsilon),
                               Linear::quantized(store, a + ".to_q"), Linear::quantized(store, a + ".to_k"),
                               Linear::quantized(store, a + ".to_v"), Linear::quantized(store, a + ".to_out"),
                               attentionScale(channels_.mid())}};
}

KleinVAE::KleinVAE(const KleinVAEWeights& weights, const KleinVAEChannels& channels) : channels_(channels) {
  c10::InferenceMode guard;
  const TensorStore store(weights.tensors);
  mean_ = store.at("bn.running_mean");
  variance_ = store.at("bn.running_var");
  postQuant_ = Conv2d::channelsLast(store, "post_quant_conv", 0);
  decoderIn_ = Conv2d::channelsLast(store, "decoder.conv_in", 1);
  decoderMid_ = mid(store, "decoder.mid_block");
  for (int64_t i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    Stage stage;
    for (int64_t j = 0; j < 3; ++j) stage.resnets.push_back(resnet(store, p + ".resnets." + std::to_string(j)));
    if (i < 3) stage.resample = Conv2d::channelsLast(store, p + ".upsamplers.0.conv", 1);
    ups_.push_back(std::move(stage));
  }
  decoderNormOut_ = GroupNorm::fromStore(store, "decoder.conv_norm_out", groups, groupNormEpsilon);
  decoderOut_ = Conv2d::channelsLast(store, "decoder.conv_out", 1);

  encoderIn_ = Conv2d::channelsLast(store, "encoder.conv_in", 1);
  for (int64_t i = 0; i < 4; ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    Stage stage;
    for (int64_t j = 0; j < 2; ++j) stage.resnets.push_back(resnet(store, p + ".resnets." + std::to_string(j)));
    // Stride 2 without padding of its own: the input is padded at the bottom and right before it.
    if (i < 3) stage.resample = Conv2d::channelsLast(store, p + ".downsamplers.0.conv", 0);
    downs_.push_back(std::move(stage));
  }
  encoderMid_ = mid(store, "encoder.mid_block");
  encoderNormOut_ = GroupNorm::fromStore(store, "encoder.conv_norm_out", groups, groupNormEpsilon);
  encoderOut_ = Conv2d::channelsLast(store, "encoder.conv_out", 1);
  quant_ = Conv2d::channelsLast(store, "quant_conv", 0);
}

at::Tensor KleinVAE::run(const Resnet& r, const at::Tensor& x) const {
  auto h = r.norm1(x);
  h = r.conv1(siluInPlace(h));
  h = r.norm2(h);
  h = r.conv2(siluInPlace(h));
  return r.shortcut ? h.add_((*r.shortcut)(x)) : h.add_(x);
}

at::Tensor KleinVAE::run(const Mid& m, const at::Tensor& x, const Checkpoint& checkpoint) const {
  auto h = run(m.first, x);
  reach(checkpoint);
  h = m.attention(h);
  reach(checkpoint);
  return run(m.second, h);
}

at::Tensor KleinVAE::denormalize(const at::Tensor& latents, const at::Tensor& mean, const at::Tensor& variance) {
  const bool ok = latents.dim() == 4 && latents.size(1) == 128 && latents.numel() > 0 &&
                  latents.scalar_type() == at::kBFloat16 && mean.dim() == 1 && mean.size(0) == 128 &&
                  mean.scalar_type() == at::kBFloat16 && variance.dim() == 1 && variance.size(0) == 128 &&
                  variance.scalar_type() == at::kBFloat16;
  if (!ok) fail("VAE requires BF16 [B,128,H,W] and BF16 BN statistics [128]");
  c10::InferenceMode guard;
  const auto root = (variance.reshape({1, 128, 1, 1}) + batchNormEpsilon).sqrt();  // in bfloat16
  return latents * root + mean.reshape({1, 128, 1, 1});
}

at::Tensor KleinVAE::unpatchify(const at::Tensor& x) {
  if (x.dim() != 4 || x.size(1) % 4 != 0 || x.numel() == 0) {
    fail("unpatchify requires nonempty NCHW with channels divisible by four");
  }
  const int64_t b = x.size(0), c = x.size(1), h = x.size(2), w = x.size(3);
  return x.reshape({b, c / 4, 2, 2, h, w}).permute({0, 1, 4, 2, 5, 3}).reshape({b, c / 4, 2 * h, 2 * w});
}

at::Tensor KleinVAE::decoderTail(at::Tensor z, const Trace& trace, const Checkpoint& checkpoint) const {
  const auto report = [&](const std::string& key, const at::Tensor& value) {
    if (trace) trace(key, value);
  };
  // Scaling factor 1 and shift 0: nothing to undo beyond the statistics.
  auto x = postQuant_(z.to(at::kFloat).contiguous());
  report("post_quant", x);
  x = decoderIn_(x);
  report("conv_in", x);
  reach(checkpoint);
  x = run(decoderMid_, x, checkpoint);
  report("mid", x);
  for (size_t i = 0; i < ups_.size(); ++i) {
    for (const auto& r : ups_[i].resnets) {
      reach(checkpoint);
      x = run(r, x);
    }
    if (ups_[i].resample) {
      reach(checkpoint);
      x = (*ups_[i].resample)(upsampleNearest2x(x));
    }
    report("up." + std::to_string(i), x);
  }
  reach(checkpoint);
  x = decoderNormOut_(x);
  const auto decoded = decoderOut_(siluInPlace(x)).to(at::kBFloat16);
  report("decoded", decoded);
  return decoded;
}

at::Tensor KleinVAE::decode(const at::Tensor& packed, const Trace& trace, const Checkpoint& checkpoint) const {
  c10::InferenceMode guard;
  const auto normal = denormalize(packed, mean_, variance_);
  if (trace) trace("bn", normal);
  const auto z = unpatchify(normal);
  if (trace) trace("unpacked", z);
  return decoderTail(z, trace, checkpoint);
}

at::Tensor KleinVAE::decodeImageToImage(const at::Tensor& packed, const Trace& trace, const Checkpoint& checkpoint) const {
  if (packed.dim() != 4 || packed.size(0) != 1 || packed.size(1) != 128 || packed.scalar_type() != at::kFloat) {
    fail("img2img decoder requires float32 packed latents");
  }
  c10::InferenceMode guard;
  const auto root = (variance_.reshape({1, 128, 1, 1}) + batchNormEpsilon).sqrt();  // in bfloat16
  const auto normal = packed * root.to(at::kFloat) + mean_.reshape({1, 128, 1, 1}).to(at::kFloat);
  const auto z = unpatchify(normal);
  if (trace) trace("unpacked", z);
  return decoderTail(z, trace, checkpoint);
}

at::Tensor KleinVAE::encode(const at::Tensor& image, const Trace& trace, const Checkpoint& checkpoint) const {
  const char* refusal = "encoder requires finite float32 [1,3,H,W], H/W multiples of 16";
  if (image.dim() != 4 || image.size(0) != 1 || image.size(1) != 3 || image.size(2) < 16 || image.size(3) < 16 ||
      image.size(2) % 16 != 0 || image.size(3) % 16 != 0 || image.scalar_type() != at::kFloat) {
    fail(refusal);
  }
  c10::InferenceMode guard;
  if (!at::isfinite(image).all().item<bool>()) fail(refusal);
  const auto report = [&](const std::string& key, const at::Tensor& value) {
    if (trace) trace(key, value);
  };
  auto x = encoderIn_(image.contiguous());
  report("encoder.conv_in", x);
  for (size_t i = 0; i < downs_.size(); ++i) {
    for (const auto& r : downs_[i].resnets) {
      reach(checkpoint);
      x = run(r, x);
    }
    if (downs_[i].resample) {
      reach(checkpoint);
      // One zero row at the bottom and one zero column at the right, then a 3 x 3 convolution of stride 2.
      const Conv2d& conv = *downs_[i].resample;
      x = at::conv2d(at::constant_pad_nd(x, {0, 1, 0, 1}), conv.weight, conv.bias, {2, 2});
    }
    report("encoder.down." + std::to_string(i), x);
  }
  reach(checkpoint);
  x = run(encoderMid_, x, checkpoint);
  report("encoder.mid", x);
  x = encoderNormOut_(x);
  x = encoderOut_(siluInPlace(x));
  report("encoder.conv_out", x);
  x = quant_(x);
  report("encoder.quant", x);
  // The mean half of the distribution; shift 0 and scaling factor 1.
  const auto encoded = x.narrow(1, 0, 32).to(at::kBFloat16).contiguous();
  report("encoded", encoded);
  return encoded;
}

int64_t KleinVAE::decodePeakBytes(const KleinVAEChannels& c, int64_t h, int64_t w) {
  // Float32 values held at once: a resnet keeps its input, two normalised or convolved maps and the
  // convolution's own output; an upsampler the map, its doubled copy and the result.
  int64_t positions = 4 * h * w;  // the unpacked latent grid
  int64_t peak = positions * (32 + 2 * c.mid());
  int64_t previous = c.mid();
  for (size_t i = 0; i < c.up.size(); ++i) {
    const int64_t out = c.up[i];
    peak = std::max(peak, positions * (previous + 3 * std::max(previous, out)));
    if (i + 1 < c.up.size()) {
      peak = std::max(peak, positions * out * 9);
      positions *= 4;
    }
    previous = out;
  }
  peak = std::max(peak, positions * (3 * previous + 3));
  // The attention at the bottleneck, chunked; a tenth more for the convolutions' own buffers.
  const int64_t attention = SpatialSelfAttention::scratchBytes(4 * h * w, c.mid()) + 16 * h * w * c.mid() * 4;
  return std::max(4 * peak, attention) * 11 / 10;
}

int64_t KleinVAE::encodePeakBytes(const KleinVAEChannels& c, int64_t height, int64_t width) {
  int64_t positions = height * width;
  int64_t peak = positions * (3 + 2 * c.down[0]);
  int64_t previous = c.down[0];
  for (size_t i = 0; i < c.down.size(); ++i) {
    const int64_t out = c.down[i];
    peak = std::max(peak, positions * (previous + 3 * std::max(previous, out)));
    if (i + 1 < c.down.size()) {
      peak = std::max(peak, positions * out * 3);
      positions /= 4;
    }
    previous = out;
  }
  const int64_t attention = SpatialSelfAttention::scratchBytes(positions, c.mid()) + 4 * positions * c.mid() * 4;
  return std::max(4 * peak, attention) * 11 / 10;
}

int64_t KleinVAE::convolutionBytes(const KleinVAEChannels& c) {
  int64_t elements = 0;
  for (const auto& [name, spec] : KleinVAELayout::tensors(c)) {
    if (spec.shape.size() != 4) continue;
    int64_t n = 1;
    for (int64_t d : spec.shape) n *= d;
    elements += n;
  }
  return 4 * elements;
}

}  // namespace lumagen
