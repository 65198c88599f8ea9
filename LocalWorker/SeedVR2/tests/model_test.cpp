// The layers, the transformer, the VAE and its tiler on the tiny model's random weights.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "LocalWorker/SeedVR2/seedvr2_layers.h"
#include "LocalWorker/SeedVR2/seedvr2_transformer.h"
#include "LocalWorker/SeedVR2/seedvr2_vae.h"
#include "LocalWorker/SeedVR2/seedvr2_kernels.h"
#include "LocalWorker/SeedVR2/seedvr2_vae_tiler.h"
#include "LocalWorker/SeedVR2/seedvr2_weights.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "seedvr2_test_support.h"

namespace lumagen::testing {
namespace {

const SeedVR2Weights& tinyWeights() {
  static const SeedVR2Weights weights = SeedVR2Weights::load(tinyModel(), SeedVR2Architecture::tiny(), SeedVR2Pins::release());
  return weights;
}

float maxDifference(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<float>();
}

// The largest difference relative to the largest magnitude of the float32 result.
float relativeDifference(const at::Tensor& low, const at::Tensor& reference) {
  return maxDifference(low, reference) / reference.to(at::kFloat).abs().max().item<float>();
}

TEST(SeedVR2Layers, LinearsAndGroupNorm) {
  at::manual_seed(1);
  const auto w = at::randn({96, 128});
  const auto q = quantize(w);
  SeedVR2TensorMap weights = {{"p.weight", q.weight}, {"p.scales", q.scales.to(at::kHalf)}, {"p.biases", q.biases.to(at::kHalf)}};
  const auto x = at::randn({3, 5, 128});
  const auto reference = at::matmul(x, dequantize(q.weight, q.scales.to(at::kHalf), q.biases.to(at::kHalf), 64, 4, at::kFloat).t());
  // Without a bias the bare product; with one, the product plus the bias.
  EXPECT_LT(maxDifference(SeedVR2Layers::quantizedLinear(x, weights, "p"), reference), 1e-3f);
  weights["p.bias"] = at::randn({96}).to(at::kHalf);
  EXPECT_LT(maxDifference(SeedVR2Layers::quantizedLinear(x, weights, "p"), reference + weights["p.bias"].to(at::kFloat)), 1e-3f);

  SeedVR2TensorMap dense = {{"d.weight", at::randn({7, 132}).to(at::kHalf)}, {"d.bias", at::randn({7}).to(at::kHalf)}};
  const auto xd = at::randn({2, 132});
  const auto yd = SeedVR2Layers::linear(xd, dense, "d");
  EXPECT_EQ(yd.scalar_type(), at::kFloat);
  EXPECT_LT(maxDifference(yd, at::matmul(xd, dense["d.weight"].to(at::kFloat).t()) + dense["d.bias"].to(at::kFloat)), 1e-4f);

  // 128 channels: 32 groups of 4 consecutive channels, statistics over all positions of the group.
  const auto xg = at::randn({2, 6, 5, 128}) * 3 + 1;
  const auto gw = at::randn({128}), gb = at::randn({128});
  const auto y = SeedVR2Layers::groupNorm(xg, gw, gb);
  const auto group = xg.select(0, 1).narrow(-1, 8, 4);  // group 2 of the second item
  const auto mean = group.mean().item<double>();
  const auto variance = (group - mean).square().mean().item<double>();
  const double expected = (xg[1][4][3][9].item<double>() - mean) / std::sqrt(variance + 1e-6) * gw[9].item<double>() + gb[9].item<double>();
  EXPECT_NEAR(y[1][4][3][9].item<double>(), expected, 1e-4);
}

TEST(SeedVR2Transformer, ShapesTimestepFormsAndDeterminism) {
  const SeedVR2Transformer transformer(tinyWeights().transformer, SeedVR2Architecture::tiny());
  at::manual_seed(2);
  const auto video = at::randn({1, 33, 1, 12, 20});
  const auto text = (at::randn({1, 58, 5120}) * 0.1).to(at::kHalf);
  const auto scalar = at::full({}, 1000.0f);
  const auto out = transformer.forward(video, text, scalar);
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{1, 16, 1, 12, 20}));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::isfinite(out).all().item<bool>());
  EXPECT_TRUE(out.equal(transformer.forward(video, text, at::full({1}, 1000.0f))));
  EXPECT_TRUE(out.equal(transformer.forward(video, text, scalar)));
  EXPECT_FALSE(out.equal(transformer.forward(video, text, at::full({}, 500.0f))));
  // A cancel check runs before every block; what it throws ends the pass.
  int checks = 0;
  EXPECT_THROW(transformer.forward(video, text, scalar,
                                   [&] {
                                     if (++checks == 3) throw std::runtime_error("stop");
                                   }),
               std::runtime_error);
  EXPECT_EQ(checks, 3);
}

