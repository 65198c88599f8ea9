/*
 * Runs the VAE on images and latents too large for one pass by cutting them into overlapping tiles
 * and blending the results in host memory. encode and decode follow one scheme: tiles() cuts both
 * axes in latent units, edgeWeights() fades a tile towards its neighbours, and an Accumulator
 * gathers weighted values and weights and divides them at the end. Cutting in latent units keeps
 * tile borders on whole latents in either direction. Inputs that fit one tile skip the blending.
 */
#include "LocalWorker/SeedVR2/seedvr2_vae_tiler.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "LocalWorker/model-core/tensor/nn_layers.h"

namespace lumagen {

namespace {

// Host accumulators of one tiled pass: value sums [channels, rows, columns] and weight sums.
class Accumulator {
public:
  // Both sums start at zero. The weights are stored once per position, as they are the same for
  // all channels.
  Accumulator(int64_t channels, int64_t rows, int64_t columns)
      : channels_(channels), rows_(rows), columns_(columns),
        values_(static_cast<size_t>(channels * rows * columns), 0.0f), weights_(static_cast<size_t>(rows * columns), 0.0f) {}

  // Adds rows x columns of tile (float32 [channels, a, b], contiguous) at (top, left).
  void add(const at::Tensor& tile, int64_t top, int64_t left, const std::vector<float>& rowWeights,
           const std::vector<float>& columnWeights) {
    // The weight vectors set how much of the tile is used. They may be shorter than the tile but
    // not longer, and top and left plus their lengths must stay within the accumulator, as no
    // index is checked.
    const float* t = tile.data_ptr<float>();
    const int64_t a = tile.size(1), b = tile.size(2);
    const auto rows = static_cast<int64_t>(rowWeights.size());
    const auto columns = static_cast<int64_t>(columnWeights.size());
    // Rows apart on threads: each row of the accumulators is written by one thread.
    at::parallel_for(0, rows, 8, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        for (int64_t j = 0; j < columns; ++j) {
          const float weight = rowWeights[static_cast<size_t>(i)] * columnWeights[static_cast<size_t>(j)];
          const int64_t at = (top + i) * columns_ + left + j;
          // The tile is indexed with its own height a and width b, not with the used rows and
          // columns, so a partly used tile is still read correctly.
          for (int64_t k = 0; k < channels_; ++k) values_[static_cast<size_t>(k * rows_ * columns_ + at)] += weight * t[(k * a + i) * b + j];
          weights_[static_cast<size_t>(at)] += weight;
        }
      }
    });
  }

  at::Tensor result() const {
    auto out = at::empty({1, channels_, rows_, columns_}, at::kFloat);
    float* o = out.data_ptr<float>();
    const int64_t plane = rows_ * columns_;
    // Dividing by the gathered weight makes the blend an average even where the fades do not add
    // up to 1. The lower bound avoids 0 / 0: a position with no weight comes out as 0.
    at::parallel_for(0, plane, 1 << 14, [&](int64_t begin, int64_t end) {
      for (int64_t k = 0; k < channels_; ++k)
        for (int64_t p = begin; p < end; ++p)
          o[k * plane + p] = values_[static_cast<size_t>(k * plane + p)] / std::max(weights_[static_cast<size_t>(p)], 1e-6f);
    });
    return out;
  }

private:
  int64_t channels_, rows_, columns_;
  std::vector<float> values_;
  std::vector<float> weights_;
};

// A tile result [1, C, 1, a, b] or [1, C, a, b] as host float32 [C, a, b].
at::Tensor hostTile(const at::Tensor& result) {
  // t[0] keeps the first image of the batch, so a tiled pass handles one image.
  auto t = result.dim() == 5 && result.size(2) == 1 ? result.select(2, 0) : result;
  return t[0].to(at::kFloat).contiguous();
}

}  // namespace

// Each tile is a half-open range [start, end) with flags for touching either border. A size of 0
// gives no tiles.
std::vector<SeedVR2VAETiler::Tile> SeedVR2VAETiler::tiles(int64_t size) {
  std::vector<Tile> out;
  for (int64_t start = 0; start < size; start += strideLatent) {
    const int64_t end = std::min(size, start + tileLatent);
    // Drops a short remainder at the end. The test on start keeps the tile at 0 however small the
    // size is, so small inputs are still covered.
    if (start > 0 && end - start < smallestTile) continue;
    out.push_back({start, end, start == 0, start + tileLatent >= size});
  }
  return out;
}

// A raised cosine from 0 to 1 over k steps: k = 5 gives 0, 0.146, 0.5, 0.854, 1. Its slope is flat
// at both ends, so the blend begins and ends without a visible kink.
std::vector<float> SeedVR2VAETiler::ramp(int64_t k) {
  std::vector<float> out(static_cast<size_t>(k));
  const float pi = std::numbers::pi_v<float>;
  for (int64_t j = 0; j < k; ++j) {
    const float t = pi * static_cast<float>(j) / static_cast<float>(k - 1);
    out[static_cast<size_t>(j)] = 0.5f - 0.5f * std::cos(t);
  }
  // Sets the ends exactly, free of rounding in the cosine. For k = 1 the quotient above is 0 / 0,
  // and this replaces it with 0.
  if (k > 0) out.front() = 0.0f;
  if (k > 1) out.back() = 1.0f;
  return out;
}

