// The whole upscale run on the tiny model, the embedding resource, and the noise.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "LocalWorker/SeedVR2/seedvr2_noise.h"
#include "LocalWorker/SeedVR2/seedvr2_run.h"
#include "LocalWorker/model-core/tensor/mlx_random.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"
#include "seedvr2_test_support.h"

namespace lumagen::testing {
namespace {

const SeedVR2Upscaler& tinyUpscaler() {
  static const SeedVR2Upscaler upscaler(tinyModel(), tinyOptions());
  return upscaler;
}

SeedVR2Request requestOf(int64_t width, int64_t height, double scale, double softness, uint64_t seed) {
  SeedVR2Request r;
  r.image = ImageOutput::RGBImage(width, height, randomBytes(static_cast<size_t>(width * height * 3), 9));
  r.resolution = SeedVR2Resolution::scale(scale);
  r.softness = softness;
  r.seed = seed;
  return r;
}

TEST(SeedVR2Upscaler, OneRunFromInputToPixels) {
  const auto request = requestOf(37, 30, 2.2, 0.3, 42);
  const auto out = tinyUpscaler().upscale(request);
  // Shortest side 30 * 2.2 = 66 -> 64; 37 * 64 / 30 = 78.9 -> 78. Padded to 80 x 64.
  EXPECT_EQ(out.width, 78);
  EXPECT_EQ(out.height, 64);
  EXPECT_EQ(out.pixels.sizes(), (at::IntArrayRef{64, 78, 3}));
  EXPECT_EQ(out.pixels.scalar_type(), at::kByte);
  EXPECT_EQ(out.input.sizes(), (at::IntArrayRef{1, 3, 64, 80}));
  EXPECT_EQ(out.encoded.sizes(), (at::IntArrayRef{1, 16, 1, 8, 10}));
  EXPECT_EQ(out.noise.sizes(), (at::IntArrayRef{1, 16, 1, 8, 10}));
  EXPECT_EQ(out.latents.sizes(), (at::IntArrayRef{1, 16, 1, 8, 10}));
  EXPECT_EQ(out.decoded.sizes(), (at::IntArrayRef{1, 3, 64, 78}));
  EXPECT_TRUE(out.noise.equal(SeedVR2Noise::noise(8, 10, 42)));

  // The same request gives bit-identical noise, latents and pixels; another seed other noise.
  const auto again = tinyUpscaler().upscale(request);
  EXPECT_TRUE(again.noise.equal(out.noise));
  EXPECT_TRUE(again.latents.equal(out.latents));
  EXPECT_TRUE(again.pixels.equal(out.pixels));
  auto other = request;
  other.seed = 43;
  EXPECT_FALSE(tinyUpscaler().upscale(other).latents.equal(out.latents));

  const auto image = tinyUpscaler().upscaleImage(request);
  EXPECT_EQ(image.width(), 78);
  EXPECT_EQ(image.height(), 64);
  EXPECT_TRUE(std::equal(image.bytes().begin(), image.bytes().end(), out.pixels.data_ptr<uint8_t>()));

  TemporaryFolder folder;
  out.writePNG(folder / "out.png");
  EXPECT_EQ(ImageOutput::readRGBPNG(folder / "out.png"), image);
}

TEST(SeedVR2Upscaler, StepsOfTheRun) {
  const auto& model = *[] {
    static const SeedVR2Upscaler::Model m(tinyModel(), tinyOptions());
    return &m;
  }();
  const auto z = at::randn({1, 16, 1, 4, 6});
  const auto conditioning = SeedVR2Upscaler::Model::conditioning(z);
  EXPECT_EQ(conditioning.sizes(), (at::IntArrayRef{1, 17, 1, 4, 6}));
  EXPECT_TRUE(conditioning.narrow(1, 0, 16).equal(z));
  EXPECT_TRUE(conditioning.narrow(1, 16, 1).eq(1.0f).all().item<bool>());
  EXPECT_TRUE(SeedVR2Upscaler::Model::conditioning(z.select(2, 0)).equal(conditioning));
  const auto noise = SeedVR2Noise::noise(4, 6, 7);
  const auto v = model.velocity(noise, conditioning);
  EXPECT_EQ(v.sizes(), noise.sizes());
  // One flow step at t = 1: latents = noise - velocity.
  EXPECT_TRUE(SeedVR2Upscaler::Model::latents(v, noise).equal(noise - v));
  EXPECT_EQ(model.positiveEmbedding.sizes(), (at::IntArrayRef{1, 58, 5120}));
  EXPECT_EQ(model.positiveEmbedding.scalar_type(), at::kHalf);
}

TEST(SeedVR2Upscaler, RefusedRequestsAndCancelChecks) {
  const auto& upscaler = tinyUpscaler();
  try {
    upscaler.upscale(requestOf(16, 16, 2, 1.5, 1));
    FAIL() << "softness 1.5 was accepted";
  } catch (const SeedVR2Error& e) {
    EXPECT_STREQ(e.what(), "SeedVR2 request: softness 1.5 is outside 0...1");
  }
  int checks = 0;
  EXPECT_THROW(upscaler.upscale(requestOf(16, 16, 2, 0, 1),
                                [&] {
                                  if (++checks == 2) throw std::runtime_error("stop");
                                }),
               std::runtime_error);
  EXPECT_EQ(checks, 2);
  // A refused or stopped run leaves the upscaler usable.
  EXPECT_EQ(upscaler.upscale(requestOf(16, 16, 2, 0, 1)).width, 32);
}

TEST(SeedVR2Upscaler, EmbeddingResource) {
  TemporaryFolder folder;
  const auto refusal = [&](const std::filesystem::path& bundle) -> std::string {
    try {
      SeedVR2Upscaler::Model::loadPositiveEmbedding(bundle);
    } catch (const SeedVR2Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(refusal(folder.path()), "SeedVR2 weights: the bundled pos_emb.safetensors is missing");
  const auto write = [&](const char* name, const at::Tensor& t) {
    SafetensorsFile::write(folder / "pos_emb.safetensors", {{name, {t, SafetensorsFile::dtypeName(t.scalar_type())}}});
  };
  const std::string wrong = "SeedVR2 weights: the bundled pos_emb.safetensors does not hold a [58, 5120] fp16 embedding";
  write("embedding", at::zeros({58, 4096}, at::kHalf));
  EXPECT_EQ(refusal(folder.path()), wrong);
  write("embedding", at::zeros({58, 5120}, at::kFloat));
  EXPECT_EQ(refusal(folder.path()), wrong);
  write("text", at::zeros({58, 5120}, at::kHalf));
  EXPECT_EQ(refusal(folder.path()), wrong);
  // The placeholder the build writes beside the worker has the released embedding's layout.
  const auto placeholder = SeedVR2Upscaler::Model::loadPositiveEmbedding(LUMAGEN_SEEDVR2_BUNDLE);
  EXPECT_EQ(placeholder.sizes(), (at::IntArrayRef{1, 58, 5120}));
  EXPECT_GT(placeholder.to(at::kFloat).std().item<float>(), 0.05f);
  // Loading fails before the model folder is read when the resource is bad.
  SeedVR2Options options = tinyOptions();
  options.resourceBundle = folder.path();
  EXPECT_THROW(SeedVR2Upscaler(folder / "no-such-model", options), SeedVR2Error);
}

TEST(SeedVR2Upscaler, TheInstalledEmbeddingComesFirstAndTheStandInServesOnlyTheTinyArchitecture) {
  TemporaryFolder model;
  const std::filesystem::path bundle = LUMAGEN_SEEDVR2_BUNDLE;
  SeedVR2Options release;
  release.resourceBundle = bundle;
  // Without an embedding of its own the model folder uses the resource bundle's.
  EXPECT_EQ(SeedVR2Upscaler::Model::embeddingFolder(model.path(), release), bundle);
  // The build's bundle holds the random stand-in: the released architecture takes it for missing,
  // before any weight is read.
  EXPECT_TRUE(SeedVR2Upscaler::Model::acceptsStandInEmbedding(SeedVR2Architecture::tiny()));
  EXPECT_FALSE(SeedVR2Upscaler::Model::acceptsStandInEmbedding(SeedVR2Architecture::seedVR2_3B()));
  const auto refusal = [](const std::function<void()>& load) -> std::string {
    try {
      load();
    } catch (const SeedVR2Error& e) {
      return e.what();
    }
    return "";
  };
  const std::string missing = "SeedVR2 weights: the bundled pos_emb.safetensors is missing";
  EXPECT_EQ(refusal([&] { SeedVR2Upscaler::Model::loadPositiveEmbedding(bundle, false); }), missing);
  EXPECT_EQ(refusal([&] { SeedVR2Upscaler(model / "no-such-model", release); }), missing);
  EXPECT_EQ(refusal([&] { SeedVR2Upscaler::Model::loadPositiveEmbedding(bundle, true); }), "");
  // An embedding installed in the model folder comes first, and a real one serves the released model.
  const at::Tensor real = at::full({58, 5120}, 0.25, at::kHalf);
  SafetensorsFile::write(model / "pos_emb.safetensors", {{"embedding", {real, SafetensorsFile::dtypeName(at::kHalf)}}});
  EXPECT_EQ(SeedVR2Upscaler::Model::embeddingFolder(model.path(), release), model.path());
  const auto loaded = SeedVR2Upscaler::Model::loadPositiveEmbedding(model.path(), false);
  EXPECT_EQ(loaded.sizes(), (at::IntArrayRef{1, 58, 5120}));
  EXPECT_EQ(loaded.to(at::kFloat).mean().item<float>(), 0.25f);
  // A marked file in the model folder is refused just the same.
  SafetensorsFile::write(model / "pos_emb.safetensors", {{"embedding", {real, SafetensorsFile::dtypeName(at::kHalf)}}},
                         {{"stand_in", "random"}});
  EXPECT_EQ(refusal([&] { SeedVR2Upscaler::Model::loadPositiveEmbedding(model.path(), false); }), missing);
}

TEST(SeedVR2Noise, InverseErrorFunctionAndSeeds) {
  EXPECT_NEAR(MLXRandom::erfinv(0.5f), 0.4769363f, 2e-7f);
  EXPECT_EQ(MLXRandom::erfinv(0.0f), 0.0f);
  // Close to 1 the other polynomial serves, still finite and increasing.
  const float nearOne = MLXRandom::erfinv(0.9995f);
  EXPECT_TRUE(std::isfinite(nearOne));
  EXPECT_GT(nearOne, MLXRandom::erfinv(0.998f));
  EXPECT_TRUE(std::isfinite(MLXRandom::erfinv(-0.99999994f)));
  const auto a = SeedVR2Noise::gaussianNoise({1, 16, 1, 2, 2}, 5);
  EXPECT_EQ(a.sizes(), (at::IntArrayRef{1, 16, 1, 2, 2}));
  EXPECT_TRUE(a.equal(SeedVR2Noise::gaussianNoise({1, 16, 1, 2, 2}, 5)));
  EXPECT_FALSE(a.equal(SeedVR2Noise::gaussianNoise({1, 16, 1, 2, 2}, 6)));
  // sqrt(2) erfinv(u) of the seed's uniform draw.
  const auto u = MLXRandom::uniform(-0.99999994f, 1.0f, {64}, MLXRandom::key(5));
  EXPECT_EQ(a.flatten()[17].item<float>(), 1.4142135f * MLXRandom::erfinv(u[17].item<float>()));
  const auto big = SeedVR2Noise::noise(64, 64, 1);
  EXPECT_NEAR(big.mean().item<float>(), 0.0f, 0.02f);
  EXPECT_NEAR(big.std().item<float>(), 1.0f, 0.02f);
}

}  // namespace
}  // namespace lumagen::testing