TEST(SeedVR2Transformer, PatchesBlocksAndFeedForward) {
  const auto& tiny = SeedVR2Architecture::tiny();
  const SeedVR2Transformer transformer(tinyWeights().transformer, tiny);
  // Unpatchify undoes the patch order: feature (i * 2 + j) * 16 + c is channel c at offset (i, j).
  const auto tokens = at::arange(1 * 6 * 64, at::kFloat).reshape({1, 6, 64});
  const auto latent = SeedVR2Transformer::unpatchify(tokens, {1, 2, 3});
  EXPECT_EQ(latent.sizes(), (at::IntArrayRef{1, 16, 1, 4, 6}));
  EXPECT_EQ(latent[0][5][0][3][2].item<float>(), tokens[0][1 * 3 + 1][(1 * 2 + 0) * 16 + 5].item<float>());

  at::manual_seed(3);
  const auto modulation = transformer.timestepEmbedding(at::full({}, 1000.0f)).reshape({-1, tiny.width, 2, 3});
  const auto video = at::randn({1, 64, tiny.width});
  const auto text = at::randn({1, 58, tiny.width});
  const SeedVR2Windows windows(1, 8, 8, false);  // one window
  // The last block leaves the text stream as it was; earlier ones change both.
  const auto [lastVideo, lastText] = transformer.block(tiny.blocks - 1, video, text, modulation, windows);
  EXPECT_TRUE(lastText.equal(text));
  EXPECT_FALSE(lastVideo.equal(video));
  const auto [firstVideo, firstText] = transformer.block(0, video, text, modulation, windows);
  EXPECT_FALSE(firstText.equal(text));
  // Blocks from separateBlocks on read the shared "all" weights for both streams, which differ from block 0's.
  const auto [sharedVideo, sharedText] = transformer.block(tiny.separateBlocks, video, text, modulation, windows);
  EXPECT_FALSE(sharedVideo.equal(firstVideo));

  // The video feed-forward layer in slices gives the unsliced result.
  const auto many = at::randn({1, 16385, tiny.width});
  const auto whole = transformer.feedForward(many, "blocks.0.mlp.vid");
  const auto sliced = transformer.feedForward(many, "blocks.0.mlp.vid", SeedVR2Transformer::feedForwardChunk);
  EXPECT_LT(maxDifference(whole, sliced), 1e-4f);
}

