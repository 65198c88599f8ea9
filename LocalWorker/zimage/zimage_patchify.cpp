#include "LocalWorker/zimage/zimage_patchify.h"

#include <stdexcept>
#include <string>

#include "LocalWorker/model-core/tensor/rotary.h"

namespace lumagen::zimage {

namespace {

int64_t padding(int64_t length) { return (sequenceMultiple - length % sequenceMultiple) % sequenceMultiple; }

at::Tensor padMask(int64_t real, int64_t pad) {
  return at::cat({at::zeros({real}, at::kBool), at::ones({pad}, at::kBool)});
}

}  // namespace

at::Tensor positionGrid(const std::array<int64_t, 3>& sizes, const std::array<int64_t, 3>& starts) {
  c10::InferenceMode guard;
  std::vector<at::Tensor> ranges;
  for (int k = 0; k < 3; ++k) ranges.push_back(at::arange(starts[k], starts[k] + sizes[k], at::kInt));
  const auto grids = at::meshgrid(ranges, "ij");
  return at::stack(grids, -1).reshape({-1, 3});
}

at::Tensor padRepeatingLast(const at::Tensor& x, int64_t count) {
  c10::InferenceMode guard;
  if (count <= 0) return x;
  const auto last = x.narrow(0, x.size(0) - 1, 1);
  return at::cat({x, last.repeat({count, 1})}, 0);
}

Patchified patchify(const at::Tensor& latents, const at::Tensor& caption, int64_t patch, int64_t framePatch) {
  c10::InferenceMode guard;
  Patchified p;
  const int64_t lc = caption.size(0);
  const int64_t pc = padding(lc);
  p.captionPositionIDs = positionGrid({lc + pc, 1, 1}, {1, 0, 0});
  p.captionPadMask = padMask(lc, pc);
  p.captionFeatures = padRepeatingLast(caption, pc);

  const int64_t c = latents.size(0), f = latents.size(1), h = latents.size(2), w = latents.size(3);
  if (f % framePatch != 0 || h % patch != 0 || w % patch != 0) {
    throw std::invalid_argument("patchify: latent sides must be multiples of the patch");
  }
  const int64_t ft = f / framePatch, ht = h / patch, wt = w / patch;
  const auto tokens = latents.reshape({c, ft, framePatch, ht, patch, wt, patch})
                          .permute({1, 3, 5, 2, 4, 6, 0})
                          .reshape({ft * ht * wt, framePatch * patch * patch * c});
  const int64_t li = tokens.size(0);
  const int64_t pi = padding(li);
  auto positions = positionGrid({ft, ht, wt}, {lc + pc + 1, 0, 0});
  if (pi > 0) positions = at::cat({positions, at::zeros({pi, 3}, at::kInt)});
  p.imagePositionIDs = positions;
  p.imageTokens = padRepeatingLast(tokens, pi);
  p.imagePadMask = padMask(li, pi);
  p.imageSize = {f, h, w};
  return p;
}

at::Tensor unpatchify(const at::Tensor& tokens, const std::array<int64_t, 3>& imageSize, int64_t channels,
                      int64_t patch, int64_t framePatch) {
  c10::InferenceMode guard;
  const int64_t f = imageSize[0], h = imageSize[1], w = imageSize[2];
  const int64_t ft = f / framePatch, ht = h / patch, wt = w / patch;
  return tokens.narrow(0, 0, ft * ht * wt)
      .reshape({ft, ht, wt, framePatch, patch, patch, channels})
      .permute({6, 0, 3, 1, 4, 2, 5})
      .reshape({channels, f, h, w});
}

Rope::Rope(const std::array<int64_t, 3>& axesDims, const std::array<int64_t, 3>& axesLens, double theta) {
  c10::InferenceMode guard;
  for (int k = 0; k < 3; ++k) tables_.push_back(pairRotaryTable(axesDims[k], axesLens[k], theta).contiguous());
}

at::Tensor Rope::frequencies(const at::Tensor& positions) const {
  c10::InferenceMode guard;
  std::vector<at::Tensor> parts;
  for (int k = 0; k < 3; ++k) {
    const auto column = positions.select(1, k).to(at::kLong);
    if (column.numel() > 0) {
      const int64_t lo = column.min().item<int64_t>();
      const int64_t hi = column.max().item<int64_t>();
      if (lo < 0 || hi >= tables_[k].size(0)) {
        throw std::out_of_range("rotary positions: axis " + std::to_string(k) + " reaches " + std::to_string(hi) +
                                ", beyond its table of " + std::to_string(tables_[k].size(0)));
      }
    }
    parts.push_back(tables_[k].index_select(0, column));
  }
  return at::cat(parts, 1);
}

}  // namespace lumagen::zimage
