#include "LocalWorker/SeedVR2/seedvr2_transformer.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"
#include "LocalWorker/SeedVR2/seedvr2_rotary.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/row_pool.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

namespace {

// The first video token of each window in window order, and the total after the last; longest gets
// the most tokens of one window.
std::vector<int64_t> windowStarts(const SeedVR2Windows& windows, int64_t& longest) {
  std::vector<int64_t> starts(windows.windows.size() + 1, 0);
  longest = 0;
  for (size_t i = 0; i < windows.windows.size(); ++i) {
    const int64_t n = windows.windows[i].tokenCount();
    starts[i + 1] = starts[i] + n;
    longest = std::max(longest, n);
  }
  return starts;
}

constexpr float timestepExponentStep = -0.071955785f;  // -ln(10000) / 128

// One slice of the modulation: [1, D] as [1, 1, D].
at::Tensor slot(const at::Tensor& modulation, int64_t k, int64_t g) {
  return modulation.select(2, k).select(2, g).unsqueeze(1);
}

}  // namespace

SeedVR2Transformer::SeedVR2Transformer(SeedVR2TensorMap weights, const SeedVR2Architecture& architecture,
                                       SeedVR2Precision precision)
    : weights_(std::move(weights)), architecture_(architecture), ones_(at::ones({architecture.width}, at::kFloat)),
      bfloat16_(precision == SeedVR2Precision::bfloat16 && haveFastBFloat16Gemm()),
      largeProducts_(bfloat16_ && blas::haveRowMajorBFloat16Gemm()) {
  c10::InferenceMode guard;
  if (!bfloat16_) return;
  // The 4-bit product takes bfloat16 panels only with bfloat16 scales and biases.
  for (auto& [name, t] : weights_) {
    if (name.ends_with(".scales") || name.ends_with(".biases")) t = t.to(at::kBFloat16);
  }
}

bool SeedVR2Transformer::large(const at::Tensor& x) const {
  return largeProducts_ && x.numel() / std::max<int64_t>(x.size(-1), 1) >= largeProductRows;
}

at::Tensor SeedVR2Transformer::dequantised(const std::string& prefix) const {
  return SeedVR2Kernels::dequantizeBFloat16(w(prefix + ".weight"), w(prefix + ".scales"), w(prefix + ".biases"));
}

at::Tensor SeedVR2Transformer::product(const at::Tensor& x, const std::string& prefix) const {
  c10::InferenceMode guard;
  const auto low = x.to(at::kBFloat16);
  if (!large(x)) return quantizedMatmul(low, w(prefix + ".weight"), w(prefix + ".scales"), w(prefix + ".biases"));
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  const auto weight = dequantised(prefix);
  shape.back() = weight.size(0);
  const auto rows = low.reshape({-1, x.size(-1)}).contiguous();
  const int64_t count = rows.size(0);
  auto out = at::empty({count, weight.size(0)}, at::kFloat);
  // Slices of rows, as in the feed-forward layer: a GEMM over all the video rows at once runs markedly
  // slower than the same rows in slices.
  for (int64_t start = 0; start < count; start += feedForwardSlice) {
    const int64_t n = std::min(feedForwardSlice, count - start);
    auto target = out.narrow(0, start, n);
    SeedVR2Kernels::productBFloat16(rows.narrow(0, start, n), weight, target);
  }
  return out.view(shape);
}

at::Tensor SeedVR2Transformer::project(const at::Tensor& x, const std::string& prefix) const {
  c10::InferenceMode guard;
  if (!bfloat16_) return SeedVR2Layers::quantizedLinear(x, weights_, prefix);
  auto y = product(x, prefix).to(at::kFloat);
  const auto bias = weights_.find(prefix + ".bias");
  if (bias != weights_.end()) y.add_(bias->second);
  return y;
}

std::string SeedVR2Transformer::variant(int64_t index, bool video) const {
  if (index >= architecture_.separateBlocks) return "all";
  return video ? "vid" : "txt";
}

at::Tensor SeedVR2Transformer::norm(const at::Tensor& x) const { return rmsNorm(x, ones_, epsilon); }

