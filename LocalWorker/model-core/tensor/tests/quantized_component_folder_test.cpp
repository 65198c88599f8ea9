/*
 * Builds model folders of sparse shard files in a scratch directory and runs
 * QuantizedComponentFolder::inspect and load on them, so full-size layouts are tested with almost
 * no data on disk. The fixture derives its state in one chain: the expected layout is split into
 * two shards, and the shard split is inverted into the index's weight map. Tests change one link
 * of that chain, write the files again and compare the exact error text. Files are written before
 * inspect or load runs, since both work from what is on disk.
 */
#include "LocalWorker/model-core/tensor/quantized_component_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using Layout = std::map<std::string, TensorSpec>;

// Element size times every dimension, so BF16 [2560, 152] gives 2 * 2560 * 152 = 778240 bytes, and
// an empty shape counts as one element. A dtype that is absent from the table throws from at().
int64_t byteCount(const TensorSpec& spec) {
  int64_t n = SafetensorsHeader::dtypeByteSizes().at(spec.dtype);
  for (int64_t d : spec.shape) n *= d;
  return n;
}

// A shard with a real header whose data section is a hole: full-size offsets, no bytes written.
void writeSparseShard(const fs::path& file, const Layout& tensors, const nlohmann::json& metadata) {
  // The ordered object keeps insertion order, so "__metadata__" comes first in the header text and
  // the tensors follow in name order, matching their offsets.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  // Null metadata leaves the key out altogether, which is how a test gets a shard with no metadata
  // block.
  if (!metadata.is_null()) header["__metadata__"] = metadata;
  int64_t offset = 0;
  for (const auto& [name, spec] : tensors) {
    // Offsets count from the start of the data section, not of the file, and each tensor begins
    // where the one before it ended, without gaps.
    header[name] = {{"dtype", spec.dtype}, {"shape", spec.shape}, {"data_offsets", {offset, offset + byteCount(spec)}}};
    offset += byteCount(spec);
  }
  const std::string text = header.dump();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  uint64_t n = text.size();
  // The header length goes out as eight bytes, lowest first, whatever the host's byte order: 300
  // becomes 0x2C, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(n >> (8 * i)));
  out << text;
  out.close();
  // The stream must be closed first so that the header is on disk before the file is extended. The
  // length covers prefix, header and all data, and the added range reads as zeros. A failed
  // assertion returns from this helper only; the calling test goes on.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(8 + n + offset)), 0);
}

class ComponentFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // One directory per test name keeps the tests of this fixture apart, and removing it first
    // clears what an aborted run left behind.
    model_ = fs::path(VARDEL_BINARY_DIR) / "tensor-test-tmp" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(model_);
    fs::create_directories(model_ / "text_encoder");
    layout_ = TextEncoderLayout::qwen3_4B.expectedTensors();
    // Two shards: layers 0-17 and everything else.
    for (const auto& [name, spec] : layout_) {
      // stoi stops at the dot, so "layers.12.mlp.up_proj.scales" yields 12 and goes to the first
      // shard. The prefix test has to come first, because stoi would throw on a name such as
      // "norm.weight".
      const bool first = name.starts_with("layers.") && std::stoi(name.substr(7)) < 18;
      shards_[first ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors"][name] = spec;
    }
    for (const auto& [shard, tensors] : shards_) {
      // Inverts the split: the index maps each tensor name to its shard, and both views must agree
      // for a folder to be valid.
      for (const auto& [name, spec] : tensors) weightMap_[name] = shard;
    }
    // Read only when shards are written, so a test that changes it must call writeShards
    // afterwards for the change to reach the files.
    metadata_ = {{"quantization_level", "4"}, {"mflux_version", "0.9.0"}};
  }
  void TearDown() override { fs::remove_all(model_); }

  fs::path folder() const { return model_ / "text_encoder"; }

  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // inspect can read it. An earlier index is overwritten.
  void writeIndex(const nlohmann::json& index) {
    std::ofstream(folder() / QuantizedComponentFolder::indexFileName) << index.dump();
  }
  // Built anew from weightMap_ on each call, so edits to the map show up in the next index
  // written.
  nlohmann::json index() const { return {{"metadata", {{"quantization_level", "4"}}}, {"weight_map", weightMap_}}; }
  void writeShards() {
    for (const auto& [shard, tensors] : shards_) writeSparseShard(folder() / shard, tensors, metadata_);
  }
  void writeValid() {
    writeIndex(index());
    writeShards();
  }

  // Gives the message of a WeightLoadError as text, copied before the exception is gone. Other
  // exception types pass through and fail the test, which is why tests expecting those call
  // inspect directly.
  std::string inspectError() {
    try {
      QuantizedComponentFolder::inspect(model_, QuantizedComponent::textEncoder(TextEncoderLayout::qwen3_4B));
    } catch (const WeightLoadError& e) {
      return e.what();
    }
    return "(no error)";
  }

  fs::path model_;
  Layout layout_;
  std::map<std::string, Layout> shards_;
  std::map<std::string, std::string> weightMap_;
  nlohmann::json metadata_;
};

