#include "LocalWorker/klein/klein_component_weights.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

namespace lumagen {

namespace {

[[noreturn]] void fail(const KleinComponent& component, const std::string& message) {
  if (component.textSide) throw KleinError::invalidWeights(message);
  throw KleinTransformerError::invalidWeights(message);
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(), "cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  return text.str();
}

// A shard named by the index must be a file of the component folder itself.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string metadataText(const std::map<std::string, std::string>& metadata) {
  if (metadata.empty()) return "[:]";
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + key + "\": \"" + value + "\"";
  }
  return out + "]";
}

// A real number in its shortest form, with ".0" on whole numbers ("8.0", "21.333333333333332").
std::string realText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::vector<std::string> keysOf(const auto& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

}  // namespace

std::string kleinNameList(const std::vector<std::string>& names, size_t limit) {
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (limit > 0 && sorted.size() > limit) sorted.resize(limit);
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + sorted[i] + "\"";
  }
  return out + "]";
}

std::string kleinShapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

KleinComponent KleinComponent::transformer(const KleinVariant&, const KleinShardPins& pins,
                                           const KleinTransformerLayout& layout) {
  return {"transformer", "Flux2 transformer layout", KleinTransformerTables::expectedTensors(layout), pins, {}, false};
}

KleinComponent KleinComponent::vae(const KleinShardPins& pins, const KleinVAEChannels& channels) {
  KleinComponent out{"vae", "Flux2 VAE layout", KleinVAELayout::tensors(channels), pins, {}, false};
  for (const auto& m : KleinVAELayout::matrices(channels)) out.quantizedLinears.emplace_back(m.name, m.input);
  return out;
}

KleinComponent KleinComponent::textEncoder(const TextEncoderLayout& layout) {
  return {"text_encoder", "Qwen3 layout", layout.expectedTensors(), {}, {}, true};
}