TEST(SeedVR2Transformer, WindowsAttendSeparatelyAndShareTheText) {
  const auto& tiny = SeedVR2Architecture::tiny();
  const SeedVR2Transformer transformer(tinyWeights().transformer, tiny);
  at::manual_seed(4);
  // A 128 x 4 token grid has two windows, rows 0 ..< 113 and 113 ..< 128 (contiguous in raster order);
  // changing a token of the second leaves the video output of the first unchanged, and every window's
  // text rows reach the text output.
  const SeedVR2Windows windows(1, 128, 4, false);
  ASSERT_EQ(windows.windows.size(), 2u);
  ASSERT_EQ(windows.windows[0].h, (SeedVR2Windows::Range{0, 113}));
  const auto video = at::randn({1, 128 * 4, tiny.width});
  const auto text = at::randn({1, 58, tiny.width});
  const auto [va, xa] = transformer.attention(0, video, text, windows);
  auto changed = video.clone();
  changed[0][120 * 4 + 3] += 1.0f;
  const auto [vb, xb] = transformer.attention(0, changed, text, windows);
  EXPECT_TRUE(va.narrow(1, 0, 113 * 4).equal(vb.narrow(1, 0, 113 * 4)));
  EXPECT_FALSE(va.narrow(1, 113 * 4, 15 * 4).equal(vb.narrow(1, 113 * 4, 15 * 4)));
  EXPECT_FALSE(xa.equal(xb));
  EXPECT_EQ(xa.sizes(), (at::IntArrayRef{1, 58, tiny.width}));

  // All windows at once against the fused attention of each window's sequence: the shifted partition
  // of the 128 x 4 grid has two windows of different sizes.
  const SeedVR2Windows shifted(1, 128, 4, true);
  ASSERT_EQ(shifted.windows.size(), 2u);
  ASSERT_NE(shifted.windows[0].tokenCount(), shifted.windows[1].tokenCount());
  const int64_t n = 128 * 4, l = 5, heads = 2, d = 32;
  const auto qv = at::randn({n, heads, d}), kv = at::randn({n, heads, d}), vv = at::randn({n, heads, d});
  const auto qx = at::randn({l, heads, d}), kx = at::randn({l, heads, d}), vx = at::randn({l, heads, d});
  // On the matrix units the inputs come heads first and are rounded to bfloat16, as are the attention
  // weights: results of magnitude about 1 move by a few hundredths at most.
  const auto headsFirst = [](const at::Tensor& t) { return t.permute({1, 0, 2}).to(at::kBFloat16).contiguous(); };
  for (const bool matrix : {false, true}) {
    if (matrix && !SeedVR2Kernels::haveMatrixAttention()) continue;
    SCOPED_TRACE(matrix ? "matrix units" : "float32");
    const auto [videoRows, textRows] =
        matrix ? SeedVR2Transformer::windowAttentionHeads(headsFirst(qv), headsFirst(kv), headsFirst(vv), headsFirst(qx),
                                                          headsFirst(kx), headsFirst(vx), shifted, 0.25f)
               : SeedVR2Transformer::windowAttention(qv, kv, vv, qx, kx, vx, shifted, 0.25f);
    const float tolerance = matrix ? 3e-2f : 1e-5f;
    int64_t start = 0;
    auto textSum = at::zeros({l, heads * d});
    for (const auto& window : shifted.windows) {
      const int64_t count = window.tokenCount();
      const auto sequence = [&](const at::Tensor& video, const at::Tensor& text) {
        return at::cat({video.narrow(0, start, count), text}, 0).unsqueeze(0).transpose(1, 2);
      };
      const auto o = scaledDotProductAttention(sequence(qv, qx), sequence(kv, kx), sequence(vv, vx), 0.25f)
                         .transpose(1, 2)
                         .reshape({count + l, heads * d});
      EXPECT_LT(maxDifference(videoRows.narrow(0, start, count), o.narrow(0, 0, count)), tolerance);
      textSum += o.narrow(0, count, l);
      start += count;
    }
    EXPECT_LT(maxDifference(textRows, textSum / static_cast<double>(shifted.windows.size())), tolerance);
  }
  // Video rows written in raster order in bfloat16 are the window-order rows rounded and put back.
  if (SeedVR2Kernels::haveMatrixAttention()) {
    const auto run = [&](bool raster) {
      return SeedVR2Transformer::windowAttentionHeads(headsFirst(qv), headsFirst(kv), headsFirst(vv), headsFirst(qx),
                                                      headsFirst(kx), headsFirst(vx), shifted, 0.25f, raster);
    };
    const auto [windowOrder, text] = run(false);
    const auto [raster, sameText] = run(true);
    ASSERT_EQ(raster.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(raster.equal(SeedVR2Kernels::gatherBFloat16(windowOrder, shifted.reverse)));
    EXPECT_TRUE(sameText.equal(text));
    // float32 values read in place from [tokens, 3, heads, D] products give the same bits.
    const auto products = at::stack({vv, vv, vv}, 1), textProducts = at::stack({vx, vx, vx}, 1);
    const auto [fromFloat, textFromFloat] = SeedVR2Transformer::windowAttentionHeads(
        headsFirst(qv), headsFirst(kv), products.select(1, 2), headsFirst(qx), headsFirst(kx), textProducts.select(1, 2),
        shifted, 0.25f, true);
    EXPECT_TRUE(fromFloat.equal(raster));
    EXPECT_TRUE(textFromFloat.equal(text));
    EXPECT_THROW(SeedVR2Transformer::windowAttentionHeads(headsFirst(qv), headsFirst(kv), headsFirst(vv).to(at::kFloat),
                                                          headsFirst(qx), headsFirst(kx), headsFirst(vx).to(at::kFloat),
                                                          shifted, 0.25f),
                 std::invalid_argument);
  }
}

TEST(SeedVR2VAE, ShapesFramesAndTheFoldedCausalConvolution) {
  const auto& tiny = SeedVR2Architecture::tiny();
  const SeedVR2VAE vae(tinyWeights().vae, tiny);
  at::manual_seed(5);
  const auto image = at::rand({1, 3, 64, 48}) * 2 - 1;
  const auto latent = vae.encode(image);
  EXPECT_EQ(latent.sizes(), (at::IntArrayRef{1, 16, 1, 8, 6}));
  EXPECT_TRUE(latent.equal(vae.encode(image.unsqueeze(2))));
  EXPECT_TRUE(latent.equal(vae.encode(image)));  // the mean, never a sample
  const auto decoded = vae.decode(latent);
  EXPECT_EQ(decoded.sizes(), (at::IntArrayRef{1, 3, 1, 64, 48}));
  EXPECT_TRUE(decoded.equal(vae.decode(latent.select(2, 0))));
  EXPECT_THROW(vae.decode(at::zeros({1, 16, 2, 8, 8})), std::invalid_argument);

  // A kernel three frames long over the first frame repeated in front of a one-frame clip is the
  // folded 2-D convolution.
  const auto stored = SafetensorsFile::load(tinyModel() / SeedVR2Layout::vaeFile);
  const auto kernel = stored.tensors.at("encoder.down_blocks.1.resnets.0.conv1.weight").tensor.to(at::kFloat);
  const auto bias = stored.tensors.at("encoder.down_blocks.1.resnets.0.conv1.bias").tensor.to(at::kFloat);
  const auto x = at::randn({1, kernel.size(1), 1, 10, 9});
  const auto causal = at::conv3d(at::cat({x, x, x}, 2), kernel, bias, {1, 1, 1}, {0, 1, 1});
  const auto folded = vae.convolution(x.select(2, 0), "encoder.down_blocks.1.resnets.0.conv1");
  EXPECT_LT(maxDifference(causal.select(2, 0), folded), 1e-4f);

  // Odd sizes halve downwards.
  const auto odd = at::randn({1, tiny.vaeChannels[0], 11, 10});
  EXPECT_EQ(vae.downsample(odd, "encoder.down_blocks.0.downsamplers.0").sizes(), (at::IntArrayRef{1, tiny.vaeChannels[0], 5, 5}));
  // The temporal upsampler's kept frame: frame 0 of the full 1 x 1 convolution's output.
  const std::string up = "decoder.up_blocks.0.upsamplers.0";
  const auto small = at::randn({1, tiny.vaeChannels.back(), 3, 4});
  const auto uw = stored.tensors.at(up + ".upscale_conv.weight").tensor.to(at::kFloat).select(2, 0);
  const auto ub = stored.tensors.at(up + ".upscale_conv.bias").tensor.to(at::kFloat);
  const int64_t c = small.size(1);
  const auto full = at::conv2d(small, uw, ub).view({1, 2, 2, 2, c, 3, 4}).permute({0, 4, 3, 5, 1, 6, 2}).reshape({1, c, 2, 6, 8});
  const auto upsampled = vae.upsample(small, up);
  EXPECT_LT(maxDifference(upsampled, vae.convolution(full.select(2, 0).contiguous(), up + ".conv")), 1e-4f);
}

// bfloat16 precision against float32 on the same weights and inputs. Each stage rounds its operands
// to 8 significant bits (relative error 2^-9) and the steps add up over the layers: on the tiny random
// weights the largest difference is about 1.5 to 2 % of the largest magnitude (rounding the float32
// VAE's weights alone to bfloat16 moves it by as much); the bound is 3 %.
TEST(SeedVR2Precision, BFloat16FollowsFloat32) {
  if (!haveFastBFloat16Gemm()) GTEST_SKIP() << "no fast bfloat16 GEMM on this CPU: bfloat16 precision falls back to float32";
  const auto& tiny = SeedVR2Architecture::tiny();
  const SeedVR2VAE vae32(tinyWeights().vae, tiny);
  const SeedVR2VAE vae16(tinyWeights().vae, tiny, SeedVR2Precision::bfloat16);
  ASSERT_EQ(vae16.precision(), SeedVR2Precision::bfloat16);
  at::manual_seed(7);
  const auto image = at::rand({1, 3, 72, 56}) * 2 - 1;
  const auto latent32 = vae32.encode(image);
  const auto latent16 = vae16.encode(image);
  ASSERT_EQ(latent16.sizes(), latent32.sizes());
  EXPECT_EQ(latent16.scalar_type(), at::kFloat);
  EXPECT_FALSE(latent16.equal(latent32));  // the bfloat16 path ran
  EXPECT_LT(relativeDifference(latent16, latent32), 0.03f);
  const auto decoded32 = vae32.decode(latent32);
  const auto decoded16 = vae16.decode(latent32);
  ASSERT_EQ(decoded16.sizes(), decoded32.sizes());
  EXPECT_FALSE(decoded16.equal(decoded32));
  EXPECT_LT(relativeDifference(decoded16, decoded32), 0.03f);

  const SeedVR2Transformer transformer32(tinyWeights().transformer, tiny);
  const SeedVR2Transformer transformer16(tinyWeights().transformer, tiny, SeedVR2Precision::bfloat16);
  ASSERT_EQ(transformer16.precision(), SeedVR2Precision::bfloat16);
  // 24 x 40 latent positions: 12 x 20 tokens, several windows in both partitions.
  const auto video = at::randn({1, 33, 1, 24, 40});
  const auto text = (at::randn({1, 58, 5120}) * 0.1).to(at::kHalf);
  const auto timestep = at::full({}, 1000.0f);
  const auto out32 = transformer32.forward(video, text, timestep);
  const auto out16 = transformer16.forward(video, text, timestep);
  EXPECT_FALSE(out16.equal(out32));
  EXPECT_LT(relativeDifference(out16, out32), 0.03f);
}

// The fused steps of the bfloat16 networks against ATen's separate ones: group normalisation in float32,
// rounded to bfloat16, SiLU rounded again. The sums may round differently in the last place (the
// kernel scales and shifts in one multiply-add and has its own exponential), so the normalised value
// may differ by one bfloat16 step (at most 2^-7 of it), and the SiLU of it by what that step becomes
// plus one step of its own; never more.
TEST(SeedVR2Precision, FusedKernels) {
  if (!haveFastBFloat16Gemm()) GTEST_SKIP() << "the fused kernels run only with a fast bfloat16 GEMM";
  at::manual_seed(8);
  // 40 channels in 8 groups: a masked tail of channels in every row.
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    const auto x = (at::randn({1, 40, 9, 7}) * 3 + 1).to(type).contiguous(at::MemoryFormat::ChannelsLast);
    const auto weight = at::randn({40}), bias = at::randn({40});
    for (const bool silu : {false, true}) {
      const auto normalised = at::group_norm(x.to(at::kFloat), 8, weight, bias, 1e-6).to(at::kBFloat16);
      const auto expected = silu ? at::silu(normalised) : normalised;
      const auto y = SeedVR2Kernels::groupNormToBFloat16(x, weight, bias, 8, 1e-6, silu);
      ASSERT_EQ(y.scalar_type(), at::kBFloat16);
      EXPECT_TRUE(y.is_contiguous(at::MemoryFormat::ChannelsLast));
      const auto difference = (y.to(at::kFloat) - expected.to(at::kFloat)).abs();
      // One step of the normalised value, carried through SiLU (slope at most 1.1), and one of the result.
      const auto step = (normalised.to(at::kFloat).abs() * 1.1 + expected.to(at::kFloat).abs()) * (1.0 / 128) + 1e-6;
      EXPECT_TRUE(difference.le(step).all().item<bool>()) << "silu " << silu << ", largest difference " << difference.max().item<float>();
    }
  }
  const auto a = at::randn({1, 24, 5, 3}).contiguous(at::MemoryFormat::ChannelsLast);
  const auto b = at::randn({1, 24, 5, 3}).to(at::kBFloat16);
  const auto sum = SeedVR2Kernels::sum(a, b);
  EXPECT_EQ(sum.scalar_type(), at::kFloat);
  EXPECT_TRUE(sum.equal(a + b.to(at::kFloat)));
  EXPECT_TRUE(SeedVR2Kernels::sum(b, b).equal(b.to(at::kFloat) * 2));

  // The fused sum's channel sums give the normalisation exactly what it sums itself: two images of
  // 299 positions (a short last chunk of 256) and 40 channels (a masked tail).
  const auto stream = (at::randn({2, 40, 23, 13}) * 2 + 0.5).contiguous(at::MemoryFormat::ChannelsLast);
  const auto convolved = at::randn({2, 40, 23, 13}).to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
  const auto gamma = at::randn({40}), beta = at::randn({40});
  SeedVR2Kernels::ChannelSums sums;
  const auto fusedSum = SeedVR2Kernels::sum(stream, convolved, &sums);
  EXPECT_TRUE(fusedSum.equal(stream + convolved.to(at::kFloat)));
  for (const bool silu : {false, true}) {
    const auto own = SeedVR2Kernels::groupNormToBFloat16(fusedSum, gamma, beta, 8, 1e-6, silu);
    EXPECT_TRUE(SeedVR2Kernels::groupNormToBFloat16(fusedSum, gamma, beta, 8, 1e-6, silu, &sums).equal(own)) << "silu " << silu;
  }
  // The narrow convolution against ATen's float32 one: bfloat16 and float32 inputs, 1 to 5 outputs (one
  // full group of four and a part group), widths 1 to 9 (the pixels taken four at a time and the edges).
  for (const int64_t outputs : {1, 3, 5}) {
    for (const int64_t w : {1, 2, 6, 9}) {
      const auto image = at::randn({2, 40, 5, w}).contiguous(at::MemoryFormat::ChannelsLast);
      const auto kernel = at::randn({outputs, 40, 3, 3}) * 0.1, offsets = at::randn({outputs});
      for (const auto type : {at::kFloat, at::kBFloat16}) {
        const auto input = image.to(type);
        const auto expected = at::conv2d(input.to(at::kFloat).contiguous(), kernel, offsets, 1, 1);
        const auto got = SeedVR2Kernels::narrowConvolution(input, kernel, offsets);
        ASSERT_TRUE(got.is_contiguous());
        EXPECT_TRUE(at::allclose(got, expected, 1e-5, 1e-5)) << outputs << " outputs, width " << w << ", largest difference "
                                                             << (got - expected).abs().max().item<float>();
      }
    }
  }
  // The upsampling product against ATen's convolution, rounded and rearranged: 2 images of 3 x 5
  // positions (more rows than one slice holds would need a large map; the slice loop is the same), 24
  // output channels (a masked tail of 2 C = 48 values).
  {
    const auto small = at::randn({2, 32, 3, 5}).to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
    const auto rows = (at::randn({4 * 24, 32, 1, 1}) * 0.2).to(at::kBFloat16), offsets = at::randn({4 * 24});
    const auto product = at::conv2d(small.to(at::kFloat), rows.to(at::kFloat), offsets);
    const auto expected = product.view({2, 2, 2, 24, 3, 5}).permute({0, 3, 4, 1, 5, 2}).reshape({2, 24, 6, 10});
    const auto got = SeedVR2Kernels::upsampleBFloat16(small, rows, offsets);
    ASSERT_EQ(got.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(got.is_contiguous(at::MemoryFormat::ChannelsLast));
    // One bfloat16 step apart at most (the sums may round apart in their last float32 place).
    EXPECT_TRUE((got.to(at::kFloat) - expected).abs().le(expected.abs() * (1.0 / 128) + 1e-5).all().item<bool>());
  }
  // The downsamplers' padding: rounded to bfloat16 as ATen rounds, zeros below and to the right.
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    const auto map = (at::randn({2, 24, 3, 5}) * 3).to(type).contiguous(at::MemoryFormat::ChannelsLast);
    const auto padded = SeedVR2Kernels::padBFloat16(map);
    EXPECT_TRUE(padded.is_contiguous(at::MemoryFormat::ChannelsLast));
    EXPECT_TRUE(padded.equal(at::constant_pad_nd(map.to(at::kBFloat16), {0, 1, 0, 1})));
  }
  // Sums of another feature map are refused, not used.
  EXPECT_THROW(SeedVR2Kernels::groupNormToBFloat16(fusedSum.narrow(0, 0, 1), gamma, beta, 8, 1e-6, true, &sums),
               std::invalid_argument);

  // The gated product over a length with a masked tail; one step of the result apart at most.
  const auto gate = (at::randn({3, 37}) * 4).to(at::kBFloat16), value = at::randn({3, 37}).to(at::kBFloat16);
  const auto product = SeedVR2Kernels::gatedProduct(gate, value);
  const auto reference = (at::silu(gate.to(at::kFloat)) * value.to(at::kFloat)).to(at::kBFloat16).to(at::kFloat);
  EXPECT_TRUE((product.to(at::kFloat) - reference).abs().le(reference.abs() * (1.0 / 128) + 1e-6).all().item<bool>());
  // The same of the two halves of each row of one product, float32 and bfloat16.
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    const auto rowsOfBoth = at::cat({gate, value}, 1).to(type);
    EXPECT_TRUE(SeedVR2Kernels::gatedHalves(rowsOfBoth).equal(SeedVR2Kernels::gatedProduct(gate.to(type), value.to(type))));
  }

  // The transformer's modulated normalisation (one bfloat16 step of the result apart at most) and gated
  // residual, over rows of a length with a masked tail.
  const auto rows = at::randn({1, 5, 37}) * 3, update = at::randn({1, 5, 37});
  const auto scale = at::randn({1, 1, 37}), shift = at::randn({37}), gateValues = at::randn({1, 1, 37});
  const auto modulated = SeedVR2Kernels::modulatedNormToBFloat16(rows, scale, shift, 1e-5f);
  ASSERT_EQ(modulated.scalar_type(), at::kBFloat16);
  const auto expectedModulation = rmsNorm(rows, at::ones({37}), 1e-5) * scale + shift;
  EXPECT_TRUE((modulated.to(at::kFloat) - expectedModulation).abs().le(expectedModulation.abs() * (1.0 / 128) + 1e-5).all().item<bool>());
  // With a row order, the same rows in that order.
  const std::vector<int32_t> rowOrder = {3, 0, 4, 1, 2};
  EXPECT_TRUE(SeedVR2Kernels::modulatedNormToBFloat16(rows, scale, shift, 1e-5f, &rowOrder)
                  .equal(modulated.index_select(1, at::tensor(std::vector<int64_t>(rowOrder.begin(), rowOrder.end())))));
  for (const auto& bad : {std::vector<int32_t>{0, 1, 2, 3}, std::vector<int32_t>{0, 1, 2, 3, 5}}) {
    EXPECT_THROW(SeedVR2Kernels::modulatedNormToBFloat16(rows, scale, shift, 1e-5f, &bad), std::invalid_argument);
  }
  EXPECT_TRUE(at::allclose(SeedVR2Kernels::gatedResidual(rows, update, gateValues), rows + update * gateValues, 1e-6, 1e-6));
  const auto bias = at::randn({37}).to(at::kHalf);
  EXPECT_TRUE(at::allclose(SeedVR2Kernels::gatedResidual(rows, update, gateValues, bias),
                           rows + (update + bias.to(at::kFloat)) * gateValues, 1e-6, 1e-6));
  EXPECT_THROW(SeedVR2Kernels::gatedResidual(rows, update.narrow(1, 0, 4), gateValues), std::invalid_argument);
  // The residual and the normalisation of its rows in one pass: the two kernels' results to the bit.
  for (const auto& b : {at::Tensor(), bias}) {
    const auto [sum, normalised] = SeedVR2Kernels::gatedResidualNormToBFloat16(rows, update, gateValues, b, scale, shift, 1e-5f);
    const auto separate = SeedVR2Kernels::gatedResidual(rows, update, gateValues, b);
    EXPECT_TRUE(sum.equal(separate));
    EXPECT_TRUE(normalised.equal(SeedVR2Kernels::modulatedNormToBFloat16(separate, scale, shift, 1e-5f)));
  }

  // The attention's conversion: rows gathered into another order (a masked tail in each row of
  // 444 channels), exact roundings.
  const auto qkv = at::randn({11, 3, 4, 37}) * 5;
  for (const auto type : {at::kFloat, at::kBFloat16}) {
    const auto table = qkv.to(type).reshape({11, -1});
    const std::vector<int32_t> order = {10, 0, 3, 3, 7};
    const auto index = at::tensor(std::vector<int64_t>(order.begin(), order.end()));
    EXPECT_TRUE(SeedVR2Kernels::gatherBFloat16(table, order).equal(table.index_select(0, index).to(at::kBFloat16)));
    EXPECT_THROW(SeedVR2Kernels::gatherBFloat16(table, {11}), std::invalid_argument);
  }

  // The many-row attention on the matrix units against float32: a partial block of queries, keys that
  // do not fill a tile, more keys than queries, a single row. bfloat16 operands and weights move
  // results of magnitude about 1 by a few hundredths at most.
  if (SeedVR2Kernels::haveMatrixAttention()) {
    for (const auto& [queries, keys] : {std::pair<int64_t, int64_t>{70, 45}, {64, 200}, {1, 1}}) {
      SCOPED_TRACE(std::to_string(queries) + " queries, " + std::to_string(keys) + " keys");
      const auto q = at::randn({queries, 64}), k = at::randn({keys, 64}), v = at::randn({keys, 64});
      const auto out = SeedVR2Kernels::matrixAttention(q, k, v, 0.125f);
      const auto expected = scaledDotProductAttention(q.view({1, 1, queries, 64}), k.view({1, 1, keys, 64}),
                                                      v.view({1, 1, keys, 64}), 0.125)
                                .view({queries, 64});
      EXPECT_LT(maxDifference(out, expected), 3e-2f);
    }
    EXPECT_THROW(SeedVR2Kernels::matrixAttention(at::randn({4, 48}), at::randn({4, 48}), at::randn({4, 48}), 1.0f),
                 std::invalid_argument);
  }
}