std::pair<at::Tensor, std::array<int64_t, 3>> SeedVR2Transformer::patchEmbed(const at::Tensor& video) const {
  c10::InferenceMode guard;
  const int64_t b = video.size(0), c = video.size(1), t = video.size(2), h = video.size(3), wd = video.size(4);
  auto x = video.reshape({b, c, t, 1, h / 2, 2, wd / 2, 2})
               .permute({0, 2, 4, 6, 3, 5, 7, 1})
               .reshape({b, t, h / 2, wd / 2, SeedVR2Architecture::patchFeatures * c});
  x = SeedVR2Layers::linear(x, weights_, "vid_in.proj");
  return {x.reshape({b, -1, architecture_.width}), {t, h / 2, wd / 2}};
}

at::Tensor SeedVR2Transformer::timestepEmbedding(const at::Tensor& timestep) const {
  c10::InferenceMode guard;
  const auto t = (timestep.dim() == 0 ? timestep.reshape({1}) : timestep).to(at::kFloat);
  const int64_t half = SeedVR2Architecture::timestepWidth / 2;
  const auto frequencies = (at::arange(half, at::kFloat) * timestepExponentStep).exp();
  const auto a = t.unsqueeze(-1) * frequencies;
  auto e = at::cat({a.sin(), a.cos()}, -1);
  e = at::silu(project(e, "emb_in.proj_in"));
  e = at::silu(project(e, "emb_in.proj_hid"));
  return project(e, "emb_in.proj_out");
}

at::Tensor SeedVR2Transformer::feedForward(const at::Tensor& x, const std::string& prefix, int64_t chunk) const {
  c10::InferenceMode guard;
  const auto run = [&](const at::Tensor& part) {
    if (large(part)) return largeFeedForward(part, prefix);
    if (bfloat16_) {
      // The two products stay bfloat16 (the precision they come in); the gated product is formed in
      // float32 and rounded once, as the next product's input.
      const auto low = part.to(at::kBFloat16);
      const auto product = [&](const std::string& name) {
        return quantizedMatmul(low, w(name + ".weight"), w(name + ".scales"), w(name + ".biases"));
      };
      return project(SeedVR2Kernels::gatedProduct(product(prefix + ".proj_in_gate"), product(prefix + ".proj_in")),
                     prefix + ".proj_out");
    }
    const auto gate = at::silu(project(part, prefix + ".proj_in_gate"));
    const auto in = project(part, prefix + ".proj_in");
    return project(gate * in, prefix + ".proj_out");
  };
  const int64_t tokens = x.size(1);
  if (chunk <= 0 || tokens <= chunk) return run(x);
  std::vector<at::Tensor> parts;
  for (int64_t start = 0; start < tokens; start += chunk) {
    parts.push_back(run(x.narrow(1, start, std::min(chunk, tokens - start))));
  }
  return at::cat(parts, 1);
}

at::Tensor SeedVR2Transformer::largeFeedForward(const at::Tensor& x, const std::string& prefix) const {
  c10::InferenceMode guard;
  // The gate's and the value's weights stacked, for one GEMM whose rows hold both halves.
  const auto gate = [&](const char* part) { return w(prefix + ".proj_in_gate" + part); };
  const auto value = [&](const char* part) { return w(prefix + ".proj_in" + part); };
  const int64_t hiddenWidth = gate(".weight").size(0);
  auto inWeight = at::empty({2 * hiddenWidth, gate(".weight").size(1) * 8}, at::kBFloat16);
  SeedVR2Kernels::dequantizeBFloat16(gate(".weight"), gate(".scales"), gate(".biases"), inWeight.narrow(0, 0, hiddenWidth));
  SeedVR2Kernels::dequantizeBFloat16(value(".weight"), value(".scales"), value(".biases"),
                                     inWeight.narrow(0, hiddenWidth, hiddenWidth));
  const auto outWeight = dequantised(prefix + ".proj_out");
  const auto rows = x.reshape({-1, x.size(-1)});
  const int64_t count = rows.size(0);
  auto out = at::empty({count, outWeight.size(0)}, at::kFloat);
  // Slices of rows bound the float32 hidden products.
  for (int64_t start = 0; start < count; start += feedForwardSlice) {
    const int64_t n = std::min(feedForwardSlice, count - start);
    const auto low = rows.narrow(0, start, n).to(at::kBFloat16).contiguous();
    const auto hidden = SeedVR2Kernels::gatedHalves(SeedVR2Kernels::productBFloat16(low, inWeight));
    auto target = out.narrow(0, start, n);
    SeedVR2Kernels::productBFloat16(hidden, outWeight, target);
  }
  const auto bias = weights_.find(prefix + ".proj_out.bias");
  if (bias != weights_.end()) out.add_(bias->second);
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  shape.back() = out.size(1);
  return out.view(shape);
}

