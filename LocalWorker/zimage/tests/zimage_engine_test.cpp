// The engine the worker drives: latent pooling and preview sizes, the order of its callbacks over a
// tiny model, the steps that get previews, a preview that fails, stopping from a callback, and the runs
// it refuses.
#include "LocalWorker/zimage/zimage_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/memory_budget.h"
#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/zimage/zimage_generator.h"
#include "LocalWorker/zimage/zimage_memory.h"
#include "LocalWorker/zimage/zimage_preview.h"
#include "tiny_model.h"

namespace lumagen::zimage {
namespace {

using testing::TinyModel;
const Architecture& tiny = Architecture::tiny();

// Width and height of a baseline or progressive JPEG, from its first start-of-frame marker.
std::pair<int64_t, int64_t> jpegSize(const std::vector<uint8_t>& jpeg) {
  EXPECT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  size_t at = 2;
  while (at + 9 < jpeg.size()) {
    if (jpeg[at] != 0xFF) return {-1, -1};
    const uint8_t marker = jpeg[at + 1];
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      const int64_t h = (int64_t{jpeg[at + 5]} << 8) | jpeg[at + 6];
      const int64_t w = (int64_t{jpeg[at + 7]} << 8) | jpeg[at + 8];
      return {w, h};
    }
    at += 2 + length;
  }
  return {-1, -1};
}

TEST(ZImagePreview, PoolingMatchesALoopOverTheCells) {
  const auto latents = at::randn({1, 16, 13, 10}, at::TensorOptions().dtype(at::kFloat)).to(at::kBFloat16);
  for (int64_t f : {2, 3, 4}) {
    SCOPED_TRACE(f);
    const auto pooled = downsampleLatents(latents, f);
    const int64_t h = 13 / f, w = 10 / f;
    ASSERT_EQ(pooled.sizes(), (at::IntArrayRef{1, 16, h, w}));
    EXPECT_EQ(pooled.scalar_type(), at::kBFloat16);
    const auto x = latents.to(at::kFloat);
    auto expected = at::zeros({1, 16, h, w});
    for (int64_t c = 0; c < 16; ++c)
      for (int64_t i = 0; i < h; ++i)
        for (int64_t j = 0; j < w; ++j) {
          float sum = 0;
          for (int64_t a = 0; a < f; ++a)
            for (int64_t b = 0; b < f; ++b) sum += x[0][c][i * f + a][j * f + b].item<float>();
          expected[0][c][i][j] = sum / static_cast<float>(f * f);
        }
    EXPECT_TRUE(at::equal(pooled, expected.to(at::kBFloat16)));
  }
  EXPECT_TRUE(downsampleLatents(latents, 1).is_same(latents));
  EXPECT_TRUE(downsampleLatents(latents, 0).is_same(latents));

  // The long side of the pooled grid lands in 32 ... 63 once the grid is that large.
  const std::vector<std::pair<int64_t, int64_t>> factors = {{2, 1}, {31, 1}, {32, 1}, {63, 1}, {64, 2},
                                                            {100, 3}, {128, 4}, {150, 4}, {1024, 32}};
  for (const auto& [side, factor] : factors) EXPECT_EQ(previewFactor(side), factor) << side;
}

TEST(ZImagePreview, PreviewSizesOfLargeAndOddGrids) {
  const Generator generator(TinyModel::path(), ZImageVariant::turbo, tiny);
  // latents of 1024 x 1024 (128 x 128 cells, pooled by 4), 1200 x 800 (150 x 100, by 4 to 37 x 25, decoded
  // 296 x 200) and 64 x 48 (not pooled).
  const std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> cases = {
      {128, 128, 256, 256}, {100, 150, 256, 173}, {6, 8, 64, 48}};
  for (const auto& [h, w, previewWidth, previewHeight] : cases) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto latents = at::randn({16, 1, h, w}).to(at::kBFloat16);
    const auto jpeg = renderPreview(generator.vae(), latents);
    EXPECT_EQ(jpegSize(jpeg), std::make_pair(previewWidth, previewHeight));
  }
}

GenerationRequest request(int64_t steps, uint64_t seed = 7) {
  return GenerationRequest{"a lighthouse at dusk", seed, 64, 48, steps, 0.0f, std::nullopt};
}

class TinyEngine : public ::testing::Test {
protected:
  static Engine& turbo() {
    static Engine engine(ZImageVariant::turbo, EngineOptions{&tiny, 0, {}});
    if (!engine.loaded()) engine.load(TinyModel::path(), 64, 48, false);
    return engine;
  }
};

