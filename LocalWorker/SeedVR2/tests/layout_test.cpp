// The two layouts, the header check and its messages, and the weights loader's checks and results
// (full-size layouts over sparse files, tiny ones with data).

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "LocalWorker/SeedVR2/seedvr2_request.h"
#include "LocalWorker/SeedVR2/seedvr2_weights.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"
#include "seedvr2_test_support.h"

namespace lumagen::testing {
namespace {

std::map<std::string, SafetensorsEntry> entriesOf(const SeedVR2Layout::Table& table) {
  std::map<std::string, SafetensorsEntry> entries;
  for (const auto& [name, tensor] : table) entries[name] = {tensor.dtype, tensor.shape, {}};
  return entries;
}

std::string refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const SeedVR2Error& e) {
    EXPECT_EQ(e.kind(), SeedVR2Error::Kind::invalidWeights);
    return e.what();
  }
  return "";
}

TEST(SeedVR2Layout, CountsOfTheReleasedModel) {
  const auto transformer = SeedVR2Layout::transformer();
  const auto vae = SeedVR2Layout::vae();
  EXPECT_EQ(transformer.size(), 635u);
  EXPECT_EQ(vae.size(), 250u);
  EXPECT_EQ(SeedVR2Layout::quantizedTransformerNames().size(), 215u);
  EXPECT_EQ(SeedVR2Layout::quantizedVAENames().size(), 8u);
  EXPECT_FALSE(SeedVR2Layout::quantizedTransformerNames().contains("vid_in.proj.weight"));
  EXPECT_TRUE(SeedVR2Layout::quantizedVAENames().contains("encoder.mid_block.attentions.0.to_q.weight"));
  EXPECT_EQ(transformer.at("blocks.12.attn.proj_qkv.all.weight"), (SeedVR2Layout::Tensor{"F16", {7680, 2560}}));
  EXPECT_EQ(transformer.at("blocks.9.mlp.txt.proj_out.weight"), (SeedVR2Layout::Tensor{"F16", {2560, 6912}}));
  EXPECT_EQ(transformer.at("emb_in.proj_out.weight").shape, (std::vector<int64_t>{15360, 2560}));
  EXPECT_FALSE(transformer.contains("blocks.10.ada.vid.attn_gate"));
  EXPECT_EQ(vae.at("encoder.down_blocks.0.downsamplers.0.conv.weight").shape, (std::vector<int64_t>{128, 128, 1, 3, 3}));
  EXPECT_EQ(vae.at("encoder.down_blocks.1.resnets.0.conv_shortcut.weight").shape, (std::vector<int64_t>{256, 128, 1, 1, 1}));
  EXPECT_EQ(vae.at("decoder.up_blocks.2.upsamplers.0.upscale_conv.weight").shape, (std::vector<int64_t>{1024, 256, 1, 1, 1}));
  EXPECT_EQ(vae.at("decoder.up_blocks.0.upsamplers.0.upscale_conv.weight").shape, (std::vector<int64_t>{4096, 512, 1, 1, 1}));
  EXPECT_EQ(vae.at("decoder.conv_out.weight").shape, (std::vector<int64_t>{3, 128, 3, 3, 3}));
  EXPECT_FALSE(vae.contains("decoder.up_blocks.3.upsamplers.0.conv.weight"));
}

TEST(SeedVR2Layout, CheckMessages) {
  const auto layout = SeedVR2Layout::vae();
  EXPECT_EQ(refusal([&] { SeedVR2Layout::check(entriesOf(layout), layout, "ema_vae_fp16.safetensors"); }), "");

  auto oneMissing = entriesOf(layout);
  oneMissing.erase("decoder.conv_out.bias");
  EXPECT_EQ(refusal([&] { SeedVR2Layout::check(oneMissing, layout, "ema_vae_fp16.safetensors"); }),
            "SeedVR2 weights: ema_vae_fp16.safetensors: tensor names differ from the SeedVR2 3B layout; missing "
            "[\"decoder.conv_out.bias\"], unexpected []");

  auto seven = entriesOf(layout);
  for (const char* name : {"encoder.conv_out.weight", "decoder.conv_in.bias", "encoder.conv_in.weight", "decoder.conv_out.weight",
                           "decoder.conv_in.weight", "encoder.conv_in.bias", "decoder.conv_out.bias"})
    seven.erase(name);
  seven["extra.b"] = {"F16", {1}, {}};
  seven["extra.a"] = {"F16", {1}, {}};
  EXPECT_EQ(refusal([&] { SeedVR2Layout::check(seven, layout, "ema_vae_fp16.safetensors"); }),
            "SeedVR2 weights: ema_vae_fp16.safetensors: tensor names differ from the SeedVR2 3B layout; missing "
            "[\"decoder.conv_in.bias\", \"decoder.conv_in.weight\", \"decoder.conv_out.bias\", \"decoder.conv_out.weight\", "
            "\"encoder.conv_in.bias\"], unexpected [\"extra.a\", \"extra.b\"]");

  auto wrongType = entriesOf(layout);
  wrongType["decoder.conv_in.bias"].dtype = "BF16";
  wrongType["decoder.conv_out.weight"].dtype = "F32";  // names differ from none; the first entry in order is reported
  EXPECT_EQ(refusal([&] { SeedVR2Layout::check(wrongType, layout, "ema_vae_fp16.safetensors"); }),
            "SeedVR2 weights: ema_vae_fp16.safetensors: decoder.conv_in.bias is BF16 [512], expected F16 [512]");
  auto wrongShape = entriesOf(layout);
  wrongShape["decoder.conv_out.weight"].shape = {3, 128, 3, 3};
  EXPECT_EQ(refusal([&] { SeedVR2Layout::check(wrongShape, layout, "ema_vae_fp16.safetensors"); }),
            "SeedVR2 weights: ema_vae_fp16.safetensors: decoder.conv_out.weight is F16 [3, 128, 3, 3], expected F16 "
            "[3, 128, 3, 3, 3]");
}