// Fades in over the leading edge and out over the trailing one, except at the borders of the whole
// input, where no neighbour would make up the loss. With overlap 3 and ramp 0, 0.5, 1, a tile
// begins 0, 0.5, 1 and its predecessor ends 1, 0.5, 0, so each shared position sums to 1.
std::vector<float> SeedVR2VAETiler::edgeWeights(int64_t count, int64_t overlap, bool first, bool last,
                                                const std::vector<float>& ramp) {
  std::vector<float> weights(static_cast<size_t>(std::max<int64_t>(count, 0)), 1.0f);
  // Limited to count - 1 to stay inside a short tile; a count of 1 gives m = 0 and keeps full
  // weight.
  const int64_t m = std::min(count - 1, overlap);
  if (m <= 0) return weights;
  for (int64_t j = 0; j < m; ++j) {
    if (!first) weights[static_cast<size_t>(j)] = ramp[static_cast<size_t>(j)];
    if (!last) weights[static_cast<size_t>(count - m + j)] = 1.0f - ramp[static_cast<size_t>(j)];
  }
  return weights;
}

at::Tensor SeedVR2VAETiler::encode(const at::Tensor& image, const SeedVR2VAE& vae, const std::function<void()>& checkCancel) {
  c10::InferenceMode guard;
  const int64_t height = image.size(2), width = image.size(3);
  // Returned as the VAE gives it, without a cancel check; the tiled path below ends in the same
  // [1, C, 1, h, w] shape.
  if (height <= tilePixels && width <= tilePixels) return vae.encode(image.unsqueeze(2));
  // Rounded up, so a partial latent at the border gets a row of its own: at 8 pixels per latent,
  // 1081 rows count as 136.
  const int64_t n = (height + pixelsPerLatent - 1) / pixelsPerLatent;
  const int64_t m = (width + pixelsPerLatent - 1) / pixelsPerLatent;
  Accumulator sum(SeedVR2Architecture::latentChannels, n, m);
  const auto ramp8 = ramp(overlapLatent);
  for (const Tile& r : tiles(n)) {
    for (const Tile& c : tiles(m)) {
      reach(checkCancel);
      const int64_t top = r.start * pixelsPerLatent, left = c.start * pixelsPerLatent;
      // The crop stops at the image's edge, since r.end and c.end may stand for more pixels than
      // are left after rounding up.
      const auto crop = image.narrow(2, top, std::min(height, r.end * pixelsPerLatent) - top)
                            .narrow(3, left, std::min(width, c.end * pixelsPerLatent) - left);
      const auto tile = hostTile(vae.encode(crop.unsqueeze(2)));
      // The smallest of what the VAE returned, what the tile spans and what the accumulator has
      // left, so that add reads and writes within bounds.
      const int64_t rows = std::min({tile.size(1), r.end - r.start, n - r.start});
      const int64_t columns = std::min({tile.size(2), c.end - c.start, m - c.start});
      sum.add(tile, r.start, c.start, edgeWeights(rows, overlapLatent, r.first, r.last, ramp8),
              edgeWeights(columns, overlapLatent, c.first, c.last, ramp8));
    }
  }
  return sum.result().unsqueeze(2);
}

// Works like encode with the roles swapped: tiles are cut from the latent, while positions,
// overlap and ramp are multiplied up to pixels. Accepts latents with or without the frame axis and
// returns [1, 3, H, W] without it on both paths.
at::Tensor SeedVR2VAETiler::decode(const at::Tensor& latent, const SeedVR2VAE& vae, const std::function<void()>& checkCancel) {
  c10::InferenceMode guard;
  const auto z = latent.dim() == 4 ? latent.unsqueeze(2) : latent;
  const int64_t h = z.size(3), w = z.size(4);
  if (h <= tileLatent && w <= tileLatent) return hostTile(vae.decode(z)).unsqueeze(0);
  const int64_t height = h * pixelsPerLatent, width = w * pixelsPerLatent;
  const int64_t overlap = overlapLatent * pixelsPerLatent;
  Accumulator sum(3, height, width);
  const auto ramp64 = ramp(overlap);
  for (const Tile& r : tiles(h)) {
    for (const Tile& c : tiles(w)) {
      // Asked before each tile, so a cancelled run stops after at most one more VAE pass.
      reach(checkCancel);
      const auto tile = hostTile(vae.decode(z.narrow(3, r.start, r.end - r.start).narrow(4, c.start, c.end - c.start)));
      const int64_t top = r.start * pixelsPerLatent, left = c.start * pixelsPerLatent;
      const int64_t rows = std::min({height - top, tile.size(1), pixelsPerLatent * (r.end - r.start)});
      const int64_t columns = std::min({width - left, tile.size(2), pixelsPerLatent * (c.end - c.start)});
      sum.add(tile, top, left, edgeWeights(rows, overlap, r.first, r.last, ramp64),
              edgeWeights(columns, overlap, c.first, c.last, ramp64));
    }
  }
  return sum.result();
}

}  // namespace lumagen
