#include "LocalWorker/SeedVR2/seedvr2_weights.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "LocalWorker/SeedVR2/seedvr2_request.h"
#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"

namespace lumagen {

namespace {

// Gives the whole pages inside a handled tensor's bytes back to the system: a file mapping would
// otherwise keep every page read so far resident until the last tensor is done.
void releasePages(const at::Tensor& tensor) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(tensor.data_ptr());
  const uintptr_t end = begin + tensor.nbytes();
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = end / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void verifyFile(const std::filesystem::path& directory, const SeedVR2Pins::File& pin, const std::string& revision,
                const SeedVR2Layout::Table& layout, const std::string& layoutName) {
  const auto path = directory / pin.name;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw SeedVR2Error::invalidWeights(pin.name + " is missing from " + directory.string());
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  if (pin.bytes && size != *pin.bytes) {
    throw SeedVR2Error::invalidWeights(pin.name + " is " + std::to_string(size) + " bytes, expected " +
                                       std::to_string(*pin.bytes) +
                                       (revision.empty() ? std::string() : " (revision " + revision + ")"));
  }
  const SafetensorsHeader header = SafetensorsHeader::contentsOf(path);
  SeedVR2Layout::check(header.entries, layout, pin.name, layoutName);
}

}  // namespace

void SeedVR2Weights::verify(const std::filesystem::path& directory, const SeedVR2Architecture& architecture,
                            const SeedVR2Pins& pins) {
  verifyFile(directory, pins.transformer, pins.revision, SeedVR2Layout::transformer(architecture), architecture.name);
  verifyFile(directory, pins.vae, pins.revision, SeedVR2Layout::vae(architecture), architecture.name);
}

SeedVR2TensorMap SeedVR2Weights::loadQuantized(const std::filesystem::path& file, const std::set<std::string>& quantizing,
                                               bool foldTime) {
  c10::InferenceMode guard;
  auto contents = SafetensorsFile::load(file);
  SeedVR2TensorMap out;
  while (!contents.tensors.empty()) {
    auto node = contents.tensors.extract(contents.tensors.begin());
    const std::string& name = node.key();
    const at::Tensor& stored = node.mapped().tensor;
    if (quantizing.contains(name)) {
      const std::string base = name.substr(0, name.size() - 7);
      const auto q = quantize(stored.to(at::kFloat));
      out[base + ".weight"] = q.weight;
      out[base + ".scales"] = q.scales.to(stored.scalar_type());
      out[base + ".biases"] = q.biases.to(stored.scalar_type());
    } else if (foldTime && stored.dim() == 5) {
      out[name] = stored.to(at::kFloat).sum(2).contiguous();
    } else {
      out[name] = stored.clone();
    }
    releasePages(stored);
  }
  return out;
}

SeedVR2Weights SeedVR2Weights::load(const std::filesystem::path& directory, const SeedVR2Architecture& architecture,
                                    const SeedVR2Pins& pins) {
  verify(directory, architecture, pins);
  SeedVR2Weights weights;
  weights.transformer = loadQuantized(directory / pins.transformer.name,
                                      SeedVR2Layout::quantizedNames(SeedVR2Layout::transformer(architecture)), false);
  weights.vae = loadQuantized(directory / pins.vae.name, SeedVR2Layout::quantizedNames(SeedVR2Layout::vae(architecture)), true);
  return weights;
}

}  // namespace lumagen
