// The klein transformer and VAE folder checks on sparse full-size folders of klein 4B: one change per
// case and the exact message, then loads of whole folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/model-core/tensor/component_folder_writer.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class KleinTransformerFolder : public ::testing::Test {
protected:
  void SetUp() override {
    std::random_device rd;
    model_ = fs::temp_directory_path() / ("klein-transformer-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(model_ / "transformer");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(model_, ec);
  }

  // The 4B layout shared out as the pins say: the first 375 names in order to "0.safetensors".
  std::vector<ComponentFolderWriter::Shard> shards(const std::map<std::string, TensorSpec>& table) const {
    std::vector<ComponentFolderWriter::Shard> out(2);
    out[0].file = "0.safetensors";
    out[1].file = "1.safetensors";
    for (auto& shard : out) shard.metadata = metadata_;
    size_t i = 0;
    for (const auto& [name, spec] : table) out[i++ < 375 ? 0 : 1].tensors.push_back({name, spec.dtype, spec.shape});
    // 4-byte words first, so that every tensor starts at an offset its element size divides.
    for (auto& shard : out)
      std::stable_partition(shard.tensors.begin(), shard.tensors.end(), [](const auto& t) { return t.dtype != "BF16"; });
    return out;
  }

  void write(const std::vector<ComponentFolderWriter::Shard>& s) const {
    ComponentFolderWriter::writeShards(model_ / "transformer", s, nullptr);
    ComponentFolderWriter::writeIndex(model_ / "transformer", s, metadata_);
  }

  json index() const { return json::parse(std::ifstream(model_ / "transformer" / "model.safetensors.index.json")); }
  void setIndex(const json& j) const { std::ofstream(model_ / "transformer" / "model.safetensors.index.json") << j.dump(); }

  std::string refusal(const KleinShardPins& pins = KleinVariant::klein4B.transformerShards()) const {
    try {
      KleinTransformerWeights::inspect(model_, KleinVariant::klein4B, pins);
    } catch (const KleinTransformerError& e) {
      EXPECT_EQ(e.errorCase(), KleinTransformerError::Case::invalidWeights);
      return e.what();
    }
    return "";
  }

  fs::path model_;
  std::map<std::string, std::string> metadata_{{"quantization_level", "4"}, {"mflux_version", "0.19.0"}};
  std::map<std::string, TensorSpec> table_ = KleinTransformerTables::expectedTensors(KleinVariant::klein4B.transformerLayout());
};

