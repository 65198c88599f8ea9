// The generator over a tiny model folder: loading, prompt encoding, the denoising loop with its
// prepared prediction functions, and the model folders it refuses.
#include "LocalWorker/zimage/zimage_generator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/model-core/tensor/component_folder_writer.h"
#include "LocalWorker/zimage/zimage_memory.h"
#include "LocalWorker/zimage/zimage_model_writer.h"
#include "LocalWorker/zimage/zimage_weights.h"
#include "tiny_model.h"

namespace lumagen::zimage {
namespace {
namespace zimage_generator_test {

namespace fs = std::filesystem;
using testing::TinyModel;
const Architecture& tiny = Architecture::tiny();

GenerationRequest request(uint64_t seed, int64_t steps = 4, float guidance = 0.0f) {
  return GenerationRequest{"a lighthouse at dusk", seed, 64, 48, steps, guidance, std::nullopt};
}

class TinyGenerator : public ::testing::Test {
protected:
  static Generator& turbo() {
    static Generator g(TinyModel::path(), ZImageVariant::turbo, tiny);
    return g;
  }
};

// The transformer's weights are in the process for the steps only: mapped before the first step
// (every page of them), given back before the decode so that the decoder's maps take their place, and
// mapped again for the next run, which reads the same weights (the same image).
TEST_F(TinyGenerator, TheTransformerWeightsAreResidentForTheStepsAndNotTheDecode) {
  Generator& g = turbo();
  const TensorStore& weights = g.denoiser().transformer().weights();
  weights.touchAll();
  const int64_t whole = weights.residentBytes();
  ASSERT_GT(whole, 0) << "the tiny transformer holds no whole page to tell";
  g.denoiser().releaseWeights();
  ASSERT_EQ(weights.residentBytes(), 0);
  at::Tensor first;
  for (int round = 0; round < 2; ++round) {
    std::vector<int64_t> atSteps;
    bool stepsDone = false;
    int64_t inDecode = -1;
    int64_t decodeCheckpoints = 0;
    const auto image = g.generate(
        request(7), PredictionMode::compiled,
        [&](int64_t i, const at::Tensor&) {
          atSteps.push_back(weights.residentBytes());
          stepsDone = i == 3;
        },
        [&] {
          if (!stepsDone) return;
          ++decodeCheckpoints;
          inDecode = std::max(inDecode, weights.residentBytes());
        });
    EXPECT_EQ(atSteps, std::vector<int64_t>(4, whole)) << "round " << round;
    EXPECT_GT(decodeCheckpoints, 0);
    EXPECT_EQ(inDecode, 0) << "round " << round;
    EXPECT_EQ(weights.residentBytes(), 0);
    if (round == 0) first = image.pixels;
    else EXPECT_TRUE(at::equal(image.pixels, first));
  }
}

TEST_F(TinyGenerator, SameSeedSameImageAndEveryStepReported) {
  Generator& g = turbo();
  std::vector<int64_t> steps;
  const auto a = g.generate(request(7), PredictionMode::compiled, [&](int64_t i, const at::Tensor& latents) {
    steps.push_back(i);
    EXPECT_EQ(latents.sizes(), (at::IntArrayRef{16, 1, 6, 8}));
    EXPECT_EQ(latents.scalar_type(), at::kBFloat16);
  });
  EXPECT_EQ(steps, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(a.latents.sizes(), (at::IntArrayRef{16, 1, 6, 8}));
  EXPECT_EQ(a.decoded.sizes(), (at::IntArrayRef{1, 3, 48, 64}));
  EXPECT_EQ(a.decoded.scalar_type(), at::kBFloat16);
  EXPECT_EQ(a.pixels.sizes(), (at::IntArrayRef{48, 64, 3}));
  EXPECT_EQ(a.pixels.scalar_type(), at::kByte);
  const auto again = g.generate(request(7), PredictionMode::eager);
  EXPECT_TRUE(at::equal(a.pixels, again.pixels));  // compiled and eager are one computation
  EXPECT_TRUE(at::equal(a.latents, again.latents));
  EXPECT_FALSE(at::equal(a.latents, g.generate(request(8), PredictionMode::compiled).latents));
  // The pixels are those of the decoded image.
  EXPECT_TRUE(at::equal(a.pixels, Generator::pixelsOf(a.decoded)));
  EXPECT_GT(a.pixels.to(at::kFloat).std().item<float>(), 1.0f);  // not a flat image
}

TEST_F(TinyGenerator, PromptsAndTheirTokens) {
  Generator& g = turbo();
  const auto tokens = g.tokenizer().encode("a lighthouse at dusk", QwenTokenizer::chatPrompt);
  const auto features = g.encodePrompt("a lighthouse at dusk");
  EXPECT_EQ(features.size(0), tokens.validTokenCount());  // the chat template's tokens count too
  EXPECT_EQ(features.size(1), 64);
  EXPECT_THROW(g.encodePrompt(""), WeightLoadError);
  // An invalid request fails before any work, with the validation message.
  try {
    g.generate(request(7, 3), PredictionMode::compiled);
    ADD_FAILURE();
  } catch (const GenerationError& e) {
    EXPECT_STREQ(e.what(), "steps 3 outside the supported range 4...12 for Z-Image turbo");
  }
}

TEST_F(TinyGenerator, AFailingStepCallbackStopsTheLoopAndLeavesTheGeneratorUsable) {
  Generator& g = turbo();
  int calls = 0;
  int checkpoints = 0;
  EXPECT_THROW(g.generate(request(3), PredictionMode::compiled, [&](int64_t i, const at::Tensor&) {
    ++calls;
    if (i == 2) throw std::runtime_error("stop");
  }, [&] { ++checkpoints; }), std::runtime_error);
  EXPECT_EQ(calls, 3);
  // Three transformer passes of six blocks, after the prompt's two text-encoder layers; no decode.
  EXPECT_EQ(checkpoints, 2 + 3 * 6);
  EXPECT_EQ(g.generate(request(3), PredictionMode::compiled).pixels.size(0), 48);
  // A checkpoint that throws stops inside a pass.
  int reached = 0;
  EXPECT_THROW(g.generate(request(3), PredictionMode::eager, {}, [&] {
    if (++reached == 5) throw std::runtime_error("cancelled");
  }), std::runtime_error);
}

TEST_F(TinyGenerator, GuidanceOfBaseRunsTwoPassesAndPreparesOneFunctionPerGuidance) {
  Generator base(TinyModel::path(), ZImageVariant::base, tiny);
  Denoiser& denoiser = base.denoiser();
  const auto caption = base.encodePrompt("a fox");
  const auto negative = base.encodePrompt(request(1, 4, 4.0f).effectiveNegativePrompt());
  EXPECT_EQ(negative.size(0), base.tokenizer().encode(" ", QwenTokenizer::chatPrompt).validTokenCount());

  int checkpoints = 0;
  const auto count = [&] { ++checkpoints; };
  auto guided = request(5, 2, 4.0f);
  denoiser.denoise(guided, caption, negative, PredictionMode::compiled, {}, count);
  EXPECT_EQ(checkpoints, 2 * 2 * 6);  // two passes of six blocks per step
  EXPECT_EQ(denoiser.preparedFunctions(), 1);
  denoiser.denoise(guided, caption, negative, PredictionMode::compiled);
  EXPECT_EQ(denoiser.preparedFunctions(), 1);  // guidance 4 again: kept
  guided.guidance = 5.0f;
  denoiser.denoise(guided, caption, negative, PredictionMode::compiled);
  EXPECT_EQ(denoiser.preparedFunctions(), 2);  // another guidance replaces it
  EXPECT_EQ(denoiser.guidedFunctionGuidance(), 5.0f);
  EXPECT_FALSE(denoiser.hasUnguidedFunction());

  // The guided prediction is cond + 4 (cond - uncond) of two eager passes.
  const auto latents = initialNoise(3, 48, 64);
  const auto t = at::full({1}, 0.25f);
  const auto cond = denoiser.predict(latents, t, caption, PredictionMode::eager);
  const auto uncond = denoiser.predict(latents, t, negative, PredictionMode::eager);
  EXPECT_TRUE(at::allclose(denoiser.guidedPredict(latents, t, caption, negative, 4.0f, PredictionMode::compiled),
                           cond + 4.0f * (cond - uncond), 1e-5, 1e-5));
  EXPECT_EQ(denoiser.preparedFunctions(), 3);

  // Guidance 1 with negative features: one pass per step, the features ignored.
  checkpoints = 0;
  denoiser.denoise(request(5, 2, 1.0f), caption, negative, PredictionMode::eager, {}, count);
  EXPECT_EQ(checkpoints, 2 * 6);
  try {
    denoiser.denoise(request(5, 2, 4.0f), caption, std::nullopt, PredictionMode::eager);
    ADD_FAILURE();
  } catch (const GenerationError& e) {
    EXPECT_STREQ(e.what(), "guidance 4.0 needs negative caption features");
  }
}

// Broken model folders: each refused with its error, and no generator exists.
class BrokenModel : public ::testing::Test {
protected:
  void SetUp() override {
    model_ = fs::path(VARDEL_BINARY_DIR) / "zimage-test-tmp" /
             (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
              std::to_string(::getpid()));
    fs::remove_all(model_);
    fs::copy(TinyModel::path(), model_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(model_); }

  std::string loadError() {
    try {
      Generator g(model_, ZImageVariant::turbo, tiny);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(loaded)";
  }
  fs::path shard(const std::string& component) const { return model_ / component / "model-00001-of-00001.safetensors"; }

  fs::path model_;
};

TEST_F(BrokenModel, ShardsThatAreMissingTruncatedRenamedOrLying) {
  EXPECT_EQ(loadError(), "(loaded)");
  const auto vae = shard("vae");
  const auto bytes = fs::file_size(vae);

  fs::rename(vae, model_ / "vae" / "renamed.safetensors");
  EXPECT_NE(loadError().find("model-00001-of-00001.safetensors"), std::string::npos);
  fs::remove(model_ / "vae" / "renamed.safetensors");
  EXPECT_NE(loadError().find("model-00001-of-00001.safetensors"), std::string::npos);  // missing

  fs::copy(TinyModel::path() / "vae", model_ / "vae", fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  fs::resize_file(vae, bytes - 100);
  EXPECT_NE(loadError().find("safetensors inconsistent: model-00001-of-00001.safetensors: "), std::string::npos)
      << loadError();

  // A header whose offsets run past the data it has: the file is longer than the header's length field.
  fs::copy(TinyModel::path() / "vae", model_ / "vae", fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  {
    std::fstream f(vae, std::ios::in | std::ios::out | std::ios::binary);
    uint64_t length = 0;
    f.read(reinterpret_cast<char*>(&length), 8);
    std::string header(length, ' ');
    f.read(header.data(), static_cast<std::streamsize>(length));
    auto json = nlohmann::json::parse(header);
    for (auto& [name, entry] : json.items()) {
      if (name == "__metadata__") continue;
      entry["data_offsets"][1] = entry["data_offsets"][1].get<int64_t>() + 1000000;
      break;
    }
    std::string text = json.dump();
    text.resize(length, ' ');
    f.seekp(8);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  EXPECT_NE(loadError().find("safetensors inconsistent: model-00001-of-00001.safetensors: "), std::string::npos)
      << loadError();
}

TEST_F(BrokenModel, NotFiniteWeightsAreRefusedAtLoad) {
  // Put a NaN into the data of a norm weight of the transformer.
  const auto file = shard("transformer");
  const auto header = SafetensorsHeader::contentsOf(file);
  const auto& entry = header.entries.at("layers.1.ffn_norm2.weight");
  uint64_t length = 0;
  {
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(&length), 8);
  }
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(8 + length + entry.byteRange.lowerBound + 6));
    const uint16_t nan = 0x7FC0;
    f.write(reinterpret_cast<const char*>(&nan), 2);
  }
  EXPECT_EQ(loadError(), "transformer layers.1.ffn_norm2.weight: stored values are not finite");
}

TEST(ZImageMemory, EstimatesGrowWithTheImageAndCountTheModelOnce) {
  const auto& p = Architecture::production();
  const auto small = estimateMemory(p, "/nonexistent", 512, 512, false);
  const auto large = estimateMemory(p, "/nonexistent", 1024, 1024, false);
  const auto huge = estimateMemory(p, "/nonexistent", 8192, 8192, false);
  EXPECT_LT(small.workingBytes, large.workingBytes);
  EXPECT_LT(large.workingBytes, huge.workingBytes);
  // 8192 x 8192 decodes 128-channel maps of 67 million positions: far beyond this kind of machine.
  EXPECT_GT(huge.workingBytes, int64_t{64} << 30);
  const auto model = estimateMemory(tiny, TinyModel::path(), 64, 64, false);
  EXPECT_GT(model.modelBytes, componentFolderBytes(TinyModel::path()) - 1);
  EXPECT_EQ(model.total(true), model.workingBytes);
  EXPECT_EQ(model.total(false), model.workingBytes + model.modelBytes);
}

}  // namespace zimage_generator_test
}  // namespace
}  // namespace lumagen::zimage
