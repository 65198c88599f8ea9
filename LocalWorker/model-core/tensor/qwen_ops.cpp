/*
 * Fetches the weight, scales and biases of a 4-bit layer by name and hands them to the quantised
 * kernels with a group size of 64, and rearranges channel halves for half-split rotary positions.
 */
#include "LocalWorker/model-core/tensor/qwen_ops.h"

#include "LocalWorker/model-core/tensor/quantized_matmul.h"

namespace lumagen {

at::Tensor QwenOps::quantizedLinear(const at::Tensor& x, const std::string& name, const TensorLookup& tensors) {
  const at::Tensor w = tensors(name + ".weight");
  const at::Tensor scales = tensors(name + ".scales");
  const at::Tensor biases = tensors(name + ".biases");
  return quantizedMatmul(x, w, scales, biases, 64, 4);
}

at::Tensor QwenOps::embed(const at::Tensor& ids, const TensorLookup& tensors) {
  const at::Tensor w = tensors("embed_tokens.weight");
  const at::Tensor scales = tensors("embed_tokens.scales");
  const at::Tensor biases = tensors("embed_tokens.biases");
  return quantizedEmbedding(ids, w, scales, biases, 64, 4);
}

at::Tensor QwenOps::rotateHalf(const at::Tensor& x) {
  c10::InferenceMode guard;
  const int64_t d = x.size(-1);
  const int64_t half = d / 2;
  auto x1 = x.narrow(-1, 0, half);
  auto x2 = x.narrow(-1, half, d - half);
  // [1, 2, 3, 4] becomes [-3, -4, 1, 2], so x * cos + rotateHalf(x) * sin turns channel j together
  // with channel j + d / 2.
  return at::cat({x2.neg(), x1}, -1);
}

}  // namespace lumagen