TEST(SeedVR2Weights, FullSizeFolderChecksOverSparseFiles) {
  TemporaryFolder folder;
  const auto& full = SeedVR2Architecture::seedVR2_3B();
  SeedVR2TestWeights::writeModel(folder.path(), full, 0, /*sparse=*/true);
  const auto transformer = folder / SeedVR2Layout::transformerFile;
  EXPECT_NO_THROW(SeedVR2Weights::verify(folder.path(), full, SeedVR2Pins::release()));

  // A pinned size: one byte short is reported with both sizes, before the header is read.
  SeedVR2Pins pins;
  pins.transformer.bytes = static_cast<int64_t>(std::filesystem::file_size(transformer)) + 1;
  pins.revision = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(refusal([&] { SeedVR2Weights::verify(folder.path(), full, pins); }),
            "SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors is " + std::to_string(*pins.transformer.bytes - 1) +
                " bytes, expected " + std::to_string(*pins.transformer.bytes) +
                " (revision 0123456789abcdef0123456789abcdef01234567)");

  // A missing frequency table is named among the missing tensors.
  auto layout = SeedVR2Layout::transformer(full);
  layout.erase("blocks.31.attn.rope.rope.freqs");
  SeedVR2TestWeights::writeFile(transformer, layout, 0, true);
  EXPECT_EQ(refusal([&] { SeedVR2Weights::verify(folder.path(), full, SeedVR2Pins::release()); }),
            "SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors: tensor names differ from the SeedVR2 3B layout; missing "
            "[\"blocks.31.attn.rope.rope.freqs\"], unexpected []");

  // Without the transformer file the VAE file is not examined.
  std::filesystem::remove(transformer);
  std::filesystem::resize_file(folder / SeedVR2Layout::vaeFile, 3);
  EXPECT_EQ(refusal([&] { SeedVR2Weights::verify(folder.path(), full, SeedVR2Pins::release()); }),
            "SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors is missing from " + folder.path().string());
  // A damaged header is the safetensors reader's error.
  SeedVR2TestWeights::writeModel(folder.path(), full, 0, true);
  std::filesystem::resize_file(folder / SeedVR2Layout::vaeFile, 3);
  EXPECT_THROW(SeedVR2Weights::verify(folder.path(), full, SeedVR2Pins::release()), SafetensorsError);
}

TEST(SeedVR2Weights, LoadedFormsOfTheTensors) {
  const auto& tiny = SeedVR2Architecture::tiny();
  const auto weights = SeedVR2Weights::load(tinyModel(), tiny, SeedVR2Pins::release());
  const auto stored = SafetensorsFile::load(tinyModel() / SeedVR2Layout::transformerFile);
  // txt_in: packed words, float16 scales and biases, and its bias unchanged.
  EXPECT_EQ(weights.transformer.at("txt_in.weight").scalar_type(), at::kInt);
  EXPECT_EQ(weights.transformer.at("txt_in.weight").sizes(), (at::IntArrayRef{256, 5120 / 8}));
  EXPECT_EQ(weights.transformer.at("txt_in.scales").scalar_type(), at::kHalf);
  EXPECT_EQ(weights.transformer.at("txt_in.biases").sizes(), (at::IntArrayRef{256, 5120 / 64}));
  EXPECT_TRUE(weights.transformer.at("txt_in.bias").equal(stored.tensors.at("txt_in.bias").tensor));
  const auto dequantised = dequantize(weights.transformer.at("txt_in.weight"), weights.transformer.at("txt_in.scales"),
                                      weights.transformer.at("txt_in.biases"), 64, 4, at::kFloat);
  const auto original = stored.tensors.at("txt_in.weight").tensor.to(at::kFloat);
  // Sixteen levels per group of 64: every value within a small part of the matrix's range.
  EXPECT_LT((dequantised - original).abs().max().item<float>(), original.abs().max().item<float>() / 8.0f);
  // The patch embedding stays a float16 matrix.
  EXPECT_EQ(weights.transformer.at("vid_in.proj.weight").scalar_type(), at::kHalf);
  EXPECT_EQ(weights.transformer.at("vid_in.proj.weight").sizes(), (at::IntArrayRef{256, 132}));
  EXPECT_EQ(weights.transformer.size(), SeedVR2Layout::transformer(tiny).size() +
                                            2 * SeedVR2Layout::quantizedNames(SeedVR2Layout::transformer(tiny)).size());

  // VAE kernels are summed over time into [out, in, kh, kw] float32; attention projections are packed.
  const auto vaeStored = SafetensorsFile::load(tinyModel() / SeedVR2Layout::vaeFile);
  const auto& folded = weights.vae.at("decoder.conv_out.weight");
  EXPECT_EQ(folded.sizes(), (at::IntArrayRef{3, 32, 3, 3}));
  EXPECT_EQ(folded.scalar_type(), at::kFloat);
  EXPECT_TRUE(folded.allclose(vaeStored.tensors.at("decoder.conv_out.weight").tensor.to(at::kFloat).sum(2)));
  EXPECT_EQ(weights.vae.at("encoder.mid_block.attentions.0.to_q.weight").scalar_type(), at::kInt);
  EXPECT_TRUE(weights.vae.contains("encoder.mid_block.attentions.0.to_q.scales"));
  EXPECT_TRUE(weights.vae.at("decoder.conv_norm_out.weight").equal(vaeStored.tensors.at("decoder.conv_norm_out.weight").tensor));
}

}  // namespace
}  // namespace lumagen::testing
