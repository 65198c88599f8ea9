#include "LocalWorker/zimage/zimage_model_writer.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/qwen_tokenizer_document.h"
#include "LocalWorker/model-core/tensor/component_folder_writer.h"
#include "LocalWorker/zimage/zimage_weights.h"

namespace lumagen::zimage {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

void ModelWriter::writeTokenizer(const std::filesystem::path& modelDirectory) {
  const Json tokenizer = qwenTokenizerDocument(
      qwenSampleMerges(), {{"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", 151645}});
  std::filesystem::create_directories(modelDirectory / "tokenizer");
  std::ofstream out(modelDirectory / "tokenizer" / "tokenizer.json", std::ios::binary | std::ios::trunc);
  out << tokenizer.dump();
  if (!out) throw std::runtime_error("cannot write the tokenizer of " + modelDirectory.string());
}

void ModelWriter::writeComponent(const std::filesystem::path& modelDirectory, Component component,
                                 const Architecture& architecture, uint64_t seed, int64_t maxShardBytes, bool sparse) {
  const QuantizedComponent c = componentOf(component, architecture);
  std::map<std::string, std::string> shardMetadata = {{"quantization_level", "4"}};
  if (component != Component::textEncoder) shardMetadata["mflux_version"] = "0.9.0";
  const auto shards = ComponentFolderWriter::plan(c.layout, maxShardBytes, shardMetadata);
  const auto folder = modelDirectory / c.folder;
  ComponentFolderWriter::writeIndex(folder, shards, {{"quantization_level", "4"}});
  if (sparse) {
    ComponentFolderWriter::writeShards(folder, shards, nullptr);
    return;
  }
  const TextEncoderLayout& text = architecture.textEncoder;
  const auto fill = ComponentFolderWriter::randomFill(
      seed, {{"rotary_emb.inv_freq", [text](const SafetensorsFile::PlannedTensor&) {
                std::vector<float> values;
                for (int64_t j = 0; j < text.headDimension / 2; ++j) {
                  values.push_back(static_cast<float>(
                      1.0 / std::pow(static_cast<double>(text.ropeTheta), 2.0 * j / text.headDimension)));
                }
                return values;
              }}});
  ComponentFolderWriter::writeShards(folder, shards, &fill);
}

void ModelWriter::writeModel(const std::filesystem::path& modelDirectory, const Architecture& architecture,
                             uint64_t seed, int64_t maxShardBytes) {
  writeTokenizer(modelDirectory);
  for (Component c : {Component::textEncoder, Component::transformer, Component::vae}) {
    writeComponent(modelDirectory, c, architecture, seed + static_cast<uint64_t>(c), maxShardBytes);
  }
}

}  // namespace lumagen::zimage
