// Component folders written from a tensor table: random or sparse, read back through the folder checks.
#include "LocalWorker/model-core/tensor/component_folder_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/model-core/tensor/layout_builder.h"
#include "LocalWorker/model-core/tensor/quantized_component_folder.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;

LayoutBuilder smallLayout() {
  LayoutBuilder b;
  b.quantizedLinear("blocks.0.proj", 96, 256, true);
  b.quantizedLinear("blocks.1.proj", 40, 128, false);
  b.affineNorm("blocks.0.norm", 96);
  b.conv2d("conv", 8, 3, 5);
  b.add("pad_token", "BF16", {1, 96});
  b.add("inv_freq", "F32", {6});
  return b;
}

QuantizedComponent componentOf(const LayoutBuilder& b) {
  QuantizedComponent c;
  c.folder = "part";
  c.componentPrefix = "part: ";
  c.tensorPrefix = "part ";
  c.layoutName = "test layout";
  c.layout = b.tensors;
  c.quantizedLinears = b.quantizedLinears;
  return c;
}

class ComponentFolderWriterTest : public ::testing::Test {
protected:
  void SetUp() override {
    model_ = fs::path(VARDEL_BINARY_DIR) / "tensor-test-tmp" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(model_);
  }
  void TearDown() override { fs::remove_all(model_); }

  ComponentWeights write(uint64_t seed, int64_t maxShardBytes, const fs::path& model) {
    const auto b = smallLayout();
    const std::map<std::string, std::string> meta = {{"quantization_level", "4"}};
    const auto shards = ComponentFolderWriter::plan(b.tensors, maxShardBytes, meta);
    ComponentFolderWriter::writeIndex(model / "part", shards, meta);
    const auto fill = ComponentFolderWriter::randomFill(
        seed, {{"inv_freq", [](const SafetensorsFile::PlannedTensor&) { return std::vector<float>{1, 2, 3, 4, 5, 6}; }}});
    ComponentFolderWriter::writeShards(model / "part", shards, &fill);
    return QuantizedComponentFolder::load(model, componentOf(b));
  }

  fs::path model_;
};

TEST_F(ComponentFolderWriterTest, RandomFoldersPassTheChecksAndAreReproducible) {
  const auto weights = write(11, 8000, model_ / "a");
  EXPECT_EQ(weights.inspection.tensorCount, static_cast<int64_t>(smallLayout().tensors.size()));
  EXPECT_GT(weights.inspection.shards.size(), 1u);  // 8000-byte shards split the table
  const auto again = write(11, 1 << 30, model_ / "b");
  EXPECT_EQ(again.inspection.shards.size(), 1u);
  const auto other = write(12, 1 << 30, model_ / "c");
  for (const auto& [name, stored] : weights.tensors) {
    EXPECT_TRUE(at::equal(stored.tensor, again.tensors.at(name).tensor)) << name;  // the seed decides, not the shards
  }
  EXPECT_FALSE(at::equal(weights.tensors.at("blocks.0.proj.weight").tensor, other.tensors.at("blocks.0.proj.weight").tensor));

  // Every tensor is a view into the mapping: 4-byte types first, so no offset is misaligned.
  for (const auto& shard : weights.inspection.shards) {
    const auto header = SafetensorsHeader::contentsOf(model_ / "a" / "part" / shard.first);
    for (const auto& [name, entry] : header.entries) {
      EXPECT_EQ(entry.byteRange.lowerBound % SafetensorsHeader::dtypeByteSizes().at(entry.dtype), 0) << name;
    }
  }

  // The magnitudes: dequantised weights of mean 0 and deviation 1 / sqrt(in), norms near 1, the override.
  const auto& t = weights.tensors;
  const auto w = dequantize(t.at("blocks.0.proj.weight").tensor, t.at("blocks.0.proj.scales").tensor,
                            t.at("blocks.0.proj.biases").tensor)
                     .to(at::kDouble);
  EXPECT_NEAR(w.mean().item<double>(), 0.0, 0.01);
  EXPECT_NEAR(w.std().item<double>(), 1.0 / 16.0, 0.006);
  EXPECT_NEAR(t.at("blocks.0.norm.weight").tensor.to(at::kDouble).mean().item<double>(), 1.0, 0.05);
  EXPECT_NEAR(t.at("blocks.0.proj.bias").tensor.to(at::kDouble).abs().max().item<double>(), 0.0, 0.1);
  EXPECT_NEAR(t.at("conv.weight").tensor.to(at::kDouble).std().item<double>(), 1.0 / std::sqrt(45.0), 0.05);
  EXPECT_TRUE(at::equal(t.at("inv_freq").tensor, at::arange(1, 7, at::kFloat)));
}

TEST_F(ComponentFolderWriterTest, SparseShardsHaveTheFullSizeWithoutItsBlocks) {
  LayoutBuilder b;
  b.quantizedLinear("big", 8192, 8192, true);  // 32 MiB of packed words
  const std::map<std::string, std::string> meta = {{"quantization_level", "4"}};
  const auto shards = ComponentFolderWriter::plan(b.tensors, int64_t{1} << 40, meta);
  ComponentFolderWriter::writeIndex(model_ / "part", shards, meta);
  ComponentFolderWriter::writeShards(model_ / "part", shards, nullptr);
  const auto file = model_ / "part" / shards[0].file;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 8192 * 1024 * 4);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20);
  const auto inspection = QuantizedComponentFolder::inspect(model_, componentOf(b)).first;
  EXPECT_EQ(inspection.tensorCount, 4);
  EXPECT_EQ(inspection.quantizedLinearCount, 1);
}

}  // namespace
}  // namespace lumagen
