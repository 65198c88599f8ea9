#pragma once
// Rotary position embedding of the SeedVR2 attention: angle tables from a block's stored frequencies,
// positions counted inside each window with the text in front of the video on the time axis, and the
// rotation of queries and keys (the first 6 x frequencies channels of a head; the rest pass unchanged).

#include <ATen/ATen.h>

#include <utility>
#include <vector>

#include "LocalWorker/SeedVR2/seedvr2_windows.h"

namespace lumagen {

struct SeedVR2Rotary {
  // Table sizes are capped at these many positions per axis (time, then height and width).
  static constexpr int64_t timePositions = 1024;
  static constexpr int64_t spacePositions = 128;

  // Angles for the given positions per axis: sizes + [2 x frequencies x sizes.size()], each axis's
  // block holding p * f0, p * f0, p * f1, p * f1, ...
  static at::Tensor axialAngles(const at::Tensor& frequencies, const std::vector<int64_t>& sizes);

  // (video angles [N, 6F] in window order, text angles [L, 6F]): the axialAngles rows of each
  // window's positions, the time axis counted from textLength.
  static std::pair<at::Tensor, at::Tensor> rotaryAngles(const at::Tensor& frequencies,
                                                        const std::vector<SeedVR2Windows::Window>& windows,
                                                        int64_t textLength);

  // Rotates the first angles.size(-1) channels of x (in float32, back to x's dtype); the rest of the
  // last axis is kept as it is.
  static at::Tensor applyRotary(const at::Tensor& x, const at::Tensor& angles);

  // RMS normalisation of every head of x [N, H, D] (float32 or bfloat16, the last axis contiguous)
  // with weight [D] and epsilon, in float32, then the rotation of its first angles.size(-1) channels by
  // angles [N, R] as applyRotary does: float32 [N, H, D]. One pass over x, the sines and cosines of a
  // token computed once for all its heads.
  // With headsFirst, the result is rounded to bfloat16 [H, N, D] instead (the layout the matrix-unit
  // attention reads).
  static at::Tensor normaliseAndRotate(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& angles,
                                       double epsilon, bool headsFirst = false);
  // Each pair (x[2i], x[2i+1]) of the last axis becomes (-x[2i+1], x[2i]).
  static at::Tensor rotatePairs(const at::Tensor& x);
};

}  // namespace lumagen