bool SeedVR2Transformer::matrixAttention() const {
  return bfloat16_ && architecture_.headDimension % 32 == 0 && SeedVR2Kernels::haveMatrixAttention();
}

std::pair<at::Tensor, at::Tensor> SeedVR2Transformer::windowAttentionHeads(const at::Tensor& qV, const at::Tensor& kV,
                                                                           const at::Tensor& vV, const at::Tensor& qX,
                                                                           const at::Tensor& kX, const at::Tensor& vX,
                                                                           const SeedVR2Windows& windows, float scale,
                                                                           bool rasterVideo) {
  c10::InferenceMode guard;
  const auto readable = [](const at::Tensor& t) {
    if (t.dim() != 3) throw std::invalid_argument("SeedVR2 transformer: attention inputs are [heads, tokens, D]");
    return t.to(at::kBFloat16).contiguous();
  };
  const auto qv = readable(qV), qx = readable(qX), kv = readable(kV), kx = readable(kX);
  const int64_t heads = qv.size(0), tokens = qv.size(1), d = qv.size(2), width = heads * d, textLength = qx.size(1);
  if (!SeedVR2Kernels::haveMatrixAttention() || d % 32 != 0) {
    throw std::invalid_argument("SeedVR2 transformer: the matrix-unit attention needs AMX-BF16 and heads of a multiple of 32 channels");
  }
  // float32 values [tokens, heads, D], read in place (rows of a head one token stride apart).
  const bool floatValues = vV.scalar_type() == at::kFloat;
  const auto tokenRows = [&](const at::Tensor& t, int64_t n) {
    if (t.scalar_type() != at::kFloat || t.dim() != 3 || t.size(0) != n || t.size(1) != heads || t.size(2) != d) {
      throw std::invalid_argument("SeedVR2 transformer: float32 attention values are [tokens, heads, D]");
    }
    return t.stride(2) == 1 ? t : t.contiguous();
  };
  const auto vv = floatValues ? tokenRows(vV, tokens) : readable(vV);
  const auto vx = floatValues ? tokenRows(vX, textLength) : readable(vX);
  const auto count = static_cast<int64_t>(windows.windows.size());
  int64_t longest = 0;
  const std::vector<int64_t> starts = windowStarts(windows, longest);
  if (starts.back() != tokens) throw std::invalid_argument("SeedVR2 transformer: the windows do not cover the video tokens");
  if (rasterVideo && static_cast<int64_t>(windows.forward.size()) != tokens) {
    throw std::invalid_argument("SeedVR2 transformer: the windows' order does not cover the video tokens");
  }
  auto videoOut = at::empty({tokens, width}, rasterVideo ? at::kBFloat16 : at::kFloat);
  auto textOut = at::empty({count, textLength, width}, at::kFloat);
  const auto bits = [](const at::Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr<at::BFloat16>()); };
  auto* lowVideo = rasterVideo ? reinterpret_cast<uint16_t*>(videoOut.data_ptr<at::BFloat16>()) : nullptr;
  // One (window, head) pair per item, on one thread: a window's rows of a head are contiguous.
  RowPool::forRows(count * heads, 1, [&](int64_t begin, int64_t end) {
    SeedVR2Kernels::MatrixAttention attention(longest + textLength, d);
    for (int64_t item = begin; item < end; ++item) {
      const int64_t window = item / heads, head = item % heads;
      const int64_t start = starts[static_cast<size_t>(window)];
      const int64_t n = starts[static_cast<size_t>(window + 1)] - start;
      const auto rows = [&](const at::Tensor& video, const at::Tensor& text) {
        return SeedVR2Kernels::InputRows{bits(video) + (head * tokens + start) * d, d, bits(text) + head * textLength * d, d, n};
      };
      const SeedVR2Kernels::OutputRows out{rasterVideo ? nullptr : videoOut.data_ptr<float>() + start * width + head * d, width,
                                           textOut.data_ptr<float>() + window * textLength * width + head * d, width, n};
      const SeedVR2Kernels::MatrixAttention::LowVideoRows raster{lowVideo + head * d, width, windows.forward.data() + start};
      const auto* low = rasterVideo ? &raster : nullptr;
      if (floatValues) {
        const SeedVR2Kernels::FloatRows values{vv.data_ptr<float>() + start * vv.stride(0) + head * vv.stride(1), vv.stride(0),
                                               vx.data_ptr<float>() + head * vx.stride(1), vx.stride(0), n};
        attention.run(n + textLength, scale, rows(qv, qx), rows(kv, kx), values, out, low);
      } else {
        attention.run(n + textLength, scale, rows(qv, qx), rows(kv, kx), rows(vv, vx), out, low);
      }
    }
  });
  return {videoOut, textOut.mean(0)};
}

