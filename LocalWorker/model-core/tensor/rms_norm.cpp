#include "LocalWorker/model-core/tensor/rms_norm.h"

#include <algorithm>
#include <stdexcept>
#include <string>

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
  auto inverse = at::linalg_vector_norm(x32, 2, {-1}, /*keepdim=*/true).square_().div_(n).add_(eps).rsqrt_();
  return x32.mul(inverse).mul_(weight.to(at::kFloat)).to(resultType);
}

}  // namespace lumagen