TEST(TextEncoderLayout, TablesHaveTheCheckpointCountsAndShapes) {
  for (const auto& layout : {TextEncoderLayout::qwen3_4B, TextEncoderLayout::qwen3_8B}) {
    const auto tensors = layout.expectedTensors();
    // 36 layers of 25 tensors (seven linears with three tensors each, plus four norms) make 900;
    // the embedding triplet, the final norm and inv_freq add five.
    EXPECT_EQ(tensors.size(), 905u);
    EXPECT_EQ(tensors.at("rotary_emb.inv_freq"), (TensorSpec{"F32", {64}}));
    EXPECT_EQ(tensors.at("layers.7.self_attn.k_norm.weight"), (TensorSpec{"BF16", {128}}));
    const auto linears = layout.quantizedLinears();
    // Seven linears in each of 36 layers plus the embedding: 252 + 1. The assertion stops here on
    // a mismatch, so front() and back() are not called on an empty list.
    ASSERT_EQ(linears.size(), 253u);
    EXPECT_EQ(linears.front(), (TextEncoderLayout::Quantized{"embed_tokens", 151936, layout.hiddenSize}));
    EXPECT_EQ(linears.back().name, "layers.35.mlp.down_proj");
  }
  const auto small = TextEncoderLayout::qwen3_4B.expectedTensors();
  // One U32 word holds eight 4-bit codes and one scale serves 64 inputs. With 9728 inputs that
  // makes 9728 / 8 = 1216 words and 9728 / 64 = 152 scales per row.
  EXPECT_EQ(small.at("layers.35.mlp.down_proj.weight"), (TensorSpec{"U32", {2560, 1216}}));
  EXPECT_EQ(small.at("layers.35.mlp.down_proj.scales"), (TensorSpec{"BF16", {2560, 152}}));
  EXPECT_EQ(small.at("layers.0.self_attn.o_proj.weight"), (TensorSpec{"U32", {2560, 512}}));
  EXPECT_EQ(small.at("embed_tokens.biases"), (TensorSpec{"BF16", {151936, 40}}));
  const auto large = TextEncoderLayout::qwen3_8B.expectedTensors();
  // The larger layout follows the same arithmetic: 12288 inputs give 1536 words, and the 4096
  // inputs of gate_proj give 64 scales.
  EXPECT_EQ(large.at("layers.3.mlp.down_proj.weight"), (TensorSpec{"U32", {4096, 1536}}));
  EXPECT_EQ(large.at("layers.3.mlp.gate_proj.scales"), (TensorSpec{"BF16", {12288, 64}}));
  EXPECT_EQ(TextEncoderLayout::qwen3_4B.quantizedLinears(2)[3],
            (TextEncoderLayout::Quantized{"layers.2.self_attn.o_proj", 2560, 4096}));
}