std::pair<at::Tensor, at::Tensor> SeedVR2Transformer::windowAttention(const at::Tensor& qV, const at::Tensor& kV,
                                                                      const at::Tensor& vV, const at::Tensor& qX,
                                                                      const at::Tensor& kX, const at::Tensor& vX,
                                                                      const SeedVR2Windows& windows, float scale) {
  c10::InferenceMode guard;
  // float32 [tokens, heads, D] with contiguous heads, read in place.
  const auto readable = [](const at::Tensor& t) {
    const auto f = t.to(at::kFloat);
    return f.stride(2) == 1 ? f : f.contiguous();
  };
  const auto qv = readable(qV), qx = readable(qX), kv = readable(kV), kx = readable(kX), vv = readable(vV), vx = readable(vX);
  const int64_t heads = qv.size(1), d = qv.size(2), width = heads * d, textLength = qx.size(0);
  const auto count = static_cast<int64_t>(windows.windows.size());
  int64_t longest = 0;
  const std::vector<int64_t> starts = windowStarts(windows, longest);
  auto videoOut = at::empty({qv.size(0), width}, at::kFloat);
  auto textOut = at::empty({count, textLength, width}, at::kFloat);
  std::atomic<bool> failed{false};
  // One (window, head) pair per item, each on one thread with single-threaded GEMMs: the windows are
  // small, and a multi-threaded GEMM per pair spends more on starting and joining threads than on work.
  RowPool::forRows(count * heads, 1, [&](int64_t begin, int64_t end) {
    c10::InferenceMode inner;
    const int64_t most = longest + textLength;
    auto scratch = at::empty({3 * most * d + 2 * most * most}, at::kFloat);
    float* q = scratch.data_ptr<float>();
    float* k = q + most * d;
    float* v = k + most * d;
    float* scores = v + most * d;
    for (int64_t item = begin; item < end; ++item) {
      const int64_t window = item / heads, head = item % heads;
      const int64_t start = starts[static_cast<size_t>(window)];
      const int64_t n = starts[static_cast<size_t>(window + 1)] - start;
      const int64_t rows = n + textLength;
      // The window's video rows, then every text row, of this head.
      const auto gather = [&](const at::Tensor& video, const at::Tensor& text, float* target) {
        const float* a = video.data_ptr<float>() + start * video.stride(0) + head * video.stride(1);
        for (int64_t r = 0; r < n; ++r) {
          std::memcpy(target + r * d, a + r * video.stride(0), static_cast<size_t>(d) * sizeof(float));
        }
        const float* b = text.data_ptr<float>() + head * text.stride(1);
        for (int64_t r = 0; r < textLength; ++r) {
          std::memcpy(target + (n + r) * d, b + r * text.stride(0), static_cast<size_t>(d) * sizeof(float));
        }
      };
      gather(qv, qx, q);
      gather(kv, kx, k);
      gather(vv, vx, v);
      if (!blas::sgemmRowMajor('N', 'T', rows, rows, d, scale, q, d, k, d, 0.0f, scores, rows)) failed = true;
      const auto s = at::from_blob(scores, {rows, rows}, at::kFloat);
      auto weights = at::from_blob(scores + most * most, {rows, rows}, at::kFloat);
      at::_softmax_out(weights, s, -1, false);
      float* video = videoOut.data_ptr<float>() + start * width + head * d;
      float* text = textOut.data_ptr<float>() + window * textLength * width + head * d;
      if (!blas::sgemmRowMajor('N', 'N', n, d, rows, 1.0f, weights.data_ptr<float>(), rows, v, d, 0.0f, video, width) ||
          !blas::sgemmRowMajor('N', 'N', textLength, d, rows, 1.0f, weights.data_ptr<float>() + n * rows, rows, v, d,
                               0.0f, text, width)) {
        failed = true;
      }
    }
  });
  if (failed) throw std::runtime_error("SeedVR2 transformer: oneDNN refused an attention GEMM");
  return {videoOut, textOut.mean(0)};
}

