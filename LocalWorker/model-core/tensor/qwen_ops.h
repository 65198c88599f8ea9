#pragma once
// The three operations the Qwen3 text encoders are built on.

#include <ATen/ATen.h>

#include <functional>
#include <string>

namespace lumagen {

struct QwenOps {
  // Full tensor name to tensor; callers pass only names their loader guaranteed.
  using TensorLookup = std::function<at::Tensor(const std::string&)>;

  // x times the transposed 4-bit weight (group size 64) of name + ".weight"/".scales"/".biases";
  // no bias is added. The last axis becomes the layer's output width.
  static at::Tensor quantizedLinear(const at::Tensor& x, const std::string& name, const TensorLookup& tensors);

  // Rows of the quantised "embed_tokens" table at the ids, dequantised: ids.shape + [hidden] in the
  // scales' dtype. Only the requested rows are dequantised.
  static at::Tensor embed(const at::Tensor& ids, const TensorLookup& tensors);

  // Concatenation of -x2 and x1, the halves of the last axis.
  static at::Tensor rotateHalf(const at::Tensor& x);
};

}  // namespace lumagen
