#include "LocalWorker/SeedVR2/seedvr2_rotary.h"

#include <algorithm>

namespace lumagen {

at::Tensor SeedVR2Rotary::axialAngles(const at::Tensor& frequencies, const std::vector<int64_t>& sizes) {
  c10::InferenceMode guard;
  const auto phi = frequencies.to(at::kFloat).reshape({-1});
  const auto axes = static_cast<int64_t>(sizes.size());
  std::vector<int64_t> full(sizes.begin(), sizes.end());
  full.push_back(2 * phi.size(0));
  std::vector<at::Tensor> parts;
  for (int64_t a = 0; a < axes; ++a) {
    const auto positions = at::arange(sizes[static_cast<size_t>(a)], at::kFloat);
    auto table = at::outer(positions, phi).repeat_interleave(2, -1);
    std::vector<int64_t> shape(static_cast<size_t>(axes + 1), 1);
    shape[static_cast<size_t>(a)] = sizes[static_cast<size_t>(a)];
    shape.back() = full.back();
    parts.push_back(table.reshape(shape).expand(full));
  }
  return at::cat(parts, -1);
}

std::pair<at::Tensor, at::Tensor> SeedVR2Rotary::rotaryAngles(const at::Tensor& frequencies,
                                                              const std::vector<SeedVR2Windows::Window>& windows,
                                                              int64_t textLength) {
  c10::InferenceMode guard;
  int64_t longest = 0, tallest = 0, widest = 0;
  for (const auto& w : windows) {
    longest = std::max(longest, w.t.size() + textLength);
    tallest = std::max(tallest, w.h.size());
    widest = std::max(widest, w.w.size());
  }
  const auto video = axialAngles(frequencies, {std::min(longest + 16, timePositions), std::min(tallest + 4, spacePositions),
                                               std::min(widest + 4, spacePositions)});
  const auto text = axialAngles(frequencies, {std::min(textLength + 16, timePositions)});
  const int64_t width = video.size(-1);
  std::vector<at::Tensor> blocks;
  blocks.reserve(windows.size());
  for (const auto& w : windows) {
    blocks.push_back(video.narrow(0, textLength, w.t.size())
                         .narrow(1, 0, w.h.size())
                         .narrow(2, 0, w.w.size())
                         .reshape({-1, width}));
  }
  return {at::cat(blocks, 0), text.narrow(0, 0, textLength).tile({1, 3})};
}

at::Tensor SeedVR2Rotary::rotatePairs(const at::Tensor& x) {
  c10::InferenceMode guard;
  std::vector<int64_t> pairs(x.sizes().begin(), x.sizes().end() - 1);
  pairs.push_back(-1);
  pairs.push_back(2);
  const auto p = x.reshape(pairs);
  return at::stack({p.select(-1, 1).neg(), p.select(-1, 0)}, -1).reshape(x.sizes());
}

at::Tensor SeedVR2Rotary::applyRotary(const at::Tensor& x, const at::Tensor& angles) {
  c10::InferenceMode guard;
  const int64_t rotated = angles.size(-1);
  const int64_t channels = x.size(-1);
  const auto r = x.narrow(-1, 0, rotated).to(at::kFloat);
  const auto a = angles.to(at::kFloat);
  auto y = (r * a.cos() + rotatePairs(r) * a.sin()).to(x.scalar_type());
  if (rotated == channels) return y;
  return at::cat({y, x.narrow(-1, rotated, channels - rotated)}, -1);
}

}  // namespace lumagen