TEST_F(KleinTransformerFolder, ChecksOfTheIndexAndTheShards) {
  const std::string prefix = "Klein transformer weights: ";
  struct Case {
    const char* what;
    std::function<void()> change;
    KleinShardPins pins;
    std::string message;
  };
  const auto pins = KleinVariant::klein4B.transformerShards();
  const Case cases[] = {
      {"the 9B version in the index", [&] { auto j = index(); j["metadata"]["mflux_version"] = "0.20.0"; setIndex(j); }, pins,
       prefix + "index mflux_version 0.20.0, expected 0.19.0"},
      {"no quantization level", [&] { auto j = index(); j["metadata"].erase("quantization_level"); setIndex(j); }, pins,
       prefix + "index quantization_level nil, expected 4"},
      {"no metadata", [&] { auto j = index(); j.erase("metadata"); setIndex(j); }, pins,
       prefix + "unreadable model.safetensors.index.json"},
      {"a shard outside the folder",
       [&] { auto j = index(); j["weight_map"]["proj_out.weight"] = "../0.safetensors"; setIndex(j); }, pins,
       prefix + "unreadable model.safetensors.index.json"},
      {"one extra name", [&] { auto j = index(); j["weight_map"]["extra.weight"] = "1.safetensors"; setIndex(j); }, pins,
       prefix + "index tensor names differ from the Flux2 transformer layout; missing [], unexpected [\"extra.weight\"]"},
      {"a shard outside the pins", [] {}, {{"0.safetensors", 375}, {"1.safetensors", 12}, {"2.safetensors", 0}},
       prefix + "shard headers [\"0.safetensors\", \"1.safetensors\"] do not match the index shards [\"0.safetensors\", "
                "\"1.safetensors\"] and the pinned [\"0.safetensors\", \"1.safetensors\", \"2.safetensors\"]"},
      {"another pinned count", [] {}, {{"0.safetensors", 374}, {"1.safetensors", 13}},
       prefix + "0.safetensors holds 375 tensors, pinned 374"},
      {"a shard without metadata",
       [&] { auto s = shards(table_); s[0].metadata.clear(); write(s); }, pins,
       prefix + "0.safetensors metadata [:], expected quantization_level 4 and mflux_version 0.19.0"},
      {"a shard of the other variant",
       [&] { auto s = shards(table_); s[1].metadata["mflux_version"] = "0.20.0"; write(s); }, pins,
       prefix + "1.safetensors metadata [\"mflux_version\": \"0.20.0\", \"quantization_level\": \"4\"], expected "
                "quantization_level 4 and mflux_version 0.19.0"},
      {"a tensor in the other shard",
       [&] { auto j = index(); j["weight_map"][j["weight_map"].begin().key()] = "1.safetensors"; setIndex(j); }, pins,
       prefix + "0.safetensors tensors do not match the index assignment"},
      {"packed words stored as F32",
       [&] { auto t = table_; t["x_embedder.weight"].dtype = "F32"; auto s = shards(t); write(s); }, pins,
       prefix + "x_embedder.weight: stored F32 [3072, 16], expected U32 [3072, 16]"},
      {"a wrong shape",
       [&] { auto t = table_; t["proj_out.scales"].shape = {128, 47}; auto s = shards(t); write(s); }, pins,
       prefix + "proj_out.scales: stored BF16 [128, 47], expected BF16 [128, 48]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(shards(table_));
    EXPECT_EQ(refusal(), "");
    c.change();
    EXPECT_EQ(refusal(c.pins), c.message);
  }
  // An index that is not JSON is the parser's error; a missing index the file system's.
  std::ofstream(model_ / "transformer" / "model.safetensors.index.json") << "{";
  EXPECT_THROW(KleinTransformerWeights::inspect(model_, KleinVariant::klein4B), json::parse_error);
  fs::remove(model_ / "transformer" / "model.safetensors.index.json");
  EXPECT_THROW(KleinTransformerWeights::inspect(model_, KleinVariant::klein4B), std::system_error);
}

TEST_F(KleinTransformerFolder, LoadsEveryTensorOfTheFolder) {
  write(shards(table_));
  // A file that the index does not name is never read.
  std::ofstream(model_ / "transformer" / "9.safetensors") << "not a shard";
  const auto inspection = KleinTransformerWeights::inspect(model_, KleinVariant::klein4B);
  EXPECT_EQ(inspection.indexTensorCount, 387);
  ASSERT_EQ(inspection.shards.size(), 2u);
  EXPECT_EQ(inspection.shards[1].first, "1.safetensors");
  EXPECT_EQ(inspection.shards[1].second.entries.size(), 12u);
  const auto weights = KleinTransformerWeights::load(model_, KleinVariant::klein4B);
  EXPECT_EQ(weights.tensors.size(), 387u);
  EXPECT_EQ(weights.layout, KleinVariant::klein4B.transformerLayout());
  EXPECT_EQ(weights.tensor("single_transformer_blocks.19.attn.to_qkv_mlp_proj.weight").sizes(), (at::IntArrayRef{27648, 384}));
  EXPECT_EQ(weights.tensors.at("proj_out.weight").dtype, "U32");
  EXPECT_EQ(weights.tensor("proj_out.scales").scalar_type(), at::kBFloat16);
  // The 9B checks refuse the 4B folder by its version.
  EXPECT_THROW(KleinTransformerWeights::inspect(model_, KleinVariant::klein9B), KleinTransformerError);
}


// The VAE of a 4B folder in its one shard.
class KleinVAEFolder : public KleinTransformerFolder {
protected:
  void SetUp() override {
    KleinTransformerFolder::SetUp();
    fs::create_directories(model_ / "vae");
  }
  void writeVAE(const std::map<std::string, TensorSpec>& table, const std::vector<std::string>& second = {}) const {
    std::vector<ComponentFolderWriter::Shard> s(second.empty() ? 1 : 2);
    s[0].file = "0.safetensors";
    if (s.size() > 1) s[1].file = "1.safetensors";
    for (auto& shard : s) shard.metadata = metadata_;
    for (const auto& [name, spec] : table) {
      const bool moved = std::find(second.begin(), second.end(), name) != second.end();
      s[moved ? 1 : 0].tensors.push_back({name, spec.dtype, spec.shape});
    }
    for (auto& shard : s)
      std::stable_partition(shard.tensors.begin(), shard.tensors.end(), [](const auto& t) { return t.dtype != "BF16"; });
    ComponentFolderWriter::writeShards(model_ / "vae", s, nullptr);
    ComponentFolderWriter::writeIndex(model_ / "vae", s, metadata_);
  }
  json vaeIndex() const { return json::parse(std::ifstream(model_ / "vae" / "model.safetensors.index.json")); }
  void setVAEIndex(const json& j) const { std::ofstream(model_ / "vae" / "model.safetensors.index.json") << j.dump(); }
  std::string vaeRefusal(const KleinVariant& variant = KleinVariant::klein4B) const {
    try {
      KleinVAEWeights::inspect(model_, variant);
    } catch (const KleinTransformerError& e) {
      return e.what();
    }
    return "";
  }
  std::map<std::string, TensorSpec> vae_ = KleinVAELayout::tensors();
};

TEST_F(KleinVAEFolder, ChecksOfTheIndexAndTheShard) {
  const std::string prefix = "Klein transformer weights: ";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"the 9B version", [&] { auto j = vaeIndex(); j["metadata"]["mflux_version"] = "0.20.0"; setVAEIndex(j); },
       prefix + "index mflux_version 0.20.0, expected 0.19.0"},
      {"metadata holding a number", [&] { auto j = vaeIndex(); j["metadata"]["mflux_version"] = 19; setVAEIndex(j); },
       prefix + "unreadable model.safetensors.index.json"},
      {"a renamed statistic",
       [&] {
         auto j = vaeIndex();
         j["weight_map"].erase("bn.running_var");
         j["weight_map"]["bn.num_batches_tracked"] = "0.safetensors";
         setVAEIndex(j);
       },
       prefix + "index tensor names differ from the Flux2 VAE layout; missing [\"bn.running_var\"], unexpected "
                "[\"bn.num_batches_tracked\"]"},
      {"seven missing names",
       [&] {
         auto j = vaeIndex();
         for (const char* n : {"quant_conv.weight", "quant_conv.bias", "post_quant_conv.weight", "post_quant_conv.bias",
                               "bn.running_mean", "bn.running_var", "decoder.conv_out.bias"})
           j["weight_map"].erase(n);
         setVAEIndex(j);
       },
       prefix + "index tensor names differ from the Flux2 VAE layout; missing [\"bn.running_mean\", \"bn.running_var\", "
                "\"decoder.conv_out.bias\", \"post_quant_conv.bias\", \"post_quant_conv.weight\"], unexpected []"},
      {"two shards", [&] { writeVAE(vae_, {"bn.running_mean", "bn.running_var"}); },
       prefix + "shard headers [\"0.safetensors\", \"1.safetensors\"] do not match the index shards [\"0.safetensors\", "
                "\"1.safetensors\"] and the pinned [\"0.safetensors\"]"},
      {"a convolution stored as F32",
       [&] { auto t = vae_; t["decoder.conv_out.weight"].dtype = "F32"; writeVAE(t); },
       prefix + "decoder.conv_out.weight: stored F32 [3, 3, 3, 128], expected BF16 [3, 3, 3, 128]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeVAE(vae_);
    EXPECT_EQ(vaeRefusal(), "");
    c.change();
    EXPECT_EQ(vaeRefusal(), c.message);
  }
  // A shard without the quantisation level fails although the index is right.
  writeVAE(vae_);
  {
    std::vector<ComponentFolderWriter::Shard> s(1);
    s[0].file = "0.safetensors";
    s[0].metadata = {{"mflux_version", "0.19.0"}};
    for (const auto& [name, spec] : vae_) s[0].tensors.push_back({name, spec.dtype, spec.shape});
    std::stable_partition(s[0].tensors.begin(), s[0].tensors.end(), [](const auto& t) { return t.dtype != "BF16"; });
    ComponentFolderWriter::writeShards(model_ / "vae", s, nullptr);
  }
  EXPECT_EQ(vaeRefusal(), prefix + "0.safetensors metadata [\"mflux_version\": \"0.19.0\"], expected quantization_level 4 "
                                   "and mflux_version 0.19.0");
  // A 4B VAE inside a 9B folder.
  writeVAE(vae_);
  EXPECT_EQ(vaeRefusal(KleinVariant::klein9B), prefix + "index mflux_version 0.19.0, expected 0.20.0");
}

