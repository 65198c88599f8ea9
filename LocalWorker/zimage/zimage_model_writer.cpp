#include "LocalWorker/zimage/zimage_model_writer.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/component_folder_writer.h"
#include "LocalWorker/zimage/zimage_weights.h"

namespace lumagen::zimage {

namespace {

using Json = nlohmann::ordered_json;

const char* const splitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";

}  // namespace

void ModelWriter::writeTokenizer(const std::filesystem::path& modelDirectory) {
  Json vocab = Json::object();
  const auto& bytes = QwenTokenizer::byteCharacters();
  for (int b = 0; b < 256; ++b) vocab[bytes[b]] = b;
  const std::string space = bytes[' '];
  const std::vector<std::pair<std::string, std::string>> merges = {
      {space, "a"}, {"t", "h"}, {"th", "e"}, {space, "the"}, {"i", "n"}, {"e", "r"}};
  Json mergeList = Json::array();
  int64_t id = 256;
  for (const auto& [left, right] : merges) {
    vocab[left + right] = id++;
    mergeList.push_back(Json::array({left, right}));
  }
  Json added = Json::array();
  for (const auto& [content, tokenID] : std::vector<std::pair<std::string, int64_t>>{
           {"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", 151645}}) {
    added.push_back(Json{{"id", tokenID}, {"content", content}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
  }
  const Json tokenizer = {
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         Json::array({Json{{"type", "Split"}, {"pattern", {{"Regex", splitPattern}}}, {"behavior", "Isolated"},
                           {"invert", false}},
                      Json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false},
                           {"use_regex", false}}})}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", mergeList}}},
  };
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
