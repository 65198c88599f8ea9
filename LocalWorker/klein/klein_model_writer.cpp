#include "LocalWorker/klein/klein_model_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/qwen_tokenizer_document.h"

namespace lumagen {

namespace {

using Json = nlohmann::ordered_json;

const char* const tokenizerFiles[] = {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja"};

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void KleinModelWriter::writeTokenizer(const std::filesystem::path& modelDirectory) {
  const Json tokenizer = qwenTokenizerDocument(qwenSampleMerges(), {{"<|endoftext|>", 151643},
                                                                    {"<|im_start|>", 151644},
                                                                    {"<|im_end|>", 151645},
                                                                    {"<think>", 151667},
                                                                    {"</think>", 151668}});
  const auto folder = modelDirectory / "tokenizer";
  std::filesystem::create_directories(folder);
  writeText(folder / "tokenizer.json", tokenizer.dump());
  writeText(folder / "tokenizer_config.json",
            Json{{"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}, {"model_max_length", 512}}.dump());
  writeText(folder / "chat_template.jinja",
            "{% for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n{% endfor %}");
}

QwenTokenizer::Pins KleinModelWriter::tokenizerPins(const std::filesystem::path& modelDirectory) {
  QwenTokenizer::Pins pins;
  for (const char* file : tokenizerFiles) pins[file] = KleinHashing::sha256HexOfFile(modelDirectory / "tokenizer" / file);
  return pins;
}

std::vector<ComponentFolderWriter::Shard> KleinModelWriter::shards(const std::map<std::string, TensorSpec>& table,
                                                                   const KleinShardPins& pins,
                                                                   const KleinVariant& variant) {
  const std::map<std::string, std::string> metadata = {{"quantization_level", KleinPins::quantizationLevel},
                                                       {"mflux_version", variant.expectedMfluxVersion()}};
  std::vector<ComponentFolderWriter::Shard> out;
  auto next = table.begin();
  for (const auto& [file, count] : pins) {
    ComponentFolderWriter::Shard shard{file, {}, metadata};
    for (int64_t i = 0; i < count && next != table.end(); ++i, ++next)
      shard.tensors.push_back({next->first, next->second.dtype, next->second.shape});
    std::stable_partition(shard.tensors.begin(), shard.tensors.end(), [](const auto& t) { return t.dtype != "BF16"; });
    out.push_back(std::move(shard));
  }
  if (next != table.end()) throw std::logic_error("the shard pins hold fewer tensors than the table");
  return out;
}

void KleinModelWriter::writeComponent(const std::filesystem::path& modelDirectory, const std::string& component,
                                      const KleinVariant& variant, const KleinArchitecture& architecture, uint64_t seed,
                                      bool sparse) {
  std::map<std::string, TensorSpec> table;
  KleinShardPins pins;
  if (component == "text_encoder") {
    table = architecture.textEncoder.expectedTensors();
    // Shards of at most 2 GiB, as the converter writes them.
    int64_t bytes = 0, shard = 0;
    for (const auto& [name, spec] : table) {
      int64_t n = 1;
      for (int64_t d : spec.shape) n *= d;
      n *= spec.dtype == "BF16" ? 2 : 4;
      if (bytes > 0 && bytes + n > (int64_t{2} << 30)) {
        ++shard;
        bytes = 0;
      }
      bytes += n;
      ++pins[std::to_string(shard) + ".safetensors"];
    }
  } else if (component == "transformer") {
    table = KleinTransformerTables::expectedTensors(architecture.transformer);
    pins = architecture.transformerShards;
  } else if (component == "vae") {
    table = KleinVAELayout::tensors(architecture.vae);
    pins = {{"0.safetensors", static_cast<int64_t>(table.size())}};
  } else {
    throw std::invalid_argument("no klein component " + component);
  }
  const auto planned = shards(table, pins, variant);
  const auto folder = modelDirectory / component;
  ComponentFolderWriter::writeIndex(folder, planned, planned.front().metadata);
  if (sparse) {
    ComponentFolderWriter::writeShards(folder, planned, nullptr);
    return;
  }
  const TextEncoderLayout text = architecture.textEncoder;
  const auto fill = ComponentFolderWriter::randomFill(
      seed, {{"rotary_emb.inv_freq",
              [text](const SafetensorsFile::PlannedTensor&) {
                std::vector<float> values;
                for (int64_t j = 0; j < text.headDimension / 2; ++j) {
                  values.push_back(static_cast<float>(
                      1.0 / std::pow(static_cast<double>(text.ropeTheta), 2.0 * static_cast<double>(j) / text.headDimension)));
                }
                return values;
              }},
             {"bn.running_var",
              [](const SafetensorsFile::PlannedTensor& t) {
                std::vector<float> values;
                for (int64_t i = 0; i < t.shape[0]; ++i) values.push_back(0.5f + static_cast<float>(i % 7) / 7.0f);
                return values;
              }},
             {"bn.running_mean", [](const SafetensorsFile::PlannedTensor& t) {
                std::vector<float> values;
                for (int64_t i = 0; i < t.shape[0]; ++i) values.push_back(static_cast<float>(i % 5) / 10.0f - 0.2f);
                return values;
              }}});
  ComponentFolderWriter::writeShards(folder, planned, &fill);
}

void KleinModelWriter::writeModel(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                  const KleinArchitecture& architecture, uint64_t seed) {
  writeTokenizer(modelDirectory);
  uint64_t s = seed;
  for (const char* component : {"text_encoder", "transformer", "vae"})
    writeComponent(modelDirectory, component, variant, architecture, s++);
}

}  // namespace lumagen
