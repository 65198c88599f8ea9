#pragma once
// Building the tensor table of a component from its architecture record: every entry the loader checks
// a folder against (name, stored element type, shape) and the list of 4-bit linears with their input
// widths. No libtorch here.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

struct LayoutBuilder {
  static constexpr int64_t bits = 4;
  static constexpr int64_t groupSize = 64;

  std::map<std::string, TensorSpec> tensors;
  std::vector<std::pair<std::string, int64_t>> quantizedLinears;  // name prefix and input width, in order

  void add(const std::string& name, const std::string& dtype, std::vector<int64_t> shape);
  // name + ".weight" U32 [out, in / 8], ".scales" and ".biases" BF16 [out, in / 64], and with a bias
  // name + ".bias" BF16 [out].
  void quantizedLinear(const std::string& name, int64_t out, int64_t in, bool bias);
  // name + ".weight" and name + ".bias", BF16 [channels].
  void affineNorm(const std::string& name, int64_t channels);
  // name + ".weight" BF16 [out, kernel, kernel, in] and name + ".bias" BF16 [out].
  void conv2d(const std::string& name, int64_t out, int64_t kernel, int64_t in);
};

}  // namespace lumagen