// One workspace over sequences of video rows and text rows at strides wider than a head, against
// float32 attention of the same bfloat16 inputs: 16-row tiles wholly inside the video rows, across
// the video and the text, inside the text, past the last row; no video rows, a single row. The
// columns between the output rows stay as they were.
TEST(SeedVR2Precision, MatrixAttentionRows) {
  if (!SeedVR2Kernels::haveMatrixAttention()) GTEST_SKIP() << "no AMX-BF16";
  at::manual_seed(12);
  SeedVR2Kernels::MatrixAttention attention(458, 128);
  struct Shape {
    int64_t video, text, d;
  };
  for (const auto& [videoRows, textRows, d] : {Shape{400, 58, 128}, Shape{17, 5, 64}, Shape{45, 0, 32}, Shape{0, 3, 32},
                                               Shape{16, 16, 96}, Shape{1, 0, 32}, Shape{33, 31, 128}}) {
    SCOPED_TRACE(std::to_string(videoRows) + " video rows, " + std::to_string(textRows) + " text rows, " + std::to_string(d));
    SeedVR2Kernels::MatrixAttention small(videoRows + textRows, d);
    auto& workspace = d == 128 ? attention : small;
    const int64_t rows = videoRows + textRows;
    // Inputs: video rows two heads apart, text rows one.
    const auto input = [&] {
      return std::pair{at::randn({std::max<int64_t>(videoRows, 1), 2 * d}).to(at::kBFloat16), at::randn({std::max<int64_t>(textRows, 1), d}).to(at::kBFloat16)};
    };
    const auto [qv, qx] = input();
    const auto [kv, kx] = input();
    const auto [vv, vx] = input();
    const auto rowsOf = [&](const at::Tensor& video, const at::Tensor& text) {
      const auto bits = [](const at::Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr<at::BFloat16>()); };
      return SeedVR2Kernels::InputRows{bits(video), 2 * d, bits(text), d, videoRows};
    };
    const auto sequence = [&](const at::Tensor& video, const at::Tensor& text) {
      return at::cat({video.narrow(0, 0, videoRows).narrow(1, 0, d), text.narrow(0, 0, textRows)}).to(at::kFloat);
    };
    auto videoOut = at::full({std::max<int64_t>(videoRows, 1), 3 * d}, NAN);
    auto textOut = at::full({std::max<int64_t>(textRows, 1), 2 * d}, NAN);
    const SeedVR2Kernels::OutputRows out{videoOut.data_ptr<float>() + d, 3 * d, textOut.data_ptr<float>(), 2 * d, videoRows};
    workspace.run(rows, 0.125f, rowsOf(qv, qx), rowsOf(kv, kx), rowsOf(vv, vx), out);
    const auto q = sequence(qv, qx), k = sequence(kv, kx), v = sequence(vv, vx);
    const auto expected = at::softmax(at::matmul(q, k.t()) * 0.125, -1).matmul(v);
    const auto result = at::cat({videoOut.narrow(0, 0, videoRows).narrow(1, d, d), textOut.narrow(0, 0, textRows).narrow(1, 0, d)});
    EXPECT_LT(maxDifference(result, expected), 3e-2f);
    EXPECT_TRUE(videoOut.narrow(1, 0, d).isnan().all().item<bool>());
    EXPECT_TRUE(videoOut.narrow(1, 2 * d, d).isnan().all().item<bool>());
    EXPECT_TRUE(textOut.narrow(1, d, d).isnan().all().item<bool>());
  }
  EXPECT_THROW(attention.run(481, 1.0f, {}, {}, SeedVR2Kernels::InputRows{}, {}), std::invalid_argument);
}