TEST_F(ComponentFolderTest, FullSizeSparseFolderInspectsAndMapsWithoutReadingData) {
  writeValid();
  const auto component = QuantizedComponent::textEncoder(TextEncoderLayout::qwen3_4B);
  const auto [inspection, shards] = QuantizedComponentFolder::inspect(model_, component);
  EXPECT_EQ(inspection.tensorCount, 905);
  EXPECT_EQ(inspection.quantizationLevel, "4");
  EXPECT_EQ(inspection.bits, 4);
  EXPECT_EQ(inspection.groupSize, 64);
  EXPECT_FALSE(inspection.mfluxVersion.has_value());  // the text encoder does not read it
  EXPECT_EQ(shards, (std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
  // Layers 0 to 17 hold 18 * 25 = 450 tensors, which leaves 455 for the second shard, including
  // the five that belong to no layer.
  EXPECT_EQ(inspection.shards.at(shards[0]), 18 * 25);
  EXPECT_EQ(inspection.shards.at(shards[1]), 905 - 18 * 25);

  const auto weights = QuantizedComponentFolder::load(model_, component);
  EXPECT_EQ(weights.tensors.size(), 905u);
  const auto& down = weights.tensors.at("layers.35.mlp.down_proj.weight");
  EXPECT_EQ(down.dtype, "U32");
  // The tensor type is signed 32-bit while the dtype string still says U32, so code that unpacks
  // the codes has to treat the words as unsigned.
  EXPECT_EQ(down.tensor.scalar_type(), at::kInt);
  EXPECT_EQ(down.tensor.sizes(), (at::IntArrayRef{2560, 1216}));
  EXPECT_EQ(weights.inspection, inspection);
}

// The shards stay valid throughout and only the index is replaced, so each message comes from the
// index alone.
TEST_F(ComponentFolderTest, IndexFailures) {
  writeShards();
  const std::string p = "text encoder weights: ";
  auto withMetadata = [&](const nlohmann::json& metadata) {
    auto i = index();
    i["metadata"] = metadata;
    return i;
  };
  auto withMap = [&](std::map<std::string, std::string> map) {
    auto i = index();
    i["weight_map"] = map;
    return i;
  };
  // One name is swapped for a near match, so the count is still 905 and only a comparison of names
  // can notice it, from both sides.
  auto renamed = weightMap_;
  renamed.erase("layers.9.mlp.up_proj.scales");
  renamed["layers.9.mlp.up_proj.scale"] = "model-00001-of-00002.safetensors";
  // Seven names are removed but the message lists five, in sorted order; "norm.weight" and
  // "rotary_emb.inv_freq" fall past the cut.
  auto sevenMissing = weightMap_;
  for (const char* n : {"norm.weight", "layers.0.input_layernorm.weight", "layers.1.input_layernorm.weight",
                        "embed_tokens.weight", "embed_tokens.scales", "embed_tokens.biases", "rotary_emb.inv_freq"}) {
    sevenMissing.erase(n);
  }
  // A shard name that climbs out of the component folder is refused, even though the rest of the
  // map is valid.
  auto climbing = weightMap_;
  climbing["norm.weight"] = "../model-00002-of-00002.safetensors";

  // A level stored as the number 4 makes the index unreadable, as it must be a string, whereas a
  // missing level is reported as nil.
  struct Case {
    nlohmann::json index;
    std::string message;
  } cases[] = {
      {nlohmann::json::array(), p + "unreadable model.safetensors.index.json"},
      {withMetadata({{"quantization_level", 4}}), p + "unreadable model.safetensors.index.json"},
      {withMap(climbing), p + "unreadable model.safetensors.index.json"},
      {withMetadata(nlohmann::json::object()), p + "index quantization_level nil, expected 4"},
      {withMetadata({{"quantization_level", "8"}}), p + "index quantization_level 8, expected 4"},
      {withMap({}), p + "index tensor names differ from the Qwen3 layout; missing [\"embed_tokens.biases\", "
                        "\"embed_tokens.scales\", \"embed_tokens.weight\", \"layers.0.input_layernorm.weight\", "
                        "\"layers.0.mlp.down_proj.biases\"], unexpected []"},
      {withMap(renamed), p + "index tensor names differ from the Qwen3 layout; missing "
                             "[\"layers.9.mlp.up_proj.scales\"], unexpected [\"layers.9.mlp.up_proj.scale\"]"},
      {withMap(sevenMissing), p + "index tensor names differ from the Qwen3 layout; missing [\"embed_tokens.biases\", "
                                  "\"embed_tokens.scales\", \"embed_tokens.weight\", "
                                  "\"layers.0.input_layernorm.weight\", \"layers.1.input_layernorm.weight\"], "
                                  "unexpected []"},
  };
  for (const auto& c : cases) {
    writeIndex(c.index);
    EXPECT_EQ(inspectError(), c.message);
  }
}

TEST_F(ComponentFolderTest, MissingIndexAndBrokenJsonPassThrough) {
  const auto component = QuantizedComponent::textEncoder(TextEncoderLayout::qwen3_4B);
  // SetUp creates the folder but no index, so opening it fails with the system's error and not
  // with a WeightLoadError.
  EXPECT_THROW(QuantizedComponentFolder::inspect(model_, component), std::system_error);
  std::ofstream(folder() / QuantizedComponentFolder::indexFileName) << "{not json";
  EXPECT_THROW(QuantizedComponentFolder::inspect(model_, component), nlohmann::json::parse_error);
}

TEST_F(ComponentFolderTest, ShardFailures) {
  const std::string p = "text encoder weights: ";
  const std::string first = "model-00001-of-00002.safetensors";
  const std::string second = "model-00002-of-00002.safetensors";
  // The index stays correct for the whole test; each step below damages the shards, and
  // writeShards restores them before the next.
  writeIndex(index());

  // No "__metadata__" at all.
  metadata_ = nullptr;
  writeShards();
  // Both shards lack the metadata here, and the error names the first.
  EXPECT_EQ(inspectError(), p + first + " metadata quantization_level nil");

  // Any mflux_version passes for the text encoder; a shard with the wrong level does not.
  metadata_ = {{"quantization_level", "4"}, {"mflux_version", "anything"}};
  writeShards();
  // Replaces only the second shard, so the first passes with its unusual mflux_version and the
  // error has to come from the level.
  writeSparseShard(folder() / second, shards_.at(second), {{"quantization_level", "3"}});
  EXPECT_EQ(inspectError(), p + second + " metadata quantization_level 3");

  // A tensor assigned to the second shard that lies in the first.
  writeShards();
  // Works on a copy, so shards_ still describes the valid split. The two shards together hold the
  // same names as before, and only a check of each shard against the index can find the move.
  auto moved = shards_;
  moved[first]["norm.weight"] = moved[second].at("norm.weight");
  moved[second].erase("norm.weight");
  for (const auto& [shard, tensors] : moved) writeSparseShard(folder() / shard, tensors, metadata_);
  EXPECT_EQ(inspectError(), p + first + " tensors do not match the index assignment");

  // A stored dtype and shape that differ from the layout.
  writeShards();
  // The header agrees with itself, since byteCount gives F32 its 10240 bytes, so it is the
  // comparison with the layout that fails. The lambda edits a copy and leaves the fixture's split
  // alone.
  writeSparseShard(folder() / second, [&] {
    auto one = shards_[second];
    one["norm.weight"] = {"F32", {2560}};
    return one;
  }(), metadata_);
  EXPECT_EQ(inspectError(), p + "norm.weight: stored F32 [2560], expected BF16 [2560]");

  // A damaged shard header passes the header reader's error on.
  std::ofstream(folder() / first, std::ios::trunc) << "xx";
  // Two bytes are fewer than the eight of the length prefix, so no header can be read.
  EXPECT_THROW(QuantizedComponentFolder::inspect(model_, QuantizedComponent::textEncoder(TextEncoderLayout::qwen3_4B)),
               SafetensorsError);
}

// A small component with the transformer/VAE rules: mflux_version agreement, inferred quantisation and the
// check of the loaded types.
TEST_F(ComponentFolderTest, ComponentRulesOfTransformerAndVae) {
  QuantizedComponent vae;
  vae.folder = "vae";
  vae.componentPrefix = "vae: ";
  vae.tensorPrefix = "vae ";
  vae.layoutName = "Z-Image VAE layout";
  // Sixteen words per row hold 16 * 8 = 128 codes, and two scales cover 64 inputs each, which
  // matches the 128 inputs declared for "proj".
  vae.layout = {{"proj.weight", {"U32", {8, 16}}}, {"proj.scales", {"BF16", {8, 2}}},
                {"proj.biases", {"BF16", {8, 2}}}, {"count", {"I32", {1}}}};
  vae.quantizedLinears = {{"proj", 128}};
  fs::create_directories(model_ / "vae");
  const auto dir = model_ / "vae";
  // The triplet of "proj" is split over both shards, so its parts have to be gathered across
  // files.
  nlohmann::json idx = {{"metadata", {{"quantization_level", "4"}}},
                        {"weight_map", {{"proj.weight", "a.safetensors"}, {"proj.scales", "a.safetensors"},
                                        {"proj.biases", "b.safetensors"}, {"count", "b.safetensors"}}}};
  std::ofstream(dir / QuantizedComponentFolder::indexFileName) << idx.dump();
  // A null argument leaves mflux_version out of that shard, while the level stays valid in both.
  auto write = [&](const char* va, const char* vb) {
    nlohmann::json ma = {{"quantization_level", "4"}};
    nlohmann::json mb = ma;
    if (va != nullptr) ma["mflux_version"] = va;
    if (vb != nullptr) mb["mflux_version"] = vb;
    writeSparseShard(dir / "a.safetensors", {{"proj.weight", vae.layout["proj.weight"]}, {"proj.scales", vae.layout["proj.scales"]}}, ma);
    writeSparseShard(dir / "b.safetensors", {{"proj.biases", vae.layout["proj.biases"]}, {"count", vae.layout["count"]}}, mb);
  };
  // The explicit return type copies the message into a string while the exception still exists; a
  // deduced const char* would outlive it.
  auto error = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const WeightLoadError& e) {
      return e.what();
    }
    return "(no error)";
  };
  // Captures vae by reference, so later changes to its quantizedLinears apply to the next call.
  auto inspect = [&] { return QuantizedComponentFolder::inspect(model_, vae); };

  write("1.0", "2.0");
  EXPECT_EQ(error(inspect), "vae: shards disagree on mflux_version (1.0 vs 2.0)");
  write(nullptr, "2.0");
  const auto [inspection, shards] = inspect();
  // A shard without a version does not count as disagreeing; the one version found is reported.
  EXPECT_EQ(inspection.mfluxVersion, std::optional<std::string>("2.0"));
  EXPECT_EQ(inspection.quantizedLinearCount, 1);
  // JSON by field names, mfluxVersion only when present.
  const nlohmann::json json = inspection;
  EXPECT_EQ(json["mfluxVersion"], "2.0");
  EXPECT_EQ(json["shards"]["a.safetensors"], 2);
  EXPECT_EQ(json.get<ComponentInspection>(), inspection);
  write(nullptr, nullptr);
  const auto without = inspect().first;
  EXPECT_FALSE(without.mfluxVersion.has_value());
  EXPECT_FALSE(nlohmann::json(without).contains("mfluxVersion"));
  EXPECT_EQ(nlohmann::json(without).get<ComponentInspection>(), without);
  // An I32 tensor passes the header checks but has no MLX type of the layout's names once loaded.
  EXPECT_EQ(error([&] { QuantizedComponentFolder::load(model_, vae); }),
            "vae count: loaded tensor differs from the stored layout");

  // A layout whose own shapes are not 4-bit/64 is reported from the stored shapes.
  vae.quantizedLinears = {{"proj", 256}};
  // The same 16 words are 512 bits, and 512 / 256 inputs is 2 bits; 256 inputs over two scales is
  // a group of 128.
  EXPECT_EQ(error(inspect), "vae proj: stored shapes imply bits 2, group size 128");
  vae.quantizedLinears = {{"other", 128}};
  EXPECT_EQ(error(inspect), "vae other: weight or scales missing from the shard headers");
}

TEST_F(ComponentFolderTest, ShardNamesWithoutSafetensorsExtensionFailOnLoad) {
  // Twelve is the length of ".safetensors". The map is edited in place before index() reads it,
  // and the files below get the same new names, so index and folder still agree.
  for (auto& [name, shard] : weightMap_) shard = shard.substr(0, shard.size() - 12) + ".bin";
  writeIndex(index());
  for (const auto& [shard, tensors] : shards_) {
    writeSparseShard(folder() / (shard.substr(0, shard.size() - 12) + ".bin"), tensors, metadata_);
  }
  const auto component = QuantizedComponent::textEncoder(TextEncoderLayout::qwen3_4B);
  // The header checks do not depend on the extension; only load refuses it.
  EXPECT_EQ(QuantizedComponentFolder::inspect(model_, component).first.tensorCount, 905);
  EXPECT_THROW(QuantizedComponentFolder::load(model_, component), std::invalid_argument);
}

}  // namespace
}  // namespace lumagen
