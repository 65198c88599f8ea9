#include "LocalWorker/model-core/tensor/quantized_component_folder.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include <ATen/Parallel.h>

#include <atomic>

#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::string namesText(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += "\"" + names[i] + "\"";
  }
  return s + "]";
}

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(), "cannot read " + file.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  return out.str();
}

std::string loadedTypeName(const StoredTensor& t) {
  // MLX names: only these three can match a layout.
  if (t.dtype == "BF16" && t.tensor.scalar_type() == at::kBFloat16) return "BF16";
  if (t.dtype == "F32" && t.tensor.scalar_type() == at::kFloat) return "F32";
  if (t.dtype == "U32" && t.tensor.scalar_type() == at::kInt) return "U32";
  return std::string(c10::toString(t.tensor.scalar_type()));
}

}  // namespace

void to_json(nlohmann::json& json, const ComponentInspection& i) {
  json = nlohmann::json{{"tensorCount", i.tensorCount}, {"quantizedLinearCount", i.quantizedLinearCount},
                        {"shards", i.shards},           {"quantizationLevel", i.quantizationLevel}};
  if (i.mfluxVersion.has_value()) json["mfluxVersion"] = *i.mfluxVersion;
  json["bits"] = i.bits;
  json["groupSize"] = i.groupSize;
}

void from_json(const nlohmann::json& json, ComponentInspection& i) {
  json.at("tensorCount").get_to(i.tensorCount);
  json.at("quantizedLinearCount").get_to(i.quantizedLinearCount);
  json.at("shards").get_to(i.shards);
  json.at("quantizationLevel").get_to(i.quantizationLevel);
  i.mfluxVersion.reset();
  if (const auto it = json.find("mfluxVersion"); it != json.end()) i.mfluxVersion = it->get<std::string>();
  json.at("bits").get_to(i.bits);
  json.at("groupSize").get_to(i.groupSize);
}

WeightLoadError::WeightLoadError(const std::string& message, const std::string& descriptionPrefix)
    : std::runtime_error(descriptionPrefix + message), message_(message) {}

QuantizedComponent QuantizedComponent::textEncoder(const TextEncoderLayout& layout) {
  QuantizedComponent c;
  c.folder = "text_encoder";
  c.componentPrefix = "";
  c.tensorPrefix = "";
  c.layoutName = "Qwen3 layout";
  c.descriptionPrefix = "text encoder weights: ";
  c.layout = layout.expectedTensors();
  for (const auto& q : layout.quantizedLinears()) c.quantizedLinears.emplace_back(q.name, q.input);
  c.readsMfluxVersion = false;
  c.reportsQuantizationMismatch = false;
  c.checksLoadedLayout = false;
  return c;
}

