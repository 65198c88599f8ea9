// The klein engine without the worker around it: preview pooling of non-square grids with a crop,
// previews after odd steps below the last, "model not loaded" after a failed load, and the memory
// check before a load.

#include <gtest/gtest.h>

#include "LocalWorker/klein/klein_engine.h"
#include <fstream>

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/memory_budget.h"
#include "klein_tiny_model.h"

namespace lumagen {
namespace {

using testing::KleinTinyModel;

// Width and height of a baseline JPEG, from its first SOF0 segment.
std::pair<int, int> jpegSize(std::span<const uint8_t> jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return {jpeg[i + 7] << 8 | jpeg[i + 8], jpeg[i + 5] << 8 | jpeg[i + 6]};
  }
  return {0, 0};
}

klein::EngineOptions tinyOptions(std::optional<int64_t> available = std::nullopt) {
  klein::EngineOptions options;
  options.architecture = KleinTinyModel::architecture();
  options.availableBytes = [available] { return available; };
  return options;
}

TEST(KleinEngine, PoolsTheLongSideToSixteenToThirtyOneCells) {
  for (const auto& [side, factor] : {std::pair{1, 1}, {15, 1}, {16, 1}, {31, 1}, {32, 2}, {64, 4}, {75, 4}, {512, 32}})
    EXPECT_EQ(klein::previewFactor(side), factor) << side;
}

TEST(KleinEngine, PreviewsANonSquareCroppedGridAfterOddSteps) {
  klein::Engine engine(KleinVariant::klein4B, tinyOptions());
  engine.load(KleinTinyModel::path(), 528, 336, false);
  // 33 x 21 cells pool by 2 to 16 x 10 (the last column and row are cut): 256 x 160 pixels.
  klein::EngineRequest request{"a harbour at noon", 528, 336, 4, 8, std::nullopt, std::nullopt};
  std::vector<int64_t> steps;
  std::vector<std::pair<int, int>> previews;
  std::vector<std::string> phases;
  klein::EngineHooks hooks;
  hooks.step = [&](int64_t k, int64_t total) {
    steps.push_back(k);
    EXPECT_EQ(total, 4);
  };
  hooks.preview = [&](std::span<const uint8_t> jpeg) { previews.push_back(jpegSize(jpeg)); };
  hooks.phase = [&](std::string_view phase) { phases.emplace_back(phase); };
  hooks.previewFailed = [](const std::exception& e) { ADD_FAILURE() << "preview failed: " << e.what(); };
  const auto png = engine.generate(request, hooks);
  EXPECT_EQ(steps, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(previews, (std::vector<std::pair<int, int>>{{256, 160}, {256, 160}}));
  EXPECT_EQ(phases, (std::vector<std::string>{"generate", "decode"}));
  const auto file = KleinTinyModel::path().parent_path() / ("klein-engine-" + std::to_string(::getpid()) + ".png");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const auto image = ImageOutput::readRGBPNG(file);
  std::filesystem::remove(file);
  EXPECT_EQ(image.width(), 528);
  EXPECT_EQ(image.height(), 336);
}

TEST(KleinEngine, FailedLoadsAndTheMemoryCheck) {
  klein::Engine engine(KleinVariant::klein4B, tinyOptions());
  EXPECT_THROW(engine.load(KleinTinyModel::path() / "missing", 64, 64, false), std::exception);
  EXPECT_FALSE(engine.loaded());
  try {
    engine.generate({"p", 64, 64, 2, 1, std::nullopt, std::nullopt}, {});
    ADD_FAILURE() << "generated without a model";
  } catch (const klein::GenerationError& e) {
    EXPECT_STREQ(e.what(), "model not loaded");
  }

  // A machine with 1 GiB left cannot hold a first 8192 x 8192 run: refused before anything is read.
  klein::Engine small(KleinVariant::klein4B, tinyOptions(int64_t{1} << 30));
  const auto needed = klein::estimateMemory(KleinTinyModel::architecture(), KleinTinyModel::path(), 8192, 8192, false);
  try {
    small.load(KleinTinyModel::path(), 8192, 8192, false);
    ADD_FAILURE() << "loaded";
  } catch (const klein::GenerationError& e) {
    EXPECT_EQ(std::string(e.what()), "a 8192x8192 image with FLUX.2 Klein 4B needs about " +
                                         MemoryBudget::describe(needed.total(false)) + " of memory, but only 1.0 GiB is available");
  }
  EXPECT_FALSE(small.loaded());
  // The decode's peak grows with the image and the image-to-image run adds the encoder.
  const auto at = [](int64_t side, bool fromImage) {
    return klein::estimateMemory(KleinArchitecture::production(KleinVariant::klein4B), "/nonexistent", side, side, fromImage)
        .workingBytes;
  };
  EXPECT_LT(at(512, false), at(1024, false));
  EXPECT_LT(at(1024, false), at(2048, false));
  EXPECT_LE(at(1024, false), at(1024, true));
  EXPECT_GT(at(8192, false), int64_t{100} << 30);
}

}  // namespace
}  // namespace lumagen
