#pragma once

#include <ATen/ATen.h>

namespace lumagen {

// x * rsqrt(mean(x^2 over the last axis) + eps) * weight, computed in float32; the result has the
// promoted type of x and weight. weight has the size of x's last axis.
at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, double eps);

// One-pass forms for float32 x [..., D] and a weight of D values (any floating type), the squares summed
// in float32 in a fixed order per row (the same on any number of threads):
//   rmsNormInto: rmsNorm(x, weight, eps) as float32, or rounded to bfloat16 (the input of bfloat16
//     products);
//   addRmsNorm: base + rmsNorm(a, weight, eps), float32, base and a of one shape.
at::Tensor rmsNormInto(const at::Tensor& x, const at::Tensor& weight, double eps, at::ScalarType type);
at::Tensor addRmsNorm(const at::Tensor& base, const at::Tensor& a, const at::Tensor& weight, double eps);

}  // namespace lumagen
