// The klein variants, error texts, hashing, latent layout, schedule and output path rules.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <fstream>
#include <random>

#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/klein/klein_paths.h"
#include "LocalWorker/klein/klein_scheduler.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/tensor/mlx_random.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;

template <class F>
std::string failure(const F& run) {
  try {
    run();
  } catch (const KleinTransformerError& e) {
    EXPECT_EQ(e.errorCase(), KleinTransformerError::Case::invalidInput);
    return e.what();
  }
  return "";
}

class Folder {
public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("klein-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

TEST(KleinVariant, ValuesOfBothVariants) {
  ASSERT_EQ(KleinVariant::allCases().size(), 2u);
  EXPECT_EQ(KleinVariant::allCases()[0], KleinVariant::klein4B);
  const auto& small = KleinVariant::klein4B;
  const auto& large = KleinVariant::klein9B;
  EXPECT_STREQ(small.rawValue(), "flux2-klein-4b");
  EXPECT_STREQ(large.modelName(), "FLUX.2 Klein 9B");
  EXPECT_STREQ(small.expectedMfluxVersion(), "0.19.0");
  EXPECT_STREQ(large.expectedMfluxVersion(), "0.20.0");
  EXPECT_EQ(small.transformerLayout(), (KleinTransformerLayout{5, 20, 24, 7680}));
  EXPECT_EQ(large.transformerLayout(), (KleinTransformerLayout{8, 24, 32, 12288}));
  for (const auto& v : KleinVariant::allCases())
    EXPECT_EQ(v.transformerLayout().jointAttentionDim, 3 * v.textEncoderLayout().hiddenSize) << v.rawValue();
  EXPECT_EQ(small.transformerTensorCount(), 387);
  EXPECT_EQ(large.transformerTensorCount(), 539);
  EXPECT_EQ(large.transformerShards().at("2.safetensors"), 62);
  EXPECT_EQ(KleinVariant::fromRawValue("flux2-klein-9b"), large);
  for (const char* other : {"FLUX2-klein-4b", "flux2-klein", "flux2-klein-4b ", ""})
    EXPECT_FALSE(KleinVariant::fromRawValue(other)) << other;
  EXPECT_STREQ(KleinPins::quantizationLevel, "4");
}

TEST(KleinErrors, DescriptionsCarryTheirPrefixes) {
  EXPECT_STREQ(KleinError::invalidInput("x").what(), "invalid input: x");
  EXPECT_STREQ(KleinError::invalidWeights("x").what(), "Klein text encoder weights: x");
  EXPECT_STREQ(KleinError::artifactChanged("x").what(), "model artifact: x");
  EXPECT_STREQ(KleinTransformerError::invalidWeights("x").what(), "Klein transformer weights: x");
  EXPECT_STREQ(KleinTransformerError::invalidInput("x").what(), "invalid input: x");
  EXPECT_EQ(KleinTransformerError::artifactChanged("y").message(), "y");
}

TEST(KleinHashing, BytesAndFilesInPieces) {
  EXPECT_EQ(KleinHashing::sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(KleinHashing::sha256Hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const uint8_t digest[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(KleinHashing::hexDigits(digest), (std::vector<std::string>{"00", "0a", "ff"}));
  Folder folder;
  for (size_t size : {size_t{0}, KleinHashing::readChunk, KleinHashing::readChunk + 1}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto file = folder.path() / "f.bin";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(KleinHashing::sha256HexOfFile(file), KleinHashing::sha256Hex(bytes)) << size;
  }
  EXPECT_THROW(KleinHashing::sha256HexOfFile(folder.path() / "missing"), fs::filesystem_error);
}

TEST(KleinLatent, SizeRuleAndPositionIDs) {
  EXPECT_EQ(KleinLatent::validateSize(16, 16), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(KleinLatent::validateSize(8192, 8192), (std::pair<int64_t, int64_t>{512, 512}));
  EXPECT_EQ(KleinLatent::validateSize(720, 1280), (std::pair<int64_t, int64_t>{45, 80}));
  const std::pair<std::pair<int64_t, int64_t>, std::string> refused[] = {
      {{8208, 16}, "invalid input: height 8208 must be a multiple of 16 within 16...8192"},
      {{0, 16}, "invalid input: height 0 must be a multiple of 16 within 16...8192"},
      {{16, 24}, "invalid input: width 24 must be a multiple of 16 within 16...8192"},
      {{1000, 1001}, "invalid input: height 1000 must be a multiple of 16 within 16...8192"},
  };
  for (const auto& [size, message] : refused)
    EXPECT_EQ(failure([&] { KleinLatent::validateSize(size.first, size.second); }), message);

  EXPECT_TRUE(KleinLatent::positionIDs(1, 1, 1, 0).equal(at::zeros({1, 1, 4}, at::kInt)));
  const auto ids = KleinLatent::positionIDs(2, 2, 3, 5);
  EXPECT_EQ(ids.scalar_type(), at::kInt);
  const auto expected = at::tensor({5, 0, 0, 0, 5, 0, 1, 0, 5, 0, 2, 0, 5, 1, 0, 0, 5, 1, 1, 0, 5, 1, 2, 0}, at::kInt)
                            .reshape({1, 6, 4});
  EXPECT_TRUE(ids.equal(expected.expand({2, 6, 4})));
  const std::string bad = "invalid input: invalid grid dimensions, batch or int32 time coordinate";
  EXPECT_EQ(failure([] { KleinLatent::positionIDs(1, 2, 2, int64_t{2147483648}); }), bad);
  EXPECT_EQ(failure([] { KleinLatent::positionIDs(0, 2, 2, 0); }), bad);
  EXPECT_EQ(failure([] { KleinLatent::positionIDs(1, 513, 2, 0); }), bad);
}

TEST(KleinLatent, PackingAndPatches) {
  const auto grid = at::randn({1, 128, 8, 6});
  const auto tokens = KleinLatent::pack(grid);
  EXPECT_EQ(tokens.sizes(), (at::IntArrayRef{1, 48, 128}));
  // Token k is grid cell (k / w, k mod w).
  EXPECT_TRUE(tokens[0][13].equal(grid[0].select(1, 2).select(1, 1)));
  EXPECT_TRUE(KleinLatent::unpack(tokens, 128, 96).equal(grid));
  EXPECT_TRUE(KleinLatent::unpack(grid, 16, 16).equal(grid));
  EXPECT_EQ(failure([&] { KleinLatent::unpack(grid, 10, 16); }),
            "invalid input: height 10 must be a multiple of 16 within 16...8192");
  EXPECT_EQ(failure([] { KleinLatent::unpack(at::zeros({1, 63, 128}), 128, 128); }),
            "invalid input: packed latent seq_len 63 does not match 8x8 for 128x128");
  EXPECT_EQ(failure([] { KleinLatent::unpack(at::zeros({63, 128}), 128, 128); }),
            "invalid input: unpack expects packed [B, N, C], got [63, 128]");
  EXPECT_EQ(failure([] { KleinLatent::pack(at::zeros({2, 3})); }), "invalid input: pack expects [B, C, H, W], got [2, 3]");

  EXPECT_EQ(failure([] { KleinLatent::patchify(at::zeros({1, 32, 3, 4})); }),
            "invalid input: patchify expects [B, C, even H, even W], got [1, 32, 3, 4]");
  EXPECT_EQ(KleinLatent::patchify(at::zeros({1, 32, 1, 2, 2})).sizes(), (at::IntArrayRef{1, 128, 1, 1}));
  // Channel c * 4 + dy * 2 + dx holds VAE channel c at (2y + dy, 2x + dx).
  const auto vae = at::randn({1, 32, 6, 4});
  const auto packed = KleinLatent::patchify(vae);
  EXPECT_EQ(packed.sizes(), (at::IntArrayRef{1, 128, 3, 2}));
  for (int64_t c : {0, 7, 31})
    for (int64_t dy : {0, 1})
      for (int64_t dx : {0, 1})
        EXPECT_EQ(packed[0][c * 4 + dy * 2 + dx][2][1].item<float>(), vae[0][c][4 + dy][2 + dx].item<float>());
}

TEST(KleinLatent, SeededNoise) {
  const auto a = KleinLatent::initialNoise(7, 64, 32);
  EXPECT_EQ(a.noise.sizes(), (at::IntArrayRef{1, 128, 4, 2}));
  EXPECT_EQ(a.noise.scalar_type(), at::kBFloat16);
  EXPECT_EQ(a.height, 4);
  EXPECT_EQ(a.width, 2);
  EXPECT_TRUE(a.ids.equal(KleinLatent::positionIDs(1, 4, 2, 0)));
  EXPECT_TRUE(a.noise.equal(MLXRandom::normal({1, 128, 4, 2}, MLXRandom::key(7)).to(at::kBFloat16)));
  EXPECT_FALSE(a.noise.equal(KleinLatent::initialNoise(8, 64, 32).noise));
  const auto packed = KleinLatent::packedInitialNoise(7, 64, 32);
  EXPECT_TRUE(packed.noise.equal(KleinLatent::pack(a.noise)));
  EXPECT_EQ(failure([] { KleinLatent::initialNoise(1, 16, 16, 0); }), "invalid input: batch must be at least 1");
}

TEST(KleinScheduler, MuSigmasAndTimesteps) {
  const KleinScheduler one(1, 512, 768);
  EXPECT_TRUE(one.sigmas().equal(at::tensor({1.0f, 0.0f})));
  EXPECT_TRUE(one.timesteps().equal(at::tensor({1000.0f})));

  const KleinScheduler square(4, 1024, 1024);
  EXPECT_EQ(square.imageSeqLen(), 4096);
  EXPECT_NEAR(square.muValue(), 2.2912, 1e-4);
  const float expected[] = {1000.0f, 967.4f, 908.1f, 767.2f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(square.timesteps()[i].item<float>(), expected[i], 0.1f) << i;
  EXPECT_EQ(square.sigmas().size(0), 5);
  EXPECT_EQ(square.sigmas()[4].item<float>(), 0.0f);

  const KleinScheduler large(4, 2048, 2048);
  EXPECT_NEAR(large.muValue(), 3.2300, 1e-4);
  EXPECT_EQ(large.muValue(), KleinScheduler::mu(16384, 8));
  const float later[] = {1000.0f, 987.0f, 961.9f, 893.9f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(large.timesteps()[i].item<float>(), later[i], 0.1f) << i;
  const KleinScheduler eight(8, 512, 512);
  EXPECT_NEAR(eight.muValue(), 2.0021, 1e-4);
  EXPECT_NEAR(eight.timesteps()[7].item<float>(), 514.0f, 0.1f);
  // 4300 tokens interpolate, 4301 take the 200-step line.
  EXPECT_NE(KleinScheduler::mu(4300, 4), KleinScheduler::mu(4300, 8));
  EXPECT_EQ(KleinScheduler::mu(4301, 4), 0.00016927 * 4301 + 0.45666666);

  for (int64_t steps : {0, 9})
    EXPECT_EQ(failure([&] { KleinScheduler(steps, 64, 64); }),
              "invalid input: steps " + std::to_string(steps) + " is not one of the offered 1...8");
  EXPECT_EQ(failure([] { KleinScheduler(4, 64, 60); }), "invalid input: width 60 must be a multiple of 16 within 16...8192");
}

TEST(KleinScheduler, EulerSteps) {
  const auto latents = at::randn({1, 16, 128}).to(at::kBFloat16);
  const auto prediction = at::randn({1, 16, 128});
  const auto one = at::full({}, 1.0f), zero = at::full({}, 0.0f);
  const auto stepped = KleinScheduler::eulerStep(prediction, latents, zero, one);
  EXPECT_EQ(stepped.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(stepped.equal(latents - prediction.to(at::kBFloat16)));
  const std::string message =
      "invalid input: scheduler step requires matching nonempty floating tensors and float32 scalar sigmas";
  EXPECT_EQ(failure([&] { KleinScheduler::eulerStep(prediction.to(at::kInt), latents, zero, one); }), message);
  EXPECT_EQ(failure([&] { KleinScheduler::eulerStep(prediction, latents, zero.reshape({1}), one); }), message);
  EXPECT_EQ(failure([&] { KleinScheduler::eulerStep(prediction.narrow(2, 0, 4), latents, zero, one); }), message);
  EXPECT_EQ(failure([&] { KleinScheduler::eulerStep(at::zeros({0}), at::zeros({0}), zero, one); }), message);

  const KleinScheduler schedule(8, 256, 256);
  const auto x = at::randn({1, 256, 128});
  const auto v = at::randn({1, 256, 128});
  EXPECT_TRUE(schedule.step(v, 2, x).equal(x + (schedule.sigmas()[3] - schedule.sigmas()[2]) * v));
  EXPECT_EQ(failure([&] { schedule.step(v, 8, x); }), "invalid input: timestep index 8 outside 0..<8");
  EXPECT_EQ(failure([&] { schedule.step(v, -1, x); }), "invalid input: timestep index -1 outside 0..<8");
}

TEST(KleinGenerationPaths, Rules) {
  Folder folder;
  const fs::path root = fs::canonical(folder.path());
  const fs::path model = root / "model";
  fs::create_directories(model);
  fs::create_directories(root / "model-2");
  fs::create_symlink(model, root / "model-link");
  fs::create_symlink(root / "nowhere", root / "dangling.png");
  std::ofstream(root / "exists.png") << "x";
  struct Case {
    fs::path output;
    std::optional<fs::path> model;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"out.png", std::nullopt, "invalid input: absolute physical path required"},
      {root / "a" / ".." / "out.png", std::nullopt, "invalid input: absolute physical path required"},
      {root / "model-link" / "out.png", std::nullopt,
       "invalid input: symbolic link in output path: " + (root / "model-link").string()},
      {root / "dangling.png", std::nullopt, "invalid input: symbolic link in output path: " + (root / "dangling.png").string()},
      {model, model, "invalid input: output is inside model"},
      {model / "sub" / "out.png", model, "invalid input: output is inside model"},
      {model / "out.png", root / "model-link", "invalid input: output is inside model"},
      {root / "model-2" / "out.png", model, ""},
      {root / "exists.png", model, "invalid input: output already exists: " + (root / "exists.png").string()},
      {root / "missing" / "deeper" / "out.png", model, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure([&] { KleinGenerationPaths::validateOutput(c.output, c.model); }), c.message) << c.output;
}

}  // namespace
}  // namespace lumagen