// Many rows: whole weights dequantised to bfloat16 and multiplied in one oneDNN GEMM into float32, the
// feed-forward layer in slices of rows. Against the tensor layer's dequantisation and 4-bit product
// (bfloat16 hidden products, so they differ by a rounding of the hidden values) and the float32 layer.
TEST(SeedVR2Precision, LargeProducts) {
  if (!haveFastBFloat16Gemm() || !blas::haveRowMajorBFloat16Gemm()) GTEST_SKIP() << "no oneDNN bfloat16 GEMM";
  at::manual_seed(5);
  const auto q = quantize(at::randn({96, 192}).to(at::kBFloat16));
  const auto weight = SeedVR2Kernels::dequantizeBFloat16(q.weight, q.scales, q.biases);
  ASSERT_EQ(weight.scalar_type(), at::kBFloat16);
  const auto reference = dequantize(q.weight, q.scales, q.biases, 64, 4, at::kFloat);
  // One bfloat16 step of the value at most.
  EXPECT_TRUE((weight.to(at::kFloat) - reference).abs().le(reference.abs() * (1.0 / 128) + 1e-7).all().item<bool>());

  // Into columns 3..98 of wider rows: the columns beside them stay as they were.
  const auto x = at::randn({37, 192}).to(at::kBFloat16);
  auto wide = at::full({37, 101}, 7.0f);
  auto target = wide.narrow(1, 3, 96);
  SeedVR2Kernels::productBFloat16(x, weight, target);
  const auto expected = at::matmul(x.to(at::kFloat), weight.to(at::kFloat).t());
  EXPECT_TRUE(at::allclose(target, expected, 1e-4, 1e-3)) << maxDifference(target, expected);
  EXPECT_TRUE(wide.narrow(1, 0, 3).eq(7.0f).all().item<bool>());
  EXPECT_TRUE(wide.narrow(1, 99, 2).eq(7.0f).all().item<bool>());
  EXPECT_THROW(SeedVR2Kernels::productBFloat16(x.to(at::kFloat), weight), std::invalid_argument);

  const auto& tiny = SeedVR2Architecture::tiny();
  const SeedVR2Transformer transformer32(tinyWeights().transformer, tiny);
  const SeedVR2Transformer transformer16(tinyWeights().transformer, tiny, SeedVR2Precision::bfloat16);
  // More rows than one slice, the last slice partial.
  const int64_t rows = SeedVR2Transformer::feedForwardSlice + 904;
  const auto many = at::randn({1, rows, tiny.width});
  const auto large = transformer16.feedForward(many, "blocks.0.mlp.vid");
  std::vector<at::Tensor> parts;
  for (int64_t start = 0; start < rows; start += 1000) {
    parts.push_back(transformer16.feedForward(many.narrow(1, start, std::min<int64_t>(1000, rows - start)), "blocks.0.mlp.vid"));
  }
  EXPECT_LT(relativeDifference(large, at::cat(parts, 1)), 0.01f);
  EXPECT_LT(relativeDifference(large, transformer32.feedForward(many, "blocks.0.mlp.vid")), 0.03f);

  // A whole pass over 32 x 32 tokens takes the large products for the video rows.
  const auto video = at::randn({1, 33, 1, 64, 64});
  const auto text = (at::randn({1, 58, 5120}) * 0.1).to(at::kHalf);
  const auto timestep = at::full({}, 1000.0f);
  EXPECT_LT(relativeDifference(transformer16.forward(video, text, timestep), transformer32.forward(video, text, timestep)), 0.03f);
}

