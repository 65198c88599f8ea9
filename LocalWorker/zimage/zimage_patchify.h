#pragma once
// The joint token sequence of the image transformer: latents cut into patches, both token lists padded
// to a multiple of 32, three-axis positions and their rotary angles, and the way back to latents.

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <vector>

namespace lumagen::zimage {

inline constexpr int64_t sequenceMultiple = 32;

struct Patchified {
  at::Tensor imageTokens;         // [Li + pi, C * p * p * pf], the latents' element type
  at::Tensor captionFeatures;     // [Lc + pc, D], the caption's element type
  std::array<int64_t, 3> imageSize{};  // [F, H, W] of the latents
  at::Tensor imagePositionIDs;    // [Li + pi, 3] int32; (0, 0, 0) for padding
  at::Tensor captionPositionIDs;  // [Lc + pc, 3] int32
  at::Tensor imagePadMask;        // [Li + pi] bool, true for padding
  at::Tensor captionPadMask;      // [Lc + pc] bool
};

// latents [C, F, H, W], caption [Lc, D]. Image token values are ordered (frame offset, row offset,
// column offset, channel), channel fastest; caption token i sits at (1 + i, 0, 0) and image token
// (f, r, c) at (Lc + pc + 1 + f, r, c). Padding rows repeat the last real row.
Patchified patchify(const at::Tensor& latents, const at::Tensor& caption, int64_t patch = 2, int64_t framePatch = 1);

// The first F * (H / p) * (W / p) rows of tokens [N, C * p * p * pf] back to latents [C, F, H, W].
at::Tensor unpatchify(const at::Tensor& tokens, const std::array<int64_t, 3>& imageSize, int64_t channels = 16,
                      int64_t patch = 2, int64_t framePatch = 1);

// int32 [s0 * s1 * s2, 3] of (start0 + a, start1 + b, start2 + c) in row-major order of (a, b, c).
at::Tensor positionGrid(const std::array<int64_t, 3>& sizes, const std::array<int64_t, 3>& starts);
// x [N, D] followed by its last row count times (count <= 0: x itself).
at::Tensor padRepeatingLast(const at::Tensor& x, int64_t count);

// One rotary table per position axis, built and kept for the transformer's life.
class Rope {
public:
  Rope(const std::array<int64_t, 3>& axesDims, const std::array<int64_t, 3>& axesLens, double theta);
  const std::vector<at::Tensor>& tables() const { return tables_; }
  // positions [L, 3] to freqs [L, sum(dims) / 2, 2]: each axis's pairs from its table at the token's
  // position on that axis. A position outside a table is an std::out_of_range.
  at::Tensor frequencies(const at::Tensor& positions) const;

private:
  std::vector<at::Tensor> tables_;
};

}  // namespace lumagen::zimage