std::pair<at::Tensor, at::Tensor> SeedVR2Transformer::attention(int64_t index, const at::Tensor& video,
                                                                const at::Tensor& text,
                                                                const SeedVR2Windows& windows, bool videoBias,
                                                                bool windowOrder) const {
  c10::InferenceMode guard;
  const std::string p = "blocks." + std::to_string(index) + ".attn";
  const std::string v = variant(index, true);
  const std::string x = variant(index, false);
  const int64_t heads = architecture_.heads;
  const int64_t dim = architecture_.headDimension;
  const int64_t width = heads * dim;
  const int64_t textLength = text.size(1);

  auto videoTokens = video.reshape({-1, video.size(-1)});
  if (!windowOrder) {
    const auto order = at::from_blob(const_cast<int32_t*>(windows.forward.data()),
                                     {static_cast<int64_t>(windows.forward.size())}, at::kInt)
                           .to(at::kLong);
    videoTokens = videoTokens.index_select(0, order);
  }
  // The query-key-value products have no bias; in bfloat16 precision they stay bfloat16 until the
  // normalisation and rotation read them.
  const auto qkv = [&](const at::Tensor& tokens, const std::string& name) {
    if (!bfloat16_) return project(tokens, name).view({-1, 3, heads, dim});
    return product(tokens, name).view({-1, 3, heads, dim});
  };
  const auto qkvV = qkv(videoTokens, p + ".proj_qkv." + v);
  const auto qkvX = qkv(text.reshape({-1, text.size(-1)}), p + ".proj_qkv." + x);
  const auto [videoAngles, textAngles] = SeedVR2Rotary::rotaryAngles(w(p + ".rope.rope.freqs"), windows.windows, textLength);
  const auto attentionScale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim)));
  at::Tensor videoResult, textResult;
  if (matrixAttention()) {
    // Queries and keys bfloat16 [heads, tokens, D] straight from the normalisation; the values read
    // from the float32 products in place.
    const auto values = [](const at::Tensor& t) { return t.to(at::kFloat); };
    std::tie(videoResult, textResult) = windowAttentionHeads(
        SeedVR2Rotary::normaliseAndRotate(qkvV.select(1, 0), w(p + ".norm_q." + v + ".weight"), videoAngles, epsilon, true),
        SeedVR2Rotary::normaliseAndRotate(qkvV.select(1, 1), w(p + ".norm_k." + v + ".weight"), videoAngles, epsilon, true),
        values(qkvV.select(1, 2)),
        SeedVR2Rotary::normaliseAndRotate(qkvX.select(1, 0), w(p + ".norm_q." + x + ".weight"), textAngles, epsilon, true),
        SeedVR2Rotary::normaliseAndRotate(qkvX.select(1, 1), w(p + ".norm_k." + x + ".weight"), textAngles, epsilon, true),
        values(qkvX.select(1, 2)), windows, attentionScale, true);
  } else {
    const auto qV = SeedVR2Rotary::normaliseAndRotate(qkvV.select(1, 0), w(p + ".norm_q." + v + ".weight"), videoAngles, epsilon);
    const auto kV = SeedVR2Rotary::normaliseAndRotate(qkvV.select(1, 1), w(p + ".norm_k." + v + ".weight"), videoAngles, epsilon);
    const auto vV = qkvV.select(1, 2).to(at::kFloat);
    const auto qX = SeedVR2Rotary::normaliseAndRotate(qkvX.select(1, 0), w(p + ".norm_q." + x + ".weight"), textAngles, epsilon);
    const auto kX = SeedVR2Rotary::normaliseAndRotate(qkvX.select(1, 1), w(p + ".norm_k." + x + ".weight"), textAngles, epsilon);
    const auto vX = qkvX.select(1, 2).to(at::kFloat);

    if (blas::haveRowMajorSgemm()) {
      std::tie(videoResult, textResult) = windowAttention(qV, kV, vV, qX, kX, vX, windows, attentionScale);
    } else {
      std::vector<at::Tensor> videoOut;
      std::vector<at::Tensor> textOut;
      videoOut.reserve(windows.windows.size());
      textOut.reserve(windows.windows.size());
      int64_t start = 0;
      for (const auto& window : windows.windows) {
        const int64_t n = window.tokenCount();
        const auto sequence = [&](const at::Tensor& videoPart, const at::Tensor& textPart) {
          return at::cat({videoPart.narrow(0, start, n), textPart}, 0).unsqueeze(0).transpose(1, 2);
        };
        const auto o = scaledDotProductAttention(sequence(qV, qX), sequence(kV, kX), sequence(vV, vX),
                                                 attentionScale)
                           .transpose(1, 2)
                           .squeeze(0)
                           .reshape({-1, width});
        videoOut.push_back(o.narrow(0, 0, n));
        textOut.push_back(o.narrow(0, n, textLength));
        start += n;
      }
      videoResult = at::cat(videoOut, 0);
      textResult = at::stack(textOut, 0).mean(0);
    }
  }
  if (matrixAttention()) {
    // Already bfloat16 in raster order.
  } else if (bfloat16_) {
    // The output projection rounds its input to bfloat16: rounded while put back in raster order.
    videoResult = SeedVR2Kernels::gatherBFloat16(videoResult, windows.reverse);
  } else {
    const auto back = at::from_blob(const_cast<int32_t*>(windows.reverse.data()),
                                    {static_cast<int64_t>(windows.reverse.size())}, at::kInt)
                          .to(at::kLong);
    videoResult = videoResult.index_select(0, back);
  }
  const std::string out = p + ".proj_out." + v;
  auto va = (videoBias || !bfloat16_ ? project(videoResult, out) : product(videoResult, out).to(at::kFloat))
                .reshape({video.size(0), video.size(1), -1});
  auto xa = project(textResult, p + ".proj_out." + x).reshape({text.size(0), text.size(1), -1});
  return {va, xa};
}

