#include "LocalWorker/model-core/tensor/rms_norm.h"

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
  auto x32 = x.to(at::kFloat);
  auto inverse = x32.square().mean(-1, /*keepdim=*/true).add_(eps).rsqrt_();
  return x32.mul(inverse).mul_(weight.to(at::kFloat)).to(resultType);
}

}  // namespace lumagen
