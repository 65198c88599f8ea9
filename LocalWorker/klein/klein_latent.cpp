#include "LocalWorker/klein/klein_latent.h"

#include <limits>

#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/tensor/mlx_random.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& message) { throw KleinTransformerError::invalidInput(message); }

}  // namespace

std::string KleinLatent::shapeText(at::IntArrayRef shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::pair<int64_t, int64_t> KleinLatent::validateSize(int64_t height, int64_t width) {
  for (const auto& [name, side] : {std::pair<const char*, int64_t>{"height", height}, {"width", width}}) {
    if (side < minimumSide || side > maximumSide || side % sizeMultiple != 0) {
      fail(std::string(name) + " " + std::to_string(side) + " must be a multiple of " + std::to_string(sizeMultiple) +
           " within " + std::to_string(minimumSide) + "..." + std::to_string(maximumSide));
    }
  }
  return {height / sizeMultiple, width / sizeMultiple};
}

at::Tensor KleinLatent::positionIDs(int64_t batch, int64_t height, int64_t width, int64_t time) {
  const int64_t most = maximumSide / sizeMultiple;
  if (batch < 1 || height < 1 || height > most || width < 1 || width > most ||
      time < std::numeric_limits<int32_t>::min() || time > std::numeric_limits<int32_t>::max()) {
    fail("invalid grid dimensions, batch or int32 time coordinate");
  }
  c10::InferenceMode guard;
  const auto rows = at::arange(height, at::kInt).reshape({height, 1}).expand({height, width}).reshape({-1});
  const auto columns = at::arange(width, at::kInt).reshape({1, width}).expand({height, width}).reshape({-1});
  const int64_t n = height * width;
  const auto ids = at::stack({at::full({n}, time, at::kInt), rows, columns, at::zeros({n}, at::kInt)}, -1);
  return ids.unsqueeze(0).expand({batch, n, 4}).contiguous();
}

at::Tensor KleinLatent::pack(const at::Tensor& x) {
  if (x.dim() != 4) fail("pack expects [B, C, H, W], got " + shapeText(x.sizes()));
  c10::InferenceMode guard;
  return x.reshape({x.size(0), x.size(1), x.size(2) * x.size(3)}).permute({0, 2, 1});
}

at::Tensor KleinLatent::unpack(const at::Tensor& x, int64_t height, int64_t width) {
  const auto [h, w] = validateSize(height, width);
  if (x.dim() == 4) return x;
  if (x.dim() != 3) fail("unpack expects packed [B, N, C], got " + shapeText(x.sizes()));
  if (x.size(1) != h * w) {
    fail("packed latent seq_len " + std::to_string(x.size(1)) + " does not match " + std::to_string(h) + "x" +
         std::to_string(w) + " for " + std::to_string(width) + "x" + std::to_string(height));
  }
  c10::InferenceMode guard;
  return x.reshape({x.size(0), h, w, x.size(2)}).permute({0, 3, 1, 2});
}

at::Tensor KleinLatent::patchify(const at::Tensor& input) {
  at::Tensor x = input;
  if (x.dim() == 5 && x.size(2) == 1) x = x.select(2, 0);
  if (x.dim() != 4 || x.size(2) % 2 != 0 || x.size(3) % 2 != 0) {
    fail("patchify expects [B, C, even H, even W], got " + shapeText(input.sizes()));
  }
  c10::InferenceMode guard;
  const int64_t b = x.size(0), c = x.size(1), y = x.size(2), xs = x.size(3);
  return x.reshape({b, c, y / 2, 2, xs / 2, 2}).permute({0, 1, 3, 5, 2, 4}).reshape({b, 4 * c, y / 2, xs / 2});
}

KleinLatent::Noise KleinLatent::initialNoise(uint64_t seed, int64_t height, int64_t width, int64_t batch) {
  if (batch < 1) fail("batch must be at least 1");
  const auto [h, w] = validateSize(height, width);
  c10::InferenceMode guard;
  Noise out;
  out.noise = MLXRandom::normal({batch, packedChannels, h, w}, MLXRandom::key(seed)).to(at::kBFloat16);
  out.ids = positionIDs(batch, h, w, 0);
  out.height = h;
  out.width = w;
  return out;
}

KleinLatent::Noise KleinLatent::packedInitialNoise(uint64_t seed, int64_t height, int64_t width, int64_t batch) {
  auto out = initialNoise(seed, height, width, batch);
  out.noise = pack(out.noise);
  return out;
}

}  // namespace lumagen
