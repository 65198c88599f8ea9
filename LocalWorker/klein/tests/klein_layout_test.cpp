// The klein transformer and VAE tensor tables by their exact counts, shapes and byte sizes.

#include <gtest/gtest.h>

#include "LocalWorker/klein/klein_layout.h"

namespace lumagen {
namespace {

TEST(KleinTransformerTables, CountsAndShapesOfBothVariants) {
  for (const auto& variant : KleinVariant::allCases()) {
    SCOPED_TRACE(variant.rawValue());
    const auto layout = variant.transformerLayout();
    const auto table = KleinTransformerTables::expectedTensors(layout);
    EXPECT_EQ(static_cast<int64_t>(table.size()), KleinTransformerTables::tensorCount(layout));
    EXPECT_EQ(static_cast<int64_t>(table.size()), variant.transformerTensorCount());
  }
  const auto small = KleinVariant::klein4B.transformerLayout();
  const auto large = KleinVariant::klein9B.transformerLayout();
  EXPECT_EQ(KleinTransformerTables::matrices(small).size(), 109u);
  EXPECT_EQ(KleinTransformerTables::matrices(large).size(), 153u);
  EXPECT_EQ(KleinTransformerTables::normWeights(small).size(), 60u);
  EXPECT_EQ(KleinTransformerTables::normWeights(large).size(), 80u);
  EXPECT_EQ(KleinTransformerTables::tensorCount(small), 387);
  EXPECT_EQ(KleinTransformerTables::tensorCount(large), 539);

  const auto table = KleinTransformerTables::expectedTensors(small);
  EXPECT_EQ(table.at("x_embedder.weight"), (TensorSpec{"U32", {3072, 16}}));
  EXPECT_EQ(table.at("context_embedder.scales"), (TensorSpec{"BF16", {3072, 120}}));
  EXPECT_EQ(table.at("single_transformer_blocks.19.attn.to_qkv_mlp_proj.weight"), (TensorSpec{"U32", {27648, 384}}));
  EXPECT_EQ(table.at("single_transformer_blocks.0.attn.to_out.biases"), (TensorSpec{"BF16", {3072, 192}}));
  EXPECT_EQ(table.at("transformer_blocks.4.ff.linear_out.weight"), (TensorSpec{"U32", {3072, 1152}}));
  EXPECT_EQ(table.at("transformer_blocks.4.attn.norm_added_k.weight"), (TensorSpec{"BF16", {128}}));
  EXPECT_FALSE(table.contains("transformer_blocks.5.attn.to_q.weight"));
  EXPECT_EQ(table.at("time_guidance_embed.linear_1.scales"), (TensorSpec{"BF16", {3072, 4}}));
  // The double-stream blocks come first, then the single-stream ones.
  const auto matrices = KleinTransformerTables::matrices(large);
  EXPECT_EQ(matrices[9], (KleinTransformerTables::Matrix{"transformer_blocks.0.attn.to_q", 4096, 4096}));
  EXPECT_EQ(matrices[9 + 12 * 8].name, "single_transformer_blocks.0.attn.to_qkv_mlp_proj");
  EXPECT_EQ(KleinTransformerTables::expectedTensors(large).at("context_embedder.weight"), (TensorSpec{"U32", {4096, 1536}}));
}

TEST(KleinVAELayout, TheTableOfTheVAE) {
  const auto table = KleinVAELayout::tensors();
  EXPECT_EQ(table.size(), 266u);
  int64_t packed = 0, shortcuts = 0;
  for (const auto& [name, spec] : table) {
    if (spec.dtype == "U32") ++packed;
    else EXPECT_EQ(spec.dtype, "BF16") << name;
    if (name.ends_with(".conv_shortcut.weight")) ++shortcuts;
  }
  EXPECT_EQ(packed, 8);
  EXPECT_EQ(shortcuts, 4);
  EXPECT_EQ(kleinDataBytes(table), 165078086);
  EXPECT_EQ(table.at("encoder.mid_block.attentions.0.to_out.weight"), (TensorSpec{"U32", {512, 64}}));
  EXPECT_EQ(table.at("encoder.mid_block.attentions.0.to_out.bias"), (TensorSpec{"BF16", {512}}));
  EXPECT_EQ(table.at("encoder.down_blocks.1.resnets.0.conv_shortcut.weight"), (TensorSpec{"BF16", {256, 1, 1, 128}}));
  EXPECT_EQ(table.at("decoder.conv_in.weight"), (TensorSpec{"BF16", {512, 3, 3, 32}}));
  for (const char* absent : {"encoder.down_blocks.3.downsamplers.0.conv.weight", "decoder.up_blocks.3.upsamplers.0.conv.weight",
                             "encoder.down_blocks.0.resnets.0.conv_shortcut.weight"})
    EXPECT_FALSE(table.contains(absent)) << absent;
  EXPECT_NE((TensorSpec{"BF16", {512, 8}}), (TensorSpec{"BF16", {8, 512}}));
  const auto matrices = KleinVAELayout::matrices();
  ASSERT_EQ(matrices.size(), 8u);
  EXPECT_EQ(matrices[3], (KleinVAELayout::Matrix{"encoder.mid_block.attentions.0.to_out", 512, 512}));
  EXPECT_EQ(matrices[4].name, "decoder.mid_block.attentions.0.to_q");
}

}  // namespace
}  // namespace lumagen