std::pair<ComponentInspection, std::vector<std::string>> QuantizedComponentFolder::inspect(
    const std::filesystem::path& modelDirectory, const QuantizedComponent& component) {
  const std::string& p = component.componentPrefix;
  const std::string& q = component.tensorPrefix;
  auto fail = [&](const std::string& message) { throw WeightLoadError(message, component.descriptionPrefix); };
  const std::filesystem::path folder = modelDirectory / component.folder;

  // 1-2: read and parse; both kinds of failure pass through unchanged.
  const std::string text = readWholeFile(folder / indexFileName);
  const nlohmann::json index = nlohmann::json::parse(text);

  // 3: shape of the index.
  const std::string unreadable = p + "unreadable " + indexFileName;
  if (!index.is_object()) fail(unreadable);
  const auto weightMapIt = index.find("weight_map");
  const auto metadataIt = index.find("metadata");
  if (weightMapIt == index.end() || metadataIt == index.end() || !weightMapIt->is_object() ||
      !metadataIt->is_object()) {
    fail(unreadable);
  }
  std::map<std::string, std::string> weightMap;
  for (const auto& [name, value] : weightMapIt->items()) {
    if (!value.is_string() || !isPlainFileName(value.get<std::string>())) fail(unreadable);
    weightMap[name] = value.get<std::string>();
  }
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : metadataIt->items()) {
    if (!value.is_string()) fail(unreadable);
    metadata[key] = value.get<std::string>();
  }

  // 4: quantisation level of the index.
  const auto level = metadata.find("quantization_level");
  if (level == metadata.end() || level->second != "4") {
    fail(p + "index quantization_level " + (level == metadata.end() ? std::string("nil") : level->second) +
         ", expected 4");
  }

  // 5: names against the layout (both maps iterate in byte order).
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  for (const auto& [name, spec] : component.layout) {
    if (!weightMap.contains(name)) missing.push_back(name);
  }
  for (const auto& [name, shard] : weightMap) {
    if (!component.layout.contains(name)) unexpected.push_back(name);
  }
  if (!missing.empty() || !unexpected.empty()) {
    if (missing.size() > 5) missing.resize(5);
    if (unexpected.size() > 5) unexpected.resize(5);
    fail(p + "index tensor names differ from the " + component.layoutName + "; missing " + namesText(missing) +
         ", unexpected " + namesText(unexpected));
  }

  // 6: shards in ascending order.
  std::set<std::string> shardSet;
  for (const auto& [name, shard] : weightMap) shardSet.insert(shard);
  const std::vector<std::string> shards(shardSet.begin(), shardSet.end());

  ComponentInspection inspection;
  inspection.tensorCount = static_cast<int64_t>(weightMap.size());
  inspection.quantizedLinearCount = static_cast<int64_t>(component.quantizedLinears.size());
  inspection.quantizationLevel = level->second;
  std::map<std::string, SafetensorsEntry> stored;

  // 7: every shard header.
  for (const auto& shard : shards) {
    const SafetensorsHeader header = SafetensorsHeader::contentsOf(folder / shard);
    const auto shardLevel = header.metadata.find("quantization_level");
    if (shardLevel == header.metadata.end() || shardLevel->second != "4") {
      fail(p + shard + " metadata quantization_level " +
           (shardLevel == header.metadata.end() ? std::string("nil") : shardLevel->second));
    }
    if (component.readsMfluxVersion) {
      const auto version = header.metadata.find("mflux_version");
      if (version != header.metadata.end()) {
        if (inspection.mfluxVersion.has_value() && *inspection.mfluxVersion != version->second) {
          fail(p + "shards disagree on mflux_version (" + *inspection.mfluxVersion + " vs " + version->second + ")");
        }
        if (!inspection.mfluxVersion.has_value()) inspection.mfluxVersion = version->second;
      }
    }
    std::set<std::string> assigned;
    for (const auto& [name, s] : weightMap) {
      if (s == shard) assigned.insert(name);
    }
    std::set<std::string> present;
    for (const auto& [name, entry] : header.entries) present.insert(name);
    if (present != assigned) fail(p + shard + " tensors do not match the index assignment");
    for (const auto& [name, entry] : header.entries) {
      const TensorSpec& expected = component.layout.at(name);
      if (entry.dtype != expected.dtype || entry.shape != expected.shape) {
        fail(q + name + ": stored " + entry.dtype + " " + shapeText(entry.shape) + ", expected " + expected.dtype +
             " " + shapeText(expected.shape));
      }
    }
    inspection.shards[shard] = static_cast<int64_t>(header.entries.size());
    for (const auto& [name, entry] : header.entries) stored[name] = entry;
  }

  // 8: the stored shapes of every quantised linear must show 4 bits and groups of 64.
  for (const auto& [name, input] : component.quantizedLinears) {
    const auto w = stored.find(name + ".weight");
    const auto s = stored.find(name + ".scales");
    const bool absent = w == stored.end() || s == stored.end() || w->second.shape.empty() || s->second.shape.empty();
    int64_t bits = 0;
    int64_t group = 0;
    if (!absent) {
      const int64_t wl = w->second.shape.back();
      const int64_t sl = s->second.shape.back();
      bits = input != 0 ? (wl * 32) / input : 0;
      group = sl != 0 ? input / sl : 0;
    }
    if (!component.reportsQuantizationMismatch) {
      if (absent || bits != 4 || group != 64) {
        throw std::logic_error("quantised linear " + name + " is inconsistent with its own layout");
      }
      continue;
    }
    if (absent) fail(q + name + ": weight or scales missing from the shard headers");
    if (bits != 4 || group != 64) {
      fail(q + name + ": stored shapes imply bits " + std::to_string(bits) + ", group size " + std::to_string(group));
    }
  }
  inspection.bits = 4;
  inspection.groupSize = 64;
  return {inspection, shards};
}