TEST(SeedVR2VAETiler, RampsWeightsAndTiles) {
  const auto ramp8 = SeedVR2VAETiler::ramp(8);
  const float expected8[] = {0.0f, 0.049515575f, 0.18825513f, 0.38873959f, 0.61126053f, 0.81174499f, 0.95048445f, 1.0f};
  // Single-precision values: equal up to the last bits of the significand.
  for (int j = 0; j < 8; ++j) EXPECT_NEAR(ramp8[static_cast<size_t>(j)], expected8[j], 1e-7f) << j;
  const auto ramp64 = SeedVR2VAETiler::ramp(64);
  EXPECT_NEAR(ramp64[1], 0.00062152743f, 1e-9f);
  EXPECT_NEAR(ramp64[21], 0.25f, 1e-7f);
  EXPECT_NEAR(ramp64[62], 0.99937844f, 1e-7f);
  EXPECT_EQ(ramp64[0], 0.0f);
  EXPECT_EQ(ramp64[63], 1.0f);

  EXPECT_EQ(SeedVR2VAETiler::edgeWeights(5, 8, true, true, ramp8), std::vector<float>(5, 1.0f));
  EXPECT_EQ(SeedVR2VAETiler::edgeWeights(1, 8, false, false, ramp8), std::vector<float>(1, 1.0f));
  const auto middle = SeedVR2VAETiler::edgeWeights(64, 8, false, false, ramp8);
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(middle[static_cast<size_t>(j)], ramp8[static_cast<size_t>(j)]);
    EXPECT_EQ(middle[static_cast<size_t>(56 + j)], 1.0f - ramp8[static_cast<size_t>(j)]);
    // The fade-out of one tile and the fade-in of the next over the same positions add up to 1.
    EXPECT_NEAR(middle[static_cast<size_t>(56 + j)] + middle[static_cast<size_t>(j)], 1.0f, 1e-7f);
  }
  EXPECT_EQ(middle[8], 1.0f);
  const auto shortLast = SeedVR2VAETiler::edgeWeights(9, 8, false, true, ramp8);
  EXPECT_EQ(std::vector<float>(shortLast.begin(), shortLast.begin() + 8), ramp8);
  EXPECT_EQ(shortLast[8], 1.0f);

  // Tiles along an axis: 65 positions use 0 ..< 64 and 56 ..< 65 (9 long); 64 use one tile; a tile of
  // 8 at 56 would be skipped; 128 use origins 0, 56, 112.
  using Tile = SeedVR2VAETiler::Tile;
  EXPECT_EQ(SeedVR2VAETiler::tiles(65), (std::vector<Tile>{{0, 64, true, false}, {56, 65, false, true}}));
  EXPECT_EQ(SeedVR2VAETiler::tiles(64), (std::vector<Tile>{{0, 64, true, true}}));
  EXPECT_EQ(SeedVR2VAETiler::tiles(128),
            (std::vector<Tile>{{0, 64, true, false}, {56, 120, false, false}, {112, 128, false, true}}));
}

