#pragma once
// The shared reading contract of pre-quantised component folders ("text_encoder", "transformer", "vae"):
// an index "model.safetensors.index.json" and safetensors shards, checked against the component's tensor
// table before any tensor data is touched, then loaded by memory map.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/model-core/tensor/safetensors_file.h"
#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

// A failed check of a component folder. what() is the description: descriptionPrefix + message.
class WeightLoadError : public std::runtime_error {
public:
  static constexpr const char* kindName = "WeightLoadError";
  explicit WeightLoadError(const std::string& message, const std::string& descriptionPrefix = "");
  const std::string& message() const { return message_; }

private:
  std::string message_;
};

// What a component contributes to the contract.
struct QuantizedComponent {
  std::string folder;             // sub-folder of the model folder
  std::string componentPrefix;    // before component-level messages ("vae: ")
  std::string tensorPrefix;       // before tensor-level messages ("vae ")
  std::string layoutName;         // in the name check ("Z-Image VAE layout")
  std::string descriptionPrefix;  // put before every message when the error is shown
  std::map<std::string, TensorSpec> layout;
  std::vector<std::pair<std::string, int64_t>> quantizedLinears;  // name prefix and input width
  bool readsMfluxVersion = true;
  // Whether the quantisation check reports inconsistent stored shapes as a message (transformer, VAE)
  // or treats them as an internal error of the layout (text encoder).
  bool reportsQuantizationMismatch = true;
  bool checksLoadedLayout = true;

  // The text encoder over a Qwen3 layout: "text_encoder", messages shown after "text encoder weights: ".
  static QuantizedComponent textEncoder(const TextEncoderLayout& layout);
};

struct ComponentInspection {
  int64_t tensorCount = 0;
  int64_t quantizedLinearCount = 0;
  std::map<std::string, int64_t> shards;  // shard file name -> tensors in its header
  std::string quantizationLevel;
  std::optional<std::string> mfluxVersion;
  int64_t bits = 4;
  int64_t groupSize = 64;
  bool operator==(const ComponentInspection&) const = default;
};

// JSON by the field names; "shards" as an object of numbers, "mfluxVersion" left out when absent.
void to_json(nlohmann::json& json, const ComponentInspection& inspection);
void from_json(const nlohmann::json& json, ComponentInspection& inspection);

struct ComponentWeights {
  std::map<std::string, StoredTensor> tensors;
  ComponentInspection inspection;
};

struct QuantizedComponentFolder {
  static constexpr const char* indexFileName = "model.safetensors.index.json";

  // Reads only the index and the shard headers. Returns the inspection and the shard names ascending.
  static std::pair<ComponentInspection, std::vector<std::string>> inspect(const std::filesystem::path& modelDirectory,
                                                                          const QuantizedComponent& component);

  // Inspects, then maps every shard. The shard files must stay unchanged while the tensors are in use.
  static ComponentWeights load(const std::filesystem::path& modelDirectory, const QuantizedComponent& component);

  // Reads every floating-point tensor (scales, offsets, norms, convolutions; not the packed codes, which
  // cannot be wrong) and fails with tensor prefix + name + ": stored values are not finite" at the
  // first NaN or infinity, in name order.
  static void requireFiniteValues(const ComponentWeights& weights, const QuantizedComponent& component);
};

}  // namespace lumagen
