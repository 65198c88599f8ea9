#include "LocalWorker/SeedVR2/testing/seedvr2_test_weights.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "LocalWorker/model-core/tensor/safetensors_file.h"

namespace lumagen {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Values that keep activations of a random model in range: matrices and kernels scaled by their fan-in,
// normalisation weights near 1, rotary frequencies as a geometric series, everything else small.
at::Tensor valuesFor(const std::string& name, const std::vector<int64_t>& shape, at::Generator& generator) {
  if (endsWith(name, ".rope.freqs")) {
    return at::pow(10000.0, -at::arange(shape[0], at::kFloat) / static_cast<double>(shape[0]));
  }
  auto noise = at::randn(shape, generator, at::kFloat);
  if (shape.size() >= 2) {
    const int64_t fanIn = elementCount(shape) / shape[0];
    return noise.mul_(1.0 / std::sqrt(static_cast<double>(fanIn)));
  }
  const bool normWeight = endsWith(name, "norm.weight") || endsWith(name, "norm1.weight") ||
                          endsWith(name, "norm2.weight") || endsWith(name, "norm_out.weight") ||
                          name.find(".norm_q.") != std::string::npos || name.find(".norm_k.") != std::string::npos;
  if (normWeight) return noise.mul_(0.05).add_(1.0);
  return noise.mul_(0.02);
}

}  // namespace

void SeedVR2TestWeights::writeFile(const std::filesystem::path& file, const SeedVR2Layout::Table& layout, uint64_t seed,
                                   bool sparse) {
  std::vector<SafetensorsFile::PlannedTensor> tensors;
  for (const auto& [name, tensor] : layout) tensors.push_back({name, tensor.dtype, tensor.shape});
  // Each tensor from a generator of its own (seed and name), whatever the order of writing.
  const SafetensorsFile::Filler fill = [seed](const SafetensorsFile::PlannedTensor& t, std::span<uint8_t> bytes) {
    c10::InferenceMode guard;
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed ^ std::hash<std::string>{}(t.name));
    const auto type = SafetensorsFile::scalarType(t.dtype);
    const at::Tensor values = at::isFloatingType(type)
                                  ? valuesFor(t.name, t.shape, generator).to(type).contiguous()
                                  : at::randint(0, 1 << 30, t.shape, generator, at::TensorOptions().dtype(type));
    std::memcpy(bytes.data(), values.data_ptr(), bytes.size());
  };
  SafetensorsFile::writeStreamed(file, tensors, {}, sparse ? nullptr : &fill);
}

void SeedVR2TestWeights::writeModel(const std::filesystem::path& folder, const SeedVR2Architecture& architecture,
                                    uint64_t seed, bool sparse) {
  std::filesystem::create_directories(folder);
  writeFile(folder / SeedVR2Layout::transformerFile, SeedVR2Layout::transformer(architecture), seed, sparse);
  writeFile(folder / SeedVR2Layout::vaeFile, SeedVR2Layout::vae(architecture), seed + 1, sparse);
}

}  // namespace lumagen