// Every callback of a run, in order: "phase:generate", "step:1/5", "preview:1", ...
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> previews;
  EngineHooks hooks(bool withPreviews) {
    EngineHooks h;
    h.phase = [this](std::string_view p) { calls.push_back("phase:" + std::string(p)); };
    h.step = [this](int64_t k, int64_t total) { calls.push_back("step:" + std::to_string(k) + "/" + std::to_string(total)); };
    h.checkCancel = [this] { calls.push_back("check"); };
    if (withPreviews) {
      h.preview = [this](std::span<const uint8_t> jpeg) {
        previews.emplace_back(jpeg.begin(), jpeg.end());
        calls.push_back("preview");
      };
    }
    h.previewFailed = [this](const std::exception& e) { calls.push_back(std::string("previewFailed:") + e.what()); };
    return h;
  }
  // The calls without the cancellation checks.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c != "check") out.push_back(c);
    return out;
  }
};


TEST_F(TinyEngine, CallbacksInOrderPreviewsOnOddStepsBelowTheLastAndTheSameBytesForTheSameSeed) {
  for (int64_t steps : {4, 5}) {
    SCOPED_TRACE(steps);
    Recorder recorder;
    const auto png = turbo().generate(request(steps), recorder.hooks(true));
    std::vector<std::string> expected = {"phase:generate"};
    for (int64_t k = 1; k <= steps; ++k) {
      expected.push_back("step:" + std::to_string(k) + "/" + std::to_string(steps));
      if (k % 2 == 1 && k < steps) expected.push_back("preview");
    }
    expected.push_back("phase:decode");
    EXPECT_EQ(recorder.events(), expected);
    EXPECT_GT(std::count(recorder.calls.begin(), recorder.calls.end(), "check"), steps);  // inside every pass
    for (const auto& jpeg : recorder.previews) EXPECT_EQ(jpegSize(jpeg), std::make_pair(int64_t{64}, int64_t{48}));

    const auto path = std::filesystem::path(VARDEL_BINARY_DIR) / "zimage-test-tmp" /
                      ("engine-" + std::to_string(::getpid()) + ".png");
    std::filesystem::create_directories(path.parent_path());
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    const auto image = ImageOutput::readRGBPNG(path);
    std::filesystem::remove(path);
    EXPECT_EQ(image.width(), 64);
    EXPECT_EQ(image.height(), 48);

    // Without previews nothing is decoded along the way; the image is the same.
    Recorder quiet;
    EXPECT_EQ(turbo().generate(request(steps), quiet.hooks(false)), png);
    EXPECT_EQ(std::count(quiet.calls.begin(), quiet.calls.end(), "preview"), 0);
    EXPECT_NE(turbo().generate(request(steps, 8), quiet.hooks(false)), png);
  }
}

TEST_F(TinyEngine, AThrowingCallbackStopsTheRunAndTheNextRunStillWorks) {
  struct Stop {};
  for (int at : {2, 3}) {
    SCOPED_TRACE(at);
    Recorder recorder;
    EngineHooks hooks = recorder.hooks(true);
    hooks.step = [&, at](int64_t k, int64_t) {
      recorder.calls.push_back("step:" + std::to_string(k));
      if (k == at) throw Stop{};
    };
    EXPECT_THROW(turbo().generate(request(6), hooks), Stop);
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), at == 3 ? "step:3" : "step:2");  // no preview or decode after the stop
  }
  // A cancellation check that throws inside a pass stops it as well.
  int checks = 0;
  EngineHooks hooks;
  hooks.checkCancel = [&] {
    if (++checks == 3) throw Stop{};
  };
  EXPECT_THROW(turbo().generate(request(4), hooks), Stop);
  Recorder recorder;
  EXPECT_NO_THROW(turbo().generate(request(4), recorder.hooks(false)));
}