std::pair<at::Tensor, at::Tensor> SeedVR2Transformer::block(int64_t index, const at::Tensor& video,
                                                            const at::Tensor& text, const at::Tensor& modulation,
                                                            const SeedVR2Windows& windows) const {
  c10::InferenceMode guard;
  const std::string b = "blocks." + std::to_string(index);
  const std::string av = b + ".ada." + variant(index, true);
  const std::string ax = b + ".ada." + variant(index, false);
  const bool last = index == architecture_.blocks - 1;
  const auto shift = [&](const std::string& a, int64_t k) {
    return slot(modulation, k, 0) + w(a + (k == 0 ? ".attn_shift" : ".mlp_shift"));
  };
  const auto scale = [&](const std::string& a, int64_t k) {
    return slot(modulation, k, 1) + w(a + (k == 0 ? ".attn_scale" : ".mlp_scale"));
  };
  const auto gate = [&](const std::string& a, int64_t k) {
    return slot(modulation, k, 2) + w(a + (k == 0 ? ".attn_gate" : ".mlp_gate"));
  };

  // The video stream's many rows: normalisation and modulation in one pass into the bfloat16 the
  // products read, and each residual in one pass.
  const bool fused = large(video);
  // The attention's input comes in window order, the feed-forward layer's in raster order.
  const auto modulated = [&](const at::Tensor& x, int64_t k) {
    if (fused) {
      return SeedVR2Kernels::modulatedNormToBFloat16(x, scale(av, k), shift(av, k), epsilon, k == 0 ? &windows.forward : nullptr);
    }
    return norm(x) * scale(av, k) + shift(av, k);
  };
  const auto residual = [&](const at::Tensor& x, const at::Tensor& y, int64_t k, const at::Tensor& bias = {}) {
    if (fused) return SeedVR2Kernels::gatedResidual(x, y, gate(av, k), bias);
    return x + y * gate(av, k);
  };
  const auto vm = modulated(video, 0);
  auto xm = norm(text);
  if (!last) xm = xm * scale(ax, 0) + shift(ax, 0);
  // With the fused residual, the attention output projection's bias is added there.
  const auto [va, xa] = attention(index, vm, xm, windows, !fused, fused);

  // The feed-forward layer's input normalised from the residual's rows as they are written.
  at::Tensor v1, m1;
  if (fused) {
    std::tie(v1, m1) = SeedVR2Kernels::gatedResidualNormToBFloat16(
        video, va, gate(av, 0), w(b + ".attn.proj_out." + variant(index, true) + ".bias"), scale(av, 1), shift(av, 1), epsilon);
  } else {
    v1 = residual(video, va, 0);
    m1 = modulated(v1, 1);
  }
  const auto x1 = last ? text : text + xa * gate(ax, 0);
  const auto vf = feedForward(m1, b + ".mlp." + variant(index, true), feedForwardChunk);
  auto v2 = residual(v1, vf, 1);
  if (last) return {v2, x1};
  const auto xf = feedForward(norm(x1) * scale(ax, 1) + shift(ax, 1), b + ".mlp." + variant(index, false));
  return {v2, x1 + xf * gate(ax, 1)};
}

