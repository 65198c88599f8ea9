/*
 * Builds cosine and sine tables for rotary positions and turns adjacent channel pairs by them.
 * pairRotaryTable makes the table in the shape applyPairRotary takes, which multiplies pairs as
 * complex numbers. normRotateHeadsInto instead takes cosines and sines as two tensors, checks
 * shapes and strides, and describes them in a HeadRows for the row kernel, which writes into the
 * caller's buffer.
 */
#include "LocalWorker/model-core/tensor/rotary.h"

#include <ATen/Parallel.h>

#include <stdexcept>
#include <vector>

#include "LocalWorker/model-core/tensor/row_kernels.h"

namespace lumagen {

at::Tensor pairRotaryTable(int64_t dimension, int64_t length, double theta) {
  c10::InferenceMode guard;
  if (dimension <= 0 || dimension % 2 != 0 || length < 0) {
    throw std::invalid_argument("rotary: the dimension must be even and positive, the length not negative");
  }
  // One exponent per pair: for dimension 4 and theta 10000 they are 0 and 0.5, omega is 1 and
  // 0.01, and position 3 gets the angles 3 and 0.03.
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
  // view_as_complex needs a last axis of exactly two adjacent values, which is also why both
  // operands are made contiguous.
  pairs.push_back(2);
  // Each pair (x0, x1) is the complex number x0 + i x1, turned by cos + i sin: one pass over x.
  const auto turned = at::view_as_complex(x.to(at::kFloat).contiguous().view(pairs));
  // [L, 1, D/2] so that the heads axis broadcasts.
  const auto turns = at::view_as_complex(freqs.to(at::kFloat).contiguous()).unsqueeze(1);
  return at::view_as_real(turned * turns).view(x.sizes()).to(x.scalar_type());
}

void normRotateHeadsInto(const at::Tensor& x, const at::Tensor& weight, double eps, const at::Tensor& cos,
                         const at::Tensor& sin, double factor, at::Tensor& out, int64_t positionOffset) {
  c10::InferenceMode guard;
  // The kernel walks raw pointers, so its assumptions are checked here, among them unit stride
  // along D, and equal strides of cos and sin because HeadRows has one ldTable and one step for
  // both.
  if (x.dim() != 4 || x.scalar_type() != at::kFloat || (x.size(3) > 1 && x.stride(3) != 1) || x.size(3) % 2 != 0 ||
      weight.numel() != x.size(3) || out.dim() != 4 || out.scalar_type() != at::kBFloat16 || !out.is_contiguous() ||
      out.size(0) != x.size(0) || out.size(1) != x.size(2) || out.size(3) != x.size(3) || positionOffset < 0 ||
      positionOffset + x.size(1) > out.size(2) || cos.dim() != 2 || !cos.sizes().equals(sin.sizes()) ||
      cos.size(0) != out.size(2) || cos.size(1) != x.size(3) / 2 || !cos.strides().equals(sin.strides()) ||
      cos.scalar_type() != at::kFloat || sin.scalar_type() != at::kFloat) {
    throw std::invalid_argument("rotary: heads [B, L, H, D] float32 need a weight of D, tables [L', D / 2] and "
                                "a bfloat16 [B, H, L', D] result");
  }
  const auto w = weight.to(at::kFloat).contiguous();
  rows::HeadRows h;
  h.x = x.data_ptr<float>();
  h.batch = x.size(0);
  h.length = x.size(1);
  h.heads = x.size(2);
  h.width = x.size(3);
  h.strideB = x.stride(0);
  h.strideL = x.stride(1);
  h.strideH = x.stride(2);
  h.weight = w.data_ptr<float>();
  h.eps = static_cast<float>(eps);
  h.cos = cos.data_ptr<float>();
  h.sin = sin.data_ptr<float>();
  h.ldTable = cos.stride(0);
  // Taking the step from the stride lets cos and sin be slices of an interleaved table, where
  // neighbouring cosines lie 2 apart.
  h.step = cos.stride(1);
  h.factor = static_cast<float>(factor);
  h.out = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  h.outLength = out.size(2);
  h.positionOffset = positionOffset;
  const int64_t rows = h.batch * h.length * h.heads;
  // About 32 Ki values per chunk, which is 256 rows at width 128. Each row has its own place in
  // out, so chunks never write the same element.
  at::parallel_for(0, rows, std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(h.width, 1)),
                   [&](int64_t begin, int64_t end) { rows::normRotateHeadsToBFloat16(h, begin, end); });
}

}  // namespace lumagen
