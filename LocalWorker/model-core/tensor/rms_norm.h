#pragma once

#include <ATen/ATen.h>

namespace lumagen {

// x * rsqrt(mean(x^2 over the last axis) + eps) * weight, computed in float32; the result has the
// promoted type of x and weight. weight has the size of x's last axis.
at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, double eps);

}  // namespace lumagen
