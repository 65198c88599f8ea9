/*
 * Scales each row along the last axis to unit root mean square and then by a weight per column, in
 * two ways. rmsNorm composes tensor operations and promotes mixed types, while rmsNormInto and
 * addRmsNorm flatten the leading axes into rows and spread whole rows over threads for the kernels
 * in lumagen::rows. No row is split between threads, so a row's sum does not depend on their
 * number.
 */
#include "LocalWorker/model-core/tensor/rms_norm.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "LocalWorker/model-core/tensor/row_kernels.h"

namespace lumagen {

at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  c10::InferenceMode guard;
  if (x.dim() < 1 || weight.dim() != 1 || weight.size(0) != x.size(-1)) {
    throw std::invalid_argument("rms_norm: weight of " + std::to_string(weight.numel()) +
                                " values does not match the last axis of the input");
  }
  const auto resultType = at::promote_types(x.scalar_type(), weight.scalar_type());
  const auto x32 = x.to(at::kFloat);
  // The mean square from the Euclidean norm: one reading pass, no squared copy.
  const double n = static_cast<double>(std::max<int64_t>(1, x.size(-1)));
  // The norm is the root of the sum of squares, so squaring it and dividing by n gives the mean:
  // for [3, 4], 5 becomes 25, then 12.5, and the factor is about 0.283. A positive eps keeps the
  // factor of an all-zero row finite.
  auto inverse = at::linalg_vector_norm(x32, 2, {-1}, /*keepdim=*/true).square_().div_(n).add_(eps).rsqrt_();
  // to(kFloat) may return x itself, so the first multiplication makes a new tensor and only that
  // one is changed in place.
  return x32.mul(inverse).mul_(weight.to(at::kFloat)).to(resultType);
}

namespace {

void checkRows(const at::Tensor& x, const at::Tensor& weight) {
  if (x.scalar_type() != at::kFloat || x.dim() < 1 || weight.dim() != 1 || weight.size(0) != x.size(-1)) {
    throw std::invalid_argument("rms_norm: needs float32 rows and a weight of their width");
  }
}

// Rows per chunk of a parallel loop over rows of that width: about 64 Ki values.
int64_t rowGrain(int64_t width) { return std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(width, 1)); }

}  // namespace

at::Tensor rmsNormInto(const at::Tensor& x, const at::Tensor& weight, double eps, at::ScalarType type) {
  c10::InferenceMode guard;
  checkRows(x, weight);
  // The loop below treats every type other than float32 as bfloat16 bits, so others must stop
  // here.
  if (type != at::kFloat && type != at::kBFloat16) throw std::invalid_argument("rms_norm: float32 or bfloat16 out");
  const auto input = x.contiguous();
  const auto w = weight.to(at::kFloat).contiguous();
  auto out = at::empty(x.sizes(), type);
  const int64_t width = x.size(-1);
  // An empty last axis gives no rows instead of a division by zero.
  const int64_t rows = width > 0 ? x.numel() / width : 0;
  const float* src = input.data_ptr<float>();
  const float* wp = w.data_ptr<float>();
  const auto e = static_cast<float>(eps);
  at::parallel_for(0, rows, rowGrain(width), [&](int64_t begin, int64_t end) {
    if (type == at::kFloat) {
      rows::rmsNormRows(src + begin * width, end - begin, width, width, wp, e, out.data_ptr<float>() + begin * width);
    } else {
      auto* dst = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()) + begin * width;
      rows::rmsNormRowsToBFloat16(src + begin * width, end - begin, width, width, wp, e, dst);
    }
  });
  return out;
}

at::Tensor addRmsNorm(const at::Tensor& base, const at::Tensor& a, const at::Tensor& weight, double eps) {
  c10::InferenceMode guard;
  checkRows(a, weight);
  if (base.scalar_type() != at::kFloat || !base.sizes().equals(a.sizes())) {
    throw std::invalid_argument("rms_norm: the residual must be float32 of the normalised rows' shape");
  }
  const auto input = a.contiguous();
  const auto start = base.contiguous();
  const auto w = weight.to(at::kFloat).contiguous();
  // The kernel could write onto base itself; a new tensor leaves the caller's residual unchanged.
  auto out = at::empty(a.sizes(), at::kFloat);
  const int64_t width = a.size(-1);
  const int64_t rows = width > 0 ? a.numel() / width : 0;
  const auto e = static_cast<float>(eps);
  at::parallel_for(0, rows, rowGrain(width), [&](int64_t begin, int64_t end) {
    const int64_t offset = begin * width;
    rows::addRmsNormRows(start.data_ptr<float>() + offset, input.data_ptr<float>() + offset, end - begin, width, width,
                         w.data_ptr<float>(), e, out.data_ptr<float>() + offset);
  });
  return out;
}

}  // namespace lumagen