void KleinComponentWeights::validate(const std::map<std::string, std::string>& weightMap,
                                     const std::map<std::string, std::string>& metadata,
                                     const std::map<std::string, SafetensorsHeader>& shards,
                                     const KleinComponent& component, const KleinVariant& variant) {
  const auto& pins = component.pins;
  const std::string level = KleinPins::quantizationLevel;
  const std::string version = variant.expectedMfluxVersion();
  const auto value = [&](const char* key) {
    const auto it = metadata.find(key);
    return it == metadata.end() ? std::string("nil") : it->second;
  };
  if (value("quantization_level") != level) fail(component, "index quantization_level " + value("quantization_level") + ", expected " + level);
  if (value("mflux_version") != version) fail(component, "index mflux_version " + value("mflux_version") + ", expected " + version);

  const auto& expected = component.expected;
  std::vector<std::string> missing, unexpected;
  for (const auto& [name, spec] : expected)
    if (!weightMap.contains(name)) missing.push_back(name);
  for (const auto& [name, file] : weightMap)
    if (!expected.contains(name)) unexpected.push_back(name);
  if (!missing.empty() || !unexpected.empty()) {
    fail(component, "index tensor names differ from the " + component.layoutName + "; missing " + kleinNameList(missing, 5) +
         ", unexpected " + kleinNameList(unexpected, 5));
  }

  std::set<std::string> indexFiles;
  for (const auto& [name, file] : weightMap) indexFiles.insert(file);
  const auto headerFiles = keysOf(shards);
  const auto pinnedFiles = keysOf(pins);
  const std::vector<std::string> indexList(indexFiles.begin(), indexFiles.end());
  if (component.textSide && headerFiles != indexList) {
    fail(component, "shard headers " + kleinNameList(headerFiles) + " do not match the index shards " + kleinNameList(indexList));
  }
  if (!component.textSide && (headerFiles != indexList || indexList != pinnedFiles)) {
    fail(component, "shard headers " + kleinNameList(headerFiles) + " do not match the index shards " + kleinNameList(indexList) +
         " and the pinned " + kleinNameList(pinnedFiles));
  }

  int64_t recorded = 0;
  for (const auto& [file, header] : shards) {
    const auto stored = [&](const char* key) {
      const auto it = header.metadata.find(key);
      return it == header.metadata.end() ? std::string() : it->second;
    };
    if (!header.metadata.contains("quantization_level") || stored("quantization_level") != level ||
        !header.metadata.contains("mflux_version") || stored("mflux_version") != version) {
      fail(component, file + " metadata " + metadataText(header.metadata) + ", expected quantization_level " + level +
           " and mflux_version " + version);
    }
    std::set<std::string> assigned;
    for (const auto& [name, shard] : weightMap)
      if (shard == file) assigned.insert(name);
    const auto present = keysOf(header.entries);
    if (std::vector<std::string>(assigned.begin(), assigned.end()) != present) {
      fail(component, file + " tensors do not match the index assignment");
    }
    const auto count = static_cast<int64_t>(header.entries.size());
    if (!component.textSide && count != pins.at(file)) fail(component, file + " holds " + std::to_string(count) + " tensors, pinned " + std::to_string(pins.at(file)));
    for (const auto& [name, entry] : header.entries) {
      const auto& want = expected.at(name);
      if (entry.dtype != want.dtype || entry.shape != want.shape) {
        fail(component, name + ": stored " + entry.dtype + " " + kleinShapeText(entry.shape) + ", expected " + want.dtype + " " +
             kleinShapeText(want.shape));
      }
      ++recorded;
    }
  }
  if (component.quantizedLinears.empty() && !component.textSide) return;

  const auto layoutSize = static_cast<int64_t>(expected.size());
  if (recorded != layoutSize) {
    fail(component, "shards hold " + std::to_string(recorded) + " tensors, expected " + std::to_string(layoutSize));
  }
  const auto lastDimension = [&](const std::string& name) -> int64_t {
    for (const auto& [file, header] : shards) {
      const auto it = header.entries.find(name);
      if (it != header.entries.end()) return it->second.shape.empty() ? -1 : it->second.shape.back();
    }
    return -1;
  };
  for (const auto& [name, input] : component.quantizedLinears) {
    const int64_t packed = lastDimension(name + ".weight");
    const int64_t groups = lastDimension(name + ".scales");
    if (packed < 0 || groups < 1) fail(component, name + ": weight or scales missing from the shard headers");
    const double bits = 32.0 * static_cast<double>(packed) / static_cast<double>(input);
    const double group = static_cast<double>(input) / static_cast<double>(groups);
    if (bits != 4.0 || group != 64.0) {
      fail(component, name + ": stored layout implies " + realText(bits) + " bits / group size " + realText(group) +
           ", expected 4 / 64");
    }
  }
}

KleinComponentWeights::Inspection KleinComponentWeights::inspect(const std::filesystem::path& modelDirectory,
                                                                 const KleinComponent& component,
                                                                 const KleinVariant& variant) {
  const auto folder = modelDirectory / component.folder;
  const auto index = nlohmann::json::parse(readWhole(folder / indexFileName));
  const std::string unreadable = std::string("unreadable ") + indexFileName;
  if (!index.is_object()) fail(component, unreadable);
  const auto map = index.find("weight_map");
  const auto meta = index.find("metadata");
  if (map == index.end() || !map->is_object() || meta == index.end() || !meta->is_object()) fail(component, unreadable);
  std::map<std::string, std::string> weightMap, metadata;
  for (const auto& [name, file] : map->items()) {
    if (!file.is_string() || !plainFileName(file.get<std::string>())) fail(component, unreadable);
    weightMap[name] = file.get<std::string>();
  }
  for (const auto& [key, text] : meta->items()) {
    if (!text.is_string()) fail(component, unreadable);
    metadata[key] = text.get<std::string>();
  }
  std::map<std::string, SafetensorsHeader> shards;
  for (const auto& [name, file] : weightMap)
    if (!shards.contains(file)) shards.emplace(file, SafetensorsHeader::contentsOf(folder / file));
  validate(weightMap, metadata, shards, component, variant);
  Inspection out;
  out.indexTensorCount = static_cast<int64_t>(weightMap.size());
  for (auto& [file, header] : shards) out.shards.emplace_back(file, std::move(header));
  return out;
}

