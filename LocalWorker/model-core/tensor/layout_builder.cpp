#include "LocalWorker/model-core/tensor/layout_builder.h"

namespace lumagen {

void LayoutBuilder::add(const std::string& name, const std::string& dtype, std::vector<int64_t> shape) {
  tensors[name] = TensorSpec{dtype, std::move(shape)};
}

void LayoutBuilder::quantizedLinear(const std::string& name, int64_t out, int64_t in, bool bias) {
  add(name + ".weight", "U32", {out, in * bits / 32});
  add(name + ".scales", "BF16", {out, in / groupSize});
  add(name + ".biases", "BF16", {out, in / groupSize});
  if (bias) add(name + ".bias", "BF16", {out});
  quantizedLinears.emplace_back(name, in);
}

void LayoutBuilder::affineNorm(const std::string& name, int64_t channels) {
  add(name + ".weight", "BF16", {channels});
  add(name + ".bias", "BF16", {channels});
}

void LayoutBuilder::conv2d(const std::string& name, int64_t out, int64_t kernel, int64_t in) {
  add(name + ".weight", "BF16", {out, kernel, kernel, in});
  add(name + ".bias", "BF16", {out});
}

}  // namespace lumagen