at::Tensor SeedVR2Transformer::unpatchify(const at::Tensor& tokens, const std::array<int64_t, 3>& grid) {
  c10::InferenceMode guard;
  const int64_t b = tokens.size(0);
  const int64_t c = tokens.size(2) / SeedVR2Architecture::patchFeatures;
  return tokens.reshape({b, grid[0], grid[1], grid[2], 1, 2, 2, c})
      .permute({0, 7, 1, 4, 2, 5, 3, 6})
      .reshape({b, c, grid[0], 2 * grid[1], 2 * grid[2]});
}

at::Tensor SeedVR2Transformer::forward(const at::Tensor& video, const at::Tensor& text, const at::Tensor& timestep,
                                       const std::function<void()>& checkCancel) const {
  c10::InferenceMode guard;
  auto x = project(text, "txt_in");
  auto [v, grid] = patchEmbed(video);
  const auto modulation = timestepEmbedding(timestep).reshape({-1, architecture_.width, 2, 3});
  const SeedVR2Windows regular(grid[0], grid[1], grid[2], false);
  const SeedVR2Windows shifted(grid[0], grid[1], grid[2], true);
  for (int64_t b = 0; b < architecture_.blocks; ++b) {
    reach(checkCancel);
    std::tie(v, x) = block(b, v, x, modulation, b % 2 == 0 ? regular : shifted);
  }
  v = rmsNorm(v, w("vid_out_norm.weight"), epsilon);
  v = v * (slot(modulation, 0, 1) + w("vid_out_ada.out_scale")) + (slot(modulation, 0, 0) + w("vid_out_ada.out_shift"));
  v = project(v, "vid_out.proj");
  return unpatchify(v, grid).to(at::kFloat);
}

}  // namespace lumagen