std::map<std::string, StoredTensor> KleinComponentWeights::load(const std::filesystem::path& modelDirectory,
                                                                const KleinComponent& component,
                                                                const KleinVariant& variant) {
  const auto inspection = inspect(modelDirectory, component, variant);
  std::map<std::string, StoredTensor> tensors;
  for (const auto& [file, header] : inspection.shards) {
    auto contents = SafetensorsFile::load(modelDirectory / component.folder / file);
    for (auto& [name, stored] : contents.tensors) {
      if (!tensors.emplace(name, std::move(stored)).second) fail(component, name + " is stored in more than one shard");
    }
  }
  if (static_cast<int64_t>(tensors.size()) != inspection.indexTensorCount) {
    fail(component, "loaded " + std::to_string(tensors.size()) + " tensors, expected " + std::to_string(inspection.indexTensorCount));
  }
  for (const auto& [name, spec] : component.expected) {
    const auto it = tensors.find(name);
    const bool same = it != tensors.end() && it->second.dtype == spec.dtype &&
                      it->second.tensor.sizes() == at::IntArrayRef(spec.shape);
    if (!same) fail(component, name + ": loaded tensor differs from the stored layout");
  }
  return tensors;
}

KleinComponentWeights::Inspection KleinTransformerWeights::inspect(const std::filesystem::path& modelDirectory,
                                                                   const KleinVariant& variant, const KleinShardPins& pins) {
  return KleinComponentWeights::inspect(modelDirectory, KleinComponent::transformer(variant, pins), variant);
}

KleinTransformerWeights KleinTransformerWeights::load(const std::filesystem::path& modelDirectory,
                                                      const KleinVariant& variant, const KleinShardPins& pins) {
  return load(modelDirectory, variant, pins, variant.transformerLayout());
}

KleinTransformerWeights KleinTransformerWeights::load(const std::filesystem::path& modelDirectory,
                                                      const KleinVariant& variant, const KleinShardPins& pins,
                                                      const KleinTransformerLayout& layout) {
  KleinTransformerWeights out;
  out.tensors = KleinComponentWeights::load(modelDirectory, KleinComponent::transformer(variant, pins, layout), variant);
  out.layout = layout;
  return out;
}

const KleinShardPins& KleinVAEWeights::pinnedShards() {
  static const KleinShardPins pins{{"0.safetensors", 266}};
  return pins;
}

KleinComponentWeights::Inspection KleinVAEWeights::inspect(const std::filesystem::path& modelDirectory,
                                                           const KleinVariant& variant, const KleinShardPins& pins) {
  return KleinComponentWeights::inspect(modelDirectory, KleinComponent::vae(pins), variant);
}

KleinVAEWeights KleinVAEWeights::load(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                      const KleinShardPins& pins, const KleinVAEChannels& channels) {
  KleinVAEWeights out;
  out.tensors = KleinComponentWeights::load(modelDirectory, KleinComponent::vae(pins, channels), variant);
  return out;
}

KleinComponentWeights::Inspection KleinTextWeights::inspect(const std::filesystem::path& modelDirectory,
                                                            const KleinVariant& variant) {
  return KleinComponentWeights::inspect(modelDirectory, KleinComponent::textEncoder(variant.textEncoderLayout()), variant);
}

KleinTextWeights KleinTextWeights::load(const std::filesystem::path& modelDirectory, const KleinVariant& variant) {
  return load(modelDirectory, variant, variant.textEncoderLayout());
}

KleinTextWeights KleinTextWeights::load(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                        const TextEncoderLayout& layout) {
  KleinTextWeights out;
  out.tensors = KleinComponentWeights::load(modelDirectory, KleinComponent::textEncoder(layout), variant);
  out.layout = layout;
  return out;
}

}  // namespace lumagen