TEST(SeedVR2VAETiler, TiledEncodeAndDecodePlaceAndBlendTheTiles) {
  const auto& tiny = SeedVR2Architecture::tiny();
  const SeedVR2VAE vae(tinyWeights().vae, tiny);
  at::manual_seed(6);
  // 520 x 16: latent rows 0 ..< 64 from the first tile, 56 ..< 65 from the second.
  const auto image = at::rand({1, 3, 520, 16}) * 2 - 1;
  const auto tiled = SeedVR2VAETiler::encode(image, vae);
  ASSERT_EQ(tiled.sizes(), (at::IntArrayRef{1, 16, 1, 65, 2}));
  const auto first = vae.encode(image.narrow(2, 0, 512));
  const auto second = vae.encode(image.narrow(2, 448, 72));
  // Rows only the first tile covers come from it unchanged; the last row from the second alone.
  EXPECT_LT(maxDifference(tiled.narrow(3, 0, 56), first.narrow(3, 0, 56)), 1e-5f);
  EXPECT_LT(maxDifference(tiled.narrow(3, 64, 1), second.narrow(3, 8, 1)), 1e-5f);
  // Row 60 blends the two with the ramp's weights.
  const auto ramp8 = SeedVR2VAETiler::ramp(8);
  const auto blended = first.narrow(3, 60, 1) * (1.0f - ramp8[4]) + second.narrow(3, 4, 1) * ramp8[4];
  EXPECT_LT(maxDifference(tiled.narrow(3, 60, 1), blended), 1e-5f);
  // A small image is encoded whole.
  const auto whole = image.narrow(2, 0, 64);
  EXPECT_TRUE(SeedVR2VAETiler::encode(whole, vae).equal(vae.encode(whole)));

  // Decoding a 66 x 2 latent: pixel rows 0 ..< 448 from the first tile alone.
  const auto latent = at::randn({1, 16, 1, 66, 2});
  const auto decoded = SeedVR2VAETiler::decode(latent, vae);
  ASSERT_EQ(decoded.sizes(), (at::IntArrayRef{1, 3, 528, 16}));
  const auto top = vae.decode(latent.narrow(3, 0, 64)).select(2, 0);
  EXPECT_LT(maxDifference(decoded.narrow(2, 0, 448), top.narrow(2, 0, 448)), 1e-5f);
  const auto bottom = vae.decode(latent.narrow(3, 56, 10)).select(2, 0);
  EXPECT_LT(maxDifference(decoded.narrow(2, 512, 16), bottom.narrow(2, 64, 16)), 1e-5f);
  // A cancel check between tiles ends the pass.
  EXPECT_THROW(SeedVR2VAETiler::decode(latent, vae, [] { throw std::runtime_error("stop"); }), std::runtime_error);
}

}  // namespace
}  // namespace lumagen::testing