TEST(ZImageEngine, RefusedRunsAndLoads) {
  // Not loaded.
  Engine engine(ZImageVariant::base, EngineOptions{&tiny, 0, {}});
  try {
    engine.generate(request(4), {});
    ADD_FAILURE() << "generated without a model";
  } catch (const GenerationError& e) {
    EXPECT_STREQ(e.what(), "model not loaded");
  }

  // More memory than the machine gives: refused before anything is read, and the engine stays unloaded.
  int64_t available = 1 << 20;
  Engine starved(ZImageVariant::turbo, EngineOptions{&tiny, 0, [&] { return std::optional<int64_t>(available); }});
  const int64_t needed = estimateMemory(tiny, TinyModel::path(), 1024, 1024, false).total(false);
  try {
    starved.load(TinyModel::path(), 1024, 1024, false);
    ADD_FAILURE() << "loaded beyond the memory";
  } catch (const GenerationError& e) {
    EXPECT_EQ(std::string(e.what()), "a 1024x1024 image with Z-Image turbo needs about " + MemoryBudget::describe(needed) +
                                         " of memory, but only 1 MiB is available");
  }
  EXPECT_FALSE(starved.loaded());
  available = int64_t{1} << 40;
  starved.load(TinyModel::path(), 64, 48, false);
  EXPECT_TRUE(starved.loaded());
  // A later, larger run is checked against what is left with the model loaded; nothing is called.
  available = estimateMemory(tiny, TinyModel::path(), 64, 48, false).total(true);
  Recorder recorder;
  EXPECT_NO_THROW(starved.generate(request(4), recorder.hooks(false)));
  GenerationRequest large = request(4);
  large.width = large.height = 2048;
  recorder.calls.clear();
  EXPECT_THROW(starved.generate(large, recorder.hooks(false)), GenerationError);
  EXPECT_TRUE(recorder.calls.empty());

  // An invalid request fails before any callback.
  GenerationRequest guided = request(4);
  guided.guidance = 2.0f;
  try {
    starved.generate(guided, recorder.hooks(true));
    ADD_FAILURE() << "turbo ran with guidance";
  } catch (const GenerationError& e) {
    EXPECT_STREQ(e.what(), "Z-Image Turbo does not support guidance or a non-blank negative prompt");
  }
  EXPECT_TRUE(recorder.calls.empty());

  // A folder that does not load leaves the engine unloaded.
  EXPECT_ANY_THROW(starved.load(TinyModel::path() / "missing", 64, 48, false));
  EXPECT_FALSE(starved.loaded());
  try {
    starved.generate(request(4), recorder.hooks(true));
    ADD_FAILURE() << "generated after a failed load";
  } catch (const GenerationError& e) {
    EXPECT_STREQ(e.what(), "model not loaded");
  }
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(ZImageEngine, BaseEncodesTheNegativePromptOnlyAboveGuidanceOne) {
  Engine base(ZImageVariant::base, EngineOptions{&tiny, 0, {}});
  base.load(TinyModel::path(), 64, 48, true);
  GenerationRequest r = request(2);
  r.guidance = 1.0f;
  const auto unguided = base.generate(r, {});
  r.guidance = 0.0f;
  EXPECT_EQ(base.generate(r, {}), unguided);  // guidance 0 and 1 are both one pass
  r.guidance = 1.5f;
  const auto blank = base.generate(r, {});
  EXPECT_NE(blank, unguided);
  r.negativePrompt = "   ";
  EXPECT_EQ(base.generate(r, {}), blank);  // a blank negative prompt is a single space
  r.negativePrompt = "fog";
  EXPECT_NE(base.generate(r, {}), blank);
}

TEST(ZImageEngine, APreviewThatFailsStopsThePreviewsButNotTheSteps) {
  // A decoder whose output convolution overflows float32: its previews and its image are not finite.
  namespace fs = std::filesystem;
  const fs::path model = fs::path(VARDEL_BINARY_DIR) / "zimage-test-tmp" / ("overflow-" + std::to_string(::getpid()));
  fs::remove_all(model);
  fs::copy(TinyModel::path(), model, fs::copy_options::recursive);
  const fs::path shard = model / "vae" / "model-00001-of-00001.safetensors";
  const SafetensorsHeader header = SafetensorsHeader::contentsOf(shard);
  const SafetensorsEntry& entry = header.entries.at("decoder.conv_out.conv.weight");
  ASSERT_EQ(entry.dtype, "BF16");
  uint64_t length = 0;
  {
    std::ifstream in(shard, std::ios::binary);
    in.read(reinterpret_cast<char*>(&length), 8);
  }
  {
    std::fstream f(shard, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(8 + length + entry.byteRange.lowerBound));
    const std::vector<uint16_t> huge(static_cast<size_t>(entry.byteRange.count() / 2), 0x7F00);  // 1.7e38
    f.write(reinterpret_cast<const char*>(huge.data()), entry.byteRange.count());
  }

  Engine engine(ZImageVariant::turbo, EngineOptions{&tiny, 0, {}});
  engine.load(model, 64, 48, false);
  Recorder recorder;
  try {
    engine.generate(request(5), recorder.hooks(true));
    ADD_FAILURE() << "an image that is not finite was returned";
  } catch (const GenerationError& e) {
    EXPECT_STREQ(e.what(), "the decoded image holds values that are not finite");
  }
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"phase:generate", "step:1/5",
                                      "previewFailed:the decoded image holds values that are not finite", "step:2/5",
                                      "step:3/5", "step:4/5", "step:5/5", "phase:decode"}));
  fs::remove_all(model);
}

}  // namespace
}  // namespace lumagen::zimage
