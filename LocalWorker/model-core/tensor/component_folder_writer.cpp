#include "LocalWorker/model-core/tensor/component_folder_writer.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"
#include "LocalWorker/model-core/tensor/quantized_component_folder.h"

namespace lumagen {

namespace {

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t nameHash(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int64_t elementBytes(const std::string& dtype) { return c10::elementSize(SafetensorsFile::scalarType(dtype)); }

// Uniform in (0, 1).
double unit(uint64_t& state) { return (static_cast<double>(splitmix(state) >> 11) + 0.5) * 0x1.0p-53; }

double normal(uint64_t& state) {
  const double u = unit(state);
  const double v = unit(state);
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

void store(const std::string& dtype, std::span<uint8_t> bytes, int64_t index, float value) {
  if (dtype == "BF16") {
    const uint16_t bits = KleinQ4Quantizer::bfloat16Bits(value);
    std::memcpy(bytes.data() + 2 * index, &bits, 2);
  } else if (dtype == "F32") {
    std::memcpy(bytes.data() + 4 * index, &value, 4);
  } else {
    throw std::invalid_argument("random weights: no values of type " + dtype);
  }
}

}  // namespace

std::vector<ComponentFolderWriter::Shard> ComponentFolderWriter::plan(const std::map<std::string, TensorSpec>& layout,
                                                                      int64_t maxShardBytes,
                                                                      const std::map<std::string, std::string>& metadata) {
  std::vector<Shard> shards;
  int64_t current = 0;
  for (const auto& [name, spec] : layout) {
    SafetensorsFile::PlannedTensor t{name, spec.dtype, spec.shape};
    const int64_t bytes = t.byteCount();
    if (shards.empty() || (current > 0 && current + bytes > maxShardBytes)) {
      shards.push_back(Shard{{}, {}, metadata});
      current = 0;
    }
    shards.back().tensors.push_back(std::move(t));
    current += bytes;
  }
  const size_t count = shards.size();
  for (size_t i = 0; i < count; ++i) {
    char file[64];
    std::snprintf(file, sizeof file, "model-%05zu-of-%05zu.safetensors", i + 1, count);
    shards[i].file = file;
    std::stable_sort(shards[i].tensors.begin(), shards[i].tensors.end(), [](const auto& a, const auto& b) {
      return elementBytes(a.dtype) > elementBytes(b.dtype);
    });
  }
  return shards;
}

void ComponentFolderWriter::writeIndex(const std::filesystem::path& componentFolder, const std::vector<Shard>& shards,
                                       const std::map<std::string, std::string>& metadata) {
  nlohmann::ordered_json weightMap = nlohmann::ordered_json::object();
  for (const auto& shard : shards) {
    for (const auto& t : shard.tensors) weightMap[t.name] = shard.file;
  }
  nlohmann::ordered_json index = {{"metadata", metadata}, {"weight_map", weightMap}};
  std::filesystem::create_directories(componentFolder);
  std::ofstream out(componentFolder / QuantizedComponentFolder::indexFileName, std::ios::binary | std::ios::trunc);
  out << index.dump(2);
  if (!out) throw std::runtime_error("cannot write the index of " + componentFolder.string());
}

void ComponentFolderWriter::writeShards(const std::filesystem::path& componentFolder, const std::vector<Shard>& shards,
                                        const SafetensorsFile::Filler* fill) {
  std::filesystem::create_directories(componentFolder);
  for (const auto& shard : shards) {
    SafetensorsFile::writeStreamed(componentFolder / shard.file, shard.tensors, shard.metadata, fill);
  }
}

SafetensorsFile::Filler ComponentFolderWriter::randomFill(
    uint64_t seed,
    std::map<std::string, std::function<std::vector<float>(const SafetensorsFile::PlannedTensor&)>> overrides) {
  return [seed, overrides = std::move(overrides)](const SafetensorsFile::PlannedTensor& t, std::span<uint8_t> bytes) {
    const std::string& name = t.name;
    const int64_t count = static_cast<int64_t>(bytes.size()) / elementBytes(t.dtype);
    if (const auto it = overrides.find(name); it != overrides.end()) {
      const auto values = it->second(t);
      if (static_cast<int64_t>(values.size()) != count) throw std::invalid_argument("random weights: " + name);
      for (int64_t i = 0; i < count; ++i) store(t.dtype, bytes, i, values[static_cast<size_t>(i)]);
      return;
    }
    const uint64_t base = seed ^ nameHash(name);
    constexpr int64_t chunk = 1 << 16;
    const int64_t chunks = (count + chunk - 1) / chunk;
    if (t.dtype == "U32" || t.dtype == "I32") {
      at::parallel_for(0, chunks, 1, [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
          uint64_t state = base + static_cast<uint64_t>(c) * 0x632BE59BD9B4E019ull;
          const int64_t end = std::min(count, (c + 1) * chunk);
          for (int64_t i = c * chunk; i < end; ++i) {
            const auto word = static_cast<uint32_t>(splitmix(state));
            std::memcpy(bytes.data() + 4 * i, &word, 4);
          }
        }
      });
      return;
    }
    // Weights of a 4-bit linear are scale * (code - 7.5) for codes uniform on 0..15 (standard
    // deviation 4.61 * scale).
    const int64_t inputs = t.shape.size() == 2 ? t.shape[1] * 64 : 1;
    const double quantScale = 1.0 / (4.6097722 * std::sqrt(static_cast<double>(inputs)));
    const bool isScales = endsWith(name, ".scales");
    const bool isBiases = endsWith(name, ".biases");
    const bool isNorm = t.shape.size() == 1 && endsWith(name, ".weight");
    const bool isBias = endsWith(name, ".bias");
    const bool isConv = t.shape.size() == 4;
    const double convStd = isConv ? 1.0 / std::sqrt(static_cast<double>(t.shape[1] * t.shape[2] * t.shape[3])) : 1.0;
    at::parallel_for(0, chunks, 1, [&](int64_t first, int64_t last) {
      for (int64_t c = first; c < last; ++c) {
        uint64_t state = base + static_cast<uint64_t>(c) * 0x632BE59BD9B4E019ull;
        const int64_t end = std::min(count, (c + 1) * chunk);
        for (int64_t i = c * chunk; i < end; ++i) {
          double v;
          if (isScales) v = quantScale;
          else if (isBiases) v = -7.5 * quantScale;
          else if (isNorm) v = 1.0 + 0.1 * normal(state);
          else if (isBias) v = 0.02 * normal(state);
          else v = convStd * normal(state);
          store(t.dtype, bytes, i, static_cast<float>(v));
        }
      }
    });
  };
}

}  // namespace lumagen
