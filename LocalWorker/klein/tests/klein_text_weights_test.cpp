// The klein text-encoder folder checks on sparse full-size klein 4B folders: one change per case and
// the exact message, before any tensor data is read.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/klein/klein_model_writer.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class KleinTextFolder : public ::testing::Test {
protected:
  void SetUp() override {
    model_ = fs::temp_directory_path() / ("klein-text-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(model_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(model_, ec);
  }

  // The 4B layout in two shards, sparse.
  std::vector<ComponentFolderWriter::Shard> write(const std::map<std::string, TensorSpec>& table) const {
    const auto shards = KleinModelWriter::shards(table, {{"0.safetensors", 600}, {"1.safetensors", 305}}, KleinVariant::klein4B);
    ComponentFolderWriter::writeShards(model_ / "text_encoder", shards, nullptr);
    ComponentFolderWriter::writeIndex(model_ / "text_encoder", shards, shards.front().metadata);
    return shards;
  }
  fs::path indexPath() const { return model_ / "text_encoder" / "model.safetensors.index.json"; }
  json index() const { return json::parse(std::ifstream(indexPath())); }
  void setIndex(const json& j) const { std::ofstream(indexPath()) << j.dump(); }

  std::string refusal(const KleinVariant& variant = KleinVariant::klein4B) const {
    try {
      KleinTextWeights::inspect(model_, variant);
    } catch (const KleinError& e) {
      EXPECT_EQ(e.errorCase(), KleinError::Case::invalidWeights);
      return e.what();
    } catch (const std::exception& e) {
      return std::string("passed on: ") + e.what();
    }
    return "";
  }

  fs::path model_;
  std::map<std::string, TensorSpec> table_ = TextEncoderLayout::qwen3_4B.expectedTensors();
};

TEST_F(KleinTextFolder, AWholeFolderPassesWith905Tensors) {
  write(table_);
  const auto inspection = KleinTextWeights::inspect(model_, KleinVariant::klein4B);
  EXPECT_EQ(inspection.indexTensorCount, 905);
  ASSERT_EQ(inspection.shards.size(), 2u);
  EXPECT_EQ(inspection.shards[0].first, "0.safetensors");
  // The layout's own writer shares it out under 2 GiB per shard the same way.
  fs::remove_all(model_);
  KleinModelWriter::writeComponent(model_, "text_encoder", KleinVariant::klein4B,
                                   KleinArchitecture::production(KleinVariant::klein4B), 0, true);
  EXPECT_EQ(KleinTextWeights::inspect(model_, KleinVariant::klein4B).indexTensorCount, 905);
}

TEST_F(KleinTextFolder, ChecksOfTheIndexAndTheShards) {
  const std::string prefix = "Klein text encoder weights: ";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
    KleinVariant variant = KleinVariant::klein4B;
  };
  const std::vector<Case> cases = {
      {"no version in the index", [&] { write(table_); auto j = index(); j["metadata"].erase("mflux_version"); setIndex(j); },
       prefix + "index mflux_version nil, expected 0.19.0"},
      {"a 4B version read as 9B", [&] { write(table_); }, prefix + "index mflux_version 0.19.0, expected 0.20.0",
       KleinVariant::klein9B},
      {"another quantisation level",
       [&] { write(table_); auto j = index(); j["metadata"]["quantization_level"] = "8"; setIndex(j); },
       prefix + "index quantization_level 8, expected 4"},
      {"no metadata", [&] { write(table_); auto j = index(); j.erase("metadata"); setIndex(j); },
       prefix + "unreadable model.safetensors.index.json"},
      {"12 names missing from the index",
       [&] {
         write(table_);
         auto j = index();
         for (int layer = 0; layer < 12; ++layer) j["weight_map"].erase("layers." + std::to_string(layer) + ".input_layernorm.weight");
         setIndex(j);
       },
       prefix + "index tensor names differ from the Qwen3 layout; missing [\"layers.0.input_layernorm.weight\", "
                "\"layers.1.input_layernorm.weight\", \"layers.10.input_layernorm.weight\", "
                "\"layers.11.input_layernorm.weight\", \"layers.2.input_layernorm.weight\"], unexpected []"},
      {"a norm stored as F32",
       [&] { auto t = table_; t["norm.weight"].dtype = "F32"; write(t); },
       prefix + "norm.weight: stored F32 [2560], expected BF16 [2560]"},
      {"a tensor the index assigns to the other shard",
       [&] { write(table_); auto j = index(); j["weight_map"]["norm.weight"] = j["weight_map"]["norm.weight"] == "0.safetensors" ? "1.safetensors" : "0.safetensors"; setIndex(j); },
       ""},
      {"a shard the index names but the disk lacks",
       [&] { write(table_); fs::remove(model_ / "text_encoder" / "1.safetensors"); }, "passed on"},
  };
  for (const auto& c : cases) {
    fs::remove_all(model_);
    c.change();
    const std::string got = refusal(c.variant);
    if (c.message.empty()) {
      EXPECT_NE(got.find("tensors do not match the index assignment"), std::string::npos) << c.what << ": " << got;
    } else if (c.message == "passed on") {
      EXPECT_EQ(got.rfind("passed on: ", 0), 0u) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.what;
    }
  }
  // A 9B folder that gives its version only in the shard headers fails the shard check.
  fs::remove_all(model_);
  const auto shards = KleinModelWriter::shards(TextEncoderLayout::qwen3_8B.expectedTensors(),
                                               {{"0.safetensors", 905}}, KleinVariant::klein4B);
  ComponentFolderWriter::writeShards(model_ / "text_encoder", shards, nullptr);
  ComponentFolderWriter::writeIndex(model_ / "text_encoder", shards,
                                    {{"quantization_level", "4"}, {"mflux_version", "0.20.0"}});
  EXPECT_EQ(refusal(KleinVariant::klein9B),
            prefix + "0.safetensors metadata [\"mflux_version\": \"0.19.0\", \"quantization_level\": \"4\"], expected "
                     "quantization_level 4 and mflux_version 0.20.0");
}

}  // namespace
}  // namespace lumagen
