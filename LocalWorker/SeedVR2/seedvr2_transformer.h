#pragma once
// The SeedVR2 diffusion transformer: one call maps the noise and condition latents and the text
// embedding at one timestep to a prediction the size of the noise. Blocks update a video and a text
// token stream with timestep modulation, windowed attention (each window of video tokens together with
// every text token) and a gated feed-forward layer; windows alternate between a regular and a shifted
// partition from block to block.

#include <ATen/ATen.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "LocalWorker/SeedVR2/seedvr2_layers.h"
#include "LocalWorker/SeedVR2/seedvr2_layout.h"
#include "LocalWorker/SeedVR2/seedvr2_windows.h"

namespace lumagen {

class SeedVR2Transformer {
public:
  // Video tokens sent through the feed-forward layer at once.
  static constexpr int64_t feedForwardChunk = 16384;
  static constexpr float epsilon = 1e-5f;
  // Inputs with at least this many rows multiply whole dequantised bfloat16 weights in oneDNN GEMMs
  // (float32 results) over slices of feedForwardSlice rows.
  static constexpr int64_t largeProductRows = 1024;
  static constexpr int64_t feedForwardSlice = 4096;

  // The weights as the loader returns them (4-bit linears, everything else as stored). In bfloat16
  // precision the 4-bit projections multiply bfloat16 inputs with weights dequantised to bfloat16
  // (float32 sums), and their scales and biases are held as bfloat16; everything between the
  // projections stays float32.
  SeedVR2Transformer(SeedVR2TensorMap weights, const SeedVR2Architecture& architecture,
                     SeedVR2Precision precision = SeedVR2Precision::float32);

  // The precision the projections run in: bfloat16 only where asked and the CPU multiplies bfloat16 fast.
  SeedVR2Precision precision() const { return bfloat16_ ? SeedVR2Precision::bfloat16 : SeedVR2Precision::float32; }

  // video [1, 33, T, H, W] (H and W even), text [1, L, 5120], timestep a float32 scalar or [1]:
  // the prediction [1, 16, T, H, W] in float32. checkCancel, when set, runs between blocks and may throw.
  at::Tensor forward(const at::Tensor& video, const at::Tensor& text, const at::Tensor& timestep,
                     const std::function<void()>& checkCancel = {}) const;

  // Tokens [B, N, D] in raster order and the token grid (T, H / 2, W / 2).
  std::pair<at::Tensor, std::array<int64_t, 3>> patchEmbed(const at::Tensor& video) const;
  // The modulation vector [1, 6 D].
  at::Tensor timestepEmbedding(const at::Tensor& timestep) const;
  // One block over (video [1, N, D], text [1, L, D]) with the modulation [1, D, 2, 3].
  std::pair<at::Tensor, at::Tensor> block(int64_t index, const at::Tensor& video, const at::Tensor& text,
                                          const at::Tensor& modulation, const SeedVR2Windows& windows) const;
  // The windowed attention of a block on modulated inputs: (video [1, N, D], text [1, L, D]). Without
  // videoBias the video result leaves out the output projection's bias (for the residual to add).
  // With windowOrder the video rows come in window order (the result is in raster order either way).
  std::pair<at::Tensor, at::Tensor> attention(int64_t index, const at::Tensor& video, const at::Tensor& text,
                                              const SeedVR2Windows& windows, bool videoBias = true,
                                              bool windowOrder = false) const;
  // The attention of every window (its video rows of qV, kV, vV followed by all of qX, kX, vX, each
  // [tokens, heads, D] in window order) with the given scale: (video rows [N, heads * D] in window
  // order, text rows [L, heads * D] averaged over the windows). Needs oneDNN's row-major GEMM.
  static std::pair<at::Tensor, at::Tensor> windowAttention(const at::Tensor& qV, const at::Tensor& kV,
                                                           const at::Tensor& vV, const at::Tensor& qX,
                                                           const at::Tensor& kX, const at::Tensor& vX,
                                                           const SeedVR2Windows& windows, float scale);
  // The same on the CPU's matrix units (AMX-BF16; heads of a multiple of 32 channels) from inputs
  // [heads, tokens, D], rounded to bfloat16, with the attention weights rounded to bfloat16 too. With
  // rasterVideo the video rows come rounded to bfloat16 and in raster order (window-order row i at
  // row windows.forward[i]). The values may instead come float32 [tokens, heads, D] (both vV and vX,
  // unit last stride, e.g. a slice of a query-key-value product), read in place and rounded as read.
  static std::pair<at::Tensor, at::Tensor> windowAttentionHeads(const at::Tensor& qV, const at::Tensor& kV,
                                                                const at::Tensor& vV, const at::Tensor& qX,
                                                                const at::Tensor& kX, const at::Tensor& vX,
                                                                const SeedVR2Windows& windows, float scale,
                                                                bool rasterVideo = false);
  // The gated feed-forward layer; with chunk > 0, axis 1 runs in slices of at most chunk tokens.
  at::Tensor feedForward(const at::Tensor& x, const std::string& prefix, int64_t chunk = 0) const;
  // Tokens [B, N, 64] back to a latent [B, 16, T, 2 H', 2 W'].
  static at::Tensor unpatchify(const at::Tensor& tokens, const std::array<int64_t, 3>& grid);

  const SeedVR2Architecture& architecture() const { return architecture_; }

private:
  const at::Tensor& w(const std::string& name) const { return SeedVR2Layers::tensor(weights_, name); }
  at::Tensor norm(const at::Tensor& x) const;
  // The 4-bit linear layer of prefix (with its bias when it has one), float32 out.
  at::Tensor project(const at::Tensor& x, const std::string& prefix) const;
  // In bfloat16 precision: the product with the 4-bit weight of prefix, no bias (bfloat16 out for
  // few rows, float32 for many).
  at::Tensor product(const at::Tensor& x, const std::string& prefix) const;
  bool large(const at::Tensor& x) const;
  // Whether the window attention runs on the matrix units.
  bool matrixAttention() const;
  at::Tensor dequantised(const std::string& prefix) const;
  at::Tensor largeFeedForward(const at::Tensor& x, const std::string& prefix) const;
  std::string variant(int64_t index, bool video) const;

  SeedVR2TensorMap weights_;
  SeedVR2Architecture architecture_;
  at::Tensor ones_;  // float32 [D], the weight of the plain normalisation
  bool bfloat16_ = false;
  bool largeProducts_ = false;
};

}  // namespace lumagen
