#pragma once
// The weight-backed layers the SeedVR2 transformer and VAE share, computed straight from a dictionary of
// tensors by name.

#include <ATen/ATen.h>

#include <map>
#include <string>

namespace lumagen {

using SeedVR2TensorMap = std::map<std::string, at::Tensor>;

struct SeedVR2Layers {
  // x times the dequantised 4-bit weight of prefix + ".weight"/".scales"/".biases" (group size 64),
  // plus prefix + ".bias" when the dictionary has one.
  static at::Tensor quantizedLinear(const at::Tensor& x, const SeedVR2TensorMap& weights, const std::string& prefix);

  // prefix + ".bias" + x times the transposed prefix + ".weight", computed in float32 (or float64 for
  // float64 inputs).
  static at::Tensor linear(const at::Tensor& x, const SeedVR2TensorMap& weights, const std::string& prefix);

  // Group normalisation of x [B, ..., C] (channels last) in 32 groups of C / 32 consecutive channels,
  // statistics over every position and channel of a group, epsilon 1e-6, then times weight plus bias.
  static at::Tensor groupNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);
  // The same for channels-first x [B, C, ...].
  static at::Tensor groupNormChannelsFirst(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

  // The tensor of a name; a name the loader did not guarantee is a programming error (std::out_of_range).
  static const at::Tensor& tensor(const SeedVR2TensorMap& weights, const std::string& name);
};

}  // namespace lumagen
