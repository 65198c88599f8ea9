#pragma once
// A model's 4-bit linears quantised from dense weights that the test keeps: what the quantisation costs
// is then measured on the same weights as what the products cost. Every linear of a tensor table
// (name + ".weight", ".scales", ".biases") gets random bfloat16 weights of the mean and spread its
// 4-bit weights have, quantised as the converter quantises (groups of 64); the dense table holds the
// bfloat16 weights themselves in ".weight" and no scales, which the layers read as dense linears.

#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <string>

#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"

namespace lumagen::testing {

struct QuantisedFromDense {
  std::map<std::string, StoredTensor> quantised, dense;
};

inline QuantisedFromDense quantisedFromDense(const std::map<std::string, StoredTensor>& tensors, uint64_t seed) {
  c10::InferenceMode guard;
  at::manual_seed(static_cast<int64_t>(seed));
  QuantisedFromDense out{tensors, tensors};
  const std::string suffix = ".scales";
  for (const auto& [name, stored] : tensors) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string prefix = name.substr(0, name.size() - suffix.size());
    const auto& packed = tensors.at(prefix + ".weight").tensor;
    const auto current = dequantize(packed, stored.tensor, tensors.at(prefix + ".biases").tensor, 64, 4, at::kFloat);
    const auto dense = (at::randn(current.sizes()) * current.std() + current.mean()).to(at::kBFloat16);
    const QuantizedWeight q = quantize(dense, 64, 4);
    out.quantised[prefix + ".weight"].tensor = q.weight;
    out.quantised[prefix + ".scales"].tensor = q.scales;
    out.quantised[prefix + ".biases"].tensor = q.biases;
    out.dense[prefix + ".weight"] = StoredTensor{dense, "BF16"};
    out.dense.erase(prefix + ".scales");
    out.dense.erase(prefix + ".biases");
  }
  return out;
}

// The relative L2 difference of got from want, in float64.
inline double relativeL2(const at::Tensor& got, const at::Tensor& want) {
  const auto g = got.to(at::kDouble);
  const auto w = want.to(at::kDouble);
  return ((g - w).norm() / w.norm()).item<double>();
}

}  // namespace lumagen::testing
