#include "LocalWorker/model-core/tensor/rotary.h"

#include <stdexcept>
#include <vector>

namespace lumagen {

at::Tensor pairRotaryTable(int64_t dimension, int64_t length, double theta) {
  c10::InferenceMode guard;
  if (dimension <= 0 || dimension % 2 != 0 || length < 0) {
    throw std::invalid_argument("rotary: the dimension must be even and positive, the length not negative");
  }
  const auto exponents = at::arange(0, dimension, 2, at::kFloat).div_(static_cast<float>(dimension));
  const auto base = at::scalar_tensor(static_cast<float>(theta), at::kFloat);
  const auto omega = at::pow(base, exponents).reciprocal_();
  const auto positions = at::arange(0, length, at::kInt).to(at::kFloat);
  const auto angles = at::outer(positions, omega);
  return at::stack({angles.cos(), angles.sin()}, -1);
}

at::Tensor applyPairRotary(const at::Tensor& x, const at::Tensor& freqs) {
  c10::InferenceMode guard;
  if (x.dim() < 3 || freqs.dim() != 3 || freqs.size(2) != 2 || x.size(-1) != 2 * freqs.size(1) ||
      x.size(-3) != freqs.size(0)) {
    throw std::invalid_argument("rotary: x [..., L, heads, D] needs freqs [L, D / 2, 2]");
  }
  const int64_t d = x.size(-1);
  std::vector<int64_t> pairs(x.sizes().begin(), x.sizes().end());
  pairs.back() = d / 2;
  pairs.push_back(2);
  // Each pair (x0, x1) is the complex number x0 + i x1, turned by cos + i sin: one pass over x.
  const auto turned = at::view_as_complex(x.to(at::kFloat).contiguous().view(pairs));
  // [L, 1, D/2] so that the heads axis broadcasts.
  const auto turns = at::view_as_complex(freqs.to(at::kFloat).contiguous()).unsqueeze(1);
  return at::view_as_real(turned * turns).view(x.sizes()).to(x.scalar_type());
}

}  // namespace lumagen