TEST_F(KleinVAEFolder, QuantisedShapesAndTheLoad) {
  // Checks of the stored quantisation on their own: a header whose packed words are twice as wide
  // implies 8 bits.
  std::map<std::string, std::string> weightMap;
  SafetensorsHeader header;
  header.metadata = metadata_;
  for (const auto& [name, spec] : vae_) {
    weightMap[name] = "0.safetensors";
    header.entries[name] = {spec.dtype, spec.shape, {}};
  }
  auto component = KleinComponent::vae(KleinVAEWeights::pinnedShards());
  component.expected["encoder.mid_block.attentions.0.to_q.weight"].shape = {512, 128};
  header.entries["encoder.mid_block.attentions.0.to_q.weight"].shape = {512, 128};
  try {
    KleinComponentWeights::validate(weightMap, metadata_, {{"0.safetensors", header}}, component, KleinVariant::klein4B);
    ADD_FAILURE() << "8-bit words were accepted";
  } catch (const KleinTransformerError& e) {
    EXPECT_STREQ(e.what(), "Klein transformer weights: encoder.mid_block.attentions.0.to_q: stored layout implies 8.0 bits "
                           "/ group size 64.0, expected 4 / 64");
  }

  writeVAE(vae_);
  const auto inspection = KleinVAEWeights::inspect(model_, KleinVariant::klein4B);
  EXPECT_EQ(inspection.indexTensorCount, 266);
  // The data section of the one shard holds the layout's 165,078,086 bytes.
  uint64_t headerLength = 0;
  std::ifstream(model_ / "vae" / "0.safetensors", std::ios::binary).read(reinterpret_cast<char*>(&headerLength), 8);
  EXPECT_EQ(fs::file_size(model_ / "vae" / "0.safetensors") - 8 - headerLength, 165078086u);
  const auto weights = KleinVAEWeights::load(model_, KleinVariant::klein4B);
  EXPECT_EQ(weights.tensors.size(), 266u);
  EXPECT_EQ(weights.tensor("decoder.conv_in.weight").sizes(), (at::IntArrayRef{512, 3, 3, 32}));
  EXPECT_EQ(weights.tensors.at("decoder.mid_block.attentions.0.to_v.weight").dtype, "U32");
}

}  // namespace
}  // namespace lumagen