ComponentWeights QuantizedComponentFolder::load(const std::filesystem::path& modelDirectory,
                                                const QuantizedComponent& component) {
  auto [inspection, shards] = inspect(modelDirectory, component);
  const std::filesystem::path folder = modelDirectory / component.folder;
  ComponentWeights weights;
  for (const auto& shard : shards) {
    auto contents = SafetensorsFile::load(folder / shard);
    for (auto& [name, tensor] : contents.tensors) weights.tensors.insert_or_assign(name, std::move(tensor));
  }
  if (static_cast<int64_t>(weights.tensors.size()) != inspection.tensorCount) {
    throw WeightLoadError(component.componentPrefix + "loaded " + std::to_string(weights.tensors.size()) +
                              " tensors, expected " + std::to_string(inspection.tensorCount),
                          component.descriptionPrefix);
  }
  if (component.checksLoadedLayout) {
    for (const auto& [name, spec] : component.layout) {
      const auto it = weights.tensors.find(name);
      const bool matches = it != weights.tensors.end() && loadedTypeName(it->second) == spec.dtype &&
                           std::vector<int64_t>(it->second.tensor.sizes().begin(), it->second.tensor.sizes().end()) ==
                               spec.shape;
      if (!matches) {
        throw WeightLoadError(component.tensorPrefix + name + ": loaded tensor differs from the stored layout",
                              component.descriptionPrefix);
      }
    }
  }
  weights.inspection = std::move(inspection);
  return weights;
}

namespace {

// Whether every value is finite: for the 16-bit floats an exponent field of all ones is NaN or infinity.
bool allFinite(const StoredTensor& stored) {
  const auto& t = stored.tensor;
  const int64_t n = t.numel();
  std::atomic<bool> finite{true};
  if (stored.dtype == "BF16" || stored.dtype == "F16") {
    const auto* bits = static_cast<const uint16_t*>(t.data_ptr());
    const uint16_t mask = stored.dtype == "BF16" ? 0x7F80 : 0x7C00;
    at::parallel_for(0, n, 1 << 16, [&](int64_t begin, int64_t end) {
      bool ok = true;
      for (int64_t i = begin; i < end; ++i) ok &= (bits[i] & mask) != mask;
      if (!ok) finite = false;
    });
  } else if (stored.dtype == "F32") {
    const auto* words = static_cast<const uint32_t*>(t.data_ptr());
    at::parallel_for(0, n, 1 << 16, [&](int64_t begin, int64_t end) {
      bool ok = true;
      for (int64_t i = begin; i < end; ++i) ok &= (words[i] & 0x7F800000u) != 0x7F800000u;
      if (!ok) finite = false;
    });
  }
  return finite;
}

}  // namespace

void QuantizedComponentFolder::requireFiniteValues(const ComponentWeights& weights, const QuantizedComponent& component) {
  for (const auto& [name, stored] : weights.tensors) {
    if (!stored.tensor.is_contiguous()) continue;
    if (!allFinite(stored)) {
      throw WeightLoadError(component.tensorPrefix + name + ": stored values are not finite", component.descriptionPrefix);
    }
  }
}

}  // namespace lumagen
