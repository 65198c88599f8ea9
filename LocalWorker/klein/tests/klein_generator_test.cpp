// The klein runs on the tiny random model: request rules, text-to-image trace and step order,
// repeatability by seed, stopping from an observer, the image-to-image start index and latent
// arithmetic, a starting image replaced during the run, and load failures by pins.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "LocalWorker/klein/klein_generator.h"
#include "LocalWorker/model-core/image_output.h"
#include "klein_tiny_model.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using testing::KleinTinyModel;

KleinGenerator& tinyGenerator() {
  static KleinGenerator generator(KleinTinyModel::path(), KleinVariant::klein4B, KleinTinyModel::architecture());
  return generator;
}

std::string refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

KleinGenerationRequest textRequest(int64_t steps = 2, int64_t width = 32, int64_t height = 16, uint64_t seed = 3) {
  KleinGenerationRequest r;
  r.prompt = "a red kite over the dunes";
  r.width = width;
  r.height = height;
  r.steps = steps;
  r.seed = seed;
  return r;
}

TEST(KleinRequests, RulesInTheirOrder) {
  const std::string unsupported = "invalid input: only untiled text-to-image, guidance=1, flow_match_euler_discrete is supported";
  const std::string stepsAndPrompt = "invalid input: nonempty prompt and steps 1...8 required";
  const struct {
    const char* what;
    std::function<void(KleinGenerationRequest&)> change;
    std::string message;
  } cases[] = {
      {"steps 0", [](auto& r) { r.steps = 0; }, stepsAndPrompt},
      {"steps 9", [](auto& r) { r.steps = 9; }, stepsAndPrompt},
      {"empty prompt", [](auto& r) { r.prompt.clear(); }, stepsAndPrompt},
      {"guidance 1.5 before the steps", [](auto& r) { r.guidance = 1.5; r.steps = 0; }, unsupported},
      {"another scheduler", [](auto& r) { r.scheduler = "euler"; }, unsupported},
      {"a starting image", [](auto& r) { r.startingImage = "/tmp/x.png"; }, unsupported},
      {"tiling", [](auto& r) { r.tiling = true; }, unsupported},
      {"height 1000", [](auto& r) { r.height = 1000; }, "invalid input: height 1000 must be a multiple of 16 within 16...8192"},
      {"width 8208", [](auto& r) { r.width = 8208; }, "invalid input: width 8208 must be a multiple of 16 within 16...8192"},
  };
  for (const auto& c : cases) {
    auto r = textRequest();
    c.change(r);
    EXPECT_EQ(refusalOf([&] { r.validate(); }), c.message) << c.what;
  }
  EXPECT_EQ(textRequest(1, 16, 16).validate(), (std::pair<int64_t, int64_t>{1, 1}));

  // Image-to-image: the request rules come before the file is touched.
  KleinStartingImageRequest i;
  i.prompt = "p";
  i.width = i.height = 32;
  i.steps = 4;
  i.strength = 0.5;
  i.image = "/nonexistent/start.png";
  const std::string strength = "invalid input: img2img requires steps 2...8 and finite 0 < strength < 1";
  for (double s : {0.0, 1.0, std::nan(""), double(INFINITY), -0.1}) {
    auto r = i;
    r.strength = s;
    EXPECT_EQ(refusalOf([&] { r.validate(); }), strength) << s;
  }
  for (int64_t steps : {1, 9}) {
    auto r = i;
    r.steps = steps;
    EXPECT_EQ(refusalOf([&] { r.validate(); }), strength) << steps;
  }
  auto guided = i;
  guided.guidance = 1.5;
  EXPECT_EQ(refusalOf([&] { guided.validate(); }),
            "invalid input: nonempty prompt, guidance=1, untiled flow_match_euler_discrete required");
}

TEST(KleinStartingImageMath, StartIndexMatchingAndMixing) {
  for (const auto& [steps, strength, k] : {std::tuple{8, 0.1, 1}, {2, 0.99, 1}, {4, 0.1, 1}, {4, 0.49, 1}, {4, 0.5, 2},
                                           {4, 0.74, 2}, {4, 0.75, 3}, {8, 0.25, 2}, {8, 5e-324, 1}}) {
    EXPECT_EQ(KleinStartingImageMath::startIndex(steps, strength), k) << steps << " " << strength;
  }

  c10::InferenceMode guard;
  const auto rows = at::arange(5, at::kFloat).reshape({1, 1, 5, 1}).expand({1, 32, 5, 4}).to(at::kBFloat16);
  // One row too many loses the last, two lose the first and the last, one too few gets a zero row at
  // the bottom.
  const auto column = [](const at::Tensor& t) { return t[0][0].select(1, 0).to(at::kFloat); };
  EXPECT_TRUE(at::equal(column(KleinStartingImageMath::matchEncoded(rows, 4, 4)), at::tensor({0.f, 1.f, 2.f, 3.f})));
  const auto six = at::arange(6, at::kFloat).reshape({1, 1, 6, 1}).expand({1, 32, 6, 4}).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(column(KleinStartingImageMath::matchEncoded(six, 4, 4)), at::tensor({1.f, 2.f, 3.f, 4.f})));
  EXPECT_TRUE(at::equal(column(KleinStartingImageMath::matchEncoded(rows, 6, 4)), at::tensor({0.f, 1.f, 2.f, 3.f, 4.f, 0.f})));
  EXPECT_EQ(KleinStartingImageMath::matchEncoded(rows.unsqueeze(2), 4, 6).sizes(), (std::vector<int64_t>{1, 32, 4, 6}));
  EXPECT_EQ(refusalOf([&] { KleinStartingImageMath::matchEncoded(rows, 3, 4); }), "invalid input: invalid encoded spatial shape");

  const auto clean = at::ones({1, 4, 128}, at::kBFloat16);
  const auto noise = at::zeros({1, 4, 128}, at::kBFloat16);
  const auto mixed = KleinStartingImageMath::interpolate(clean, noise, at::scalar_tensor(0.25f));
  EXPECT_EQ(mixed.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::allclose(mixed, at::full({1, 4, 128}, 0.75f)));
  EXPECT_EQ(refusalOf([&] { KleinStartingImageMath::interpolate(clean, noise, at::full({1}, 0.5f)); }),
            "invalid input: invalid img2img interpolation");
  EXPECT_EQ(refusalOf([&] { KleinStartingImageMath::normalize(at::zeros({1, 128, 1, 1}), clean[0][0], clean[0][0]); }),
            "invalid input: BN requires BF16 patched encoded and statistics");
}

TEST(KleinGenerator, PixelChecks) {
  c10::InferenceMode guard;
  const std::string refusal = "invalid input: decoded tensor shape/dtype/nonfinite";
  auto decoded = at::zeros({1, 3, 32, 48}, at::kBFloat16);
  EXPECT_EQ(KleinGenerator::pixels(decoded, 32, 48).sizes(), (std::vector<int64_t>{32, 48, 3}));
  EXPECT_EQ(KleinGenerator::pixels(decoded, 32, 48)[0][0][0].item<uint8_t>(), 128);
  EXPECT_EQ(refusalOf([&] { KleinGenerator::pixels(decoded, 48, 32); }), refusal);
  EXPECT_EQ(refusalOf([&] { KleinGenerator::pixels(decoded.to(at::kFloat), 32, 48); }), refusal);
  decoded[0][2][5][7] = std::nanf("");
  EXPECT_EQ(refusalOf([&] { KleinGenerator::pixels(decoded, 32, 48); }), refusal);
}

// The transformer's weights are in the process from the end of the prompt's encoding to the decode:
// every page of them at each step, none while the decoder runs, and mapped again for the next run,
// which reads the same weights (the same image).
TEST(KleinGenerator, TheTransformerWeightsAreResidentForTheStepsAndNotTheDecode) {
  auto& generator = tinyGenerator();
  const TensorStore& weights = generator.transformerWeights();
  generator.prepareTransformer();
  const int64_t whole = weights.residentBytes();
  ASSERT_GT(whole, 0) << "the tiny transformer holds no whole page to tell";
  at::Tensor first;
  for (int round = 0; round < 2; ++round) {
    std::vector<int64_t> atSteps;
    int64_t inDecode = -1;
    KleinRunHooks hooks;
    hooks.step = [&](int64_t, const at::Tensor&) { atSteps.push_back(weights.residentBytes()); };
    hooks.trace = [&](const std::string& name, const at::Tensor&) {
      if (name == "unpacked") inDecode = weights.residentBytes();
    };
    const auto out = generator.generate(textRequest(2, 48, 32), hooks);
    EXPECT_EQ(atSteps, std::vector<int64_t>(2, whole)) << "round " << round;
    EXPECT_EQ(inDecode, 0) << "round " << round;
    EXPECT_EQ(weights.residentBytes(), 0);
    if (round == 0) first = out.pixels;
    else EXPECT_TRUE(at::equal(out.pixels, first));
  }
}

TEST(KleinGenerator, TextToImageTracesStepsAndRepeats) {
  auto& generator = tinyGenerator();
  std::vector<std::string> names;
  std::vector<int64_t> steps;
  at::Tensor initial;
  KleinRunHooks hooks;
  hooks.trace = [&](const std::string& name, const at::Tensor& value) {
    names.push_back(name);
    if (name == "initial") initial = value.clone();
  };
  hooks.step = [&](int64_t k, const at::Tensor& latents) {
    steps.push_back(k);
    EXPECT_EQ(latents.scalar_type(), at::kBFloat16);
    EXPECT_EQ(names.back(), "step." + std::to_string(k));
  };
  const auto out = generator.generate(textRequest(2, 48, 32), hooks);
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 6),
            (std::set<std::string>{"prompt_embeds", "text_ids", "latent_ids", "sigmas", "timesteps", "initial"}));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 6, names.end()),
            (std::vector<std::string>{"noise.0", "step.1", "noise.1", "step.2", "after_loop", "packed", "unpacked",
                                      "decoded", "pixels"}));
  EXPECT_EQ(steps, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(out.latents.sizes(), (std::vector<int64_t>{1, 6, 128}));
  EXPECT_EQ(out.packed.sizes(), (std::vector<int64_t>{1, 128, 2, 3}));
  EXPECT_EQ(out.pixels.sizes(), (std::vector<int64_t>{32, 48, 3}));
  EXPECT_EQ(out.pixels.scalar_type(), at::kByte);

  // Without observers: the same bits; another seed: another start and another image.
  const auto again = generator.generate(textRequest(2, 48, 32));
  EXPECT_TRUE(at::equal(again.pixels, out.pixels));
  EXPECT_TRUE(at::equal(again.latents, out.latents));
  at::Tensor otherInitial;
  KleinRunHooks other;
  other.trace = [&](const std::string& name, const at::Tensor& value) {
    if (name == "initial") otherInitial = value.clone();
  };
  const auto different = generator.generate(textRequest(2, 48, 32, 4), other);
  EXPECT_FALSE(at::equal(otherInitial, initial));
  EXPECT_FALSE(at::equal(different.latents, out.latents));

  // One step at 16 x 16: one prediction at timestep 1000.
  names.clear();
  steps.clear();
  at::Tensor timesteps;
  hooks.trace = [&](const std::string& name, const at::Tensor& value) {
    names.push_back(name);
    if (name == "timesteps") timesteps = value.clone();
  };
  const auto one = generator.generate(textRequest(1, 16, 16), hooks);
  EXPECT_EQ(steps, (std::vector<int64_t>{1}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "noise.0"), 1);
  EXPECT_EQ(timesteps.item<float>(), 1000.0f);
  EXPECT_EQ(one.pixels.sizes(), (std::vector<int64_t>{16, 16, 3}));
}

// The same seed drawn through the products at the model's precision (bfloat16 ones where the CPU has
// them natively, else integer products, one byte per activation unless VARDEL_WORKER_INTEGER_PRODUCTS
// asks for another form) and through float32 products: the images agree to within a fraction of a grey
// level on average (here about 55 dB with one byte per activation, 64 dB with a byte and its
// remainder). The figures are printed for comparing the roads.
TEST(KleinGenerator, TheModelPrecisionProductsDrawTheFloat32Image) {
  KleinGenerator& g = tinyGenerator();
  const auto r = textRequest(4, 64, 64, 11);
  const auto byDefault = g.generate(r);
  g.transformer().setProducts(KleinTransformer::Products::float32);
  const auto reference = g.generate(r);
  g.transformer().setProducts(KleinTransformer::Products::bfloat16);
  const auto a = byDefault.pixels.to(at::kDouble);
  const auto b = reference.pixels.to(at::kDouble);
  ASSERT_EQ(a.sizes(), b.sizes());
  EXPECT_GT(b.std().item<double>(), 1.0);  // the reference is not a flat image
  const double mse = (a - b).pow(2).mean().item<double>();
  const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : INFINITY;
  const auto da = byDefault.decoded.to(at::kDouble);
  const auto db = reference.decoded.to(at::kDouble);
  const double relative = ((da - db).norm() / db.norm()).item<double>();
  std::printf("image of the model-precision products against float32: PSNR %.1f dB, relative L2 of the decoded "
              "image %.3e, largest pixel difference %.0f\n",
              psnr, relative, (a - b).abs().max().item<double>());
  EXPECT_GT(psnr, 40.0);
  EXPECT_LT(relative, 0.02);
}

TEST(KleinGenerator, AThrowingObserverEndsTheRunAndLeavesTheGeneratorUsable) {
  auto& generator = tinyGenerator();
  std::vector<std::string> names;
  KleinRunHooks hooks;
  hooks.trace = [&](const std::string& name, const at::Tensor&) { names.push_back(name); };
  hooks.step = [&](int64_t k, const at::Tensor&) {
    if (k == 2) throw std::runtime_error("stopped at 2");
  };
  EXPECT_EQ(refusalOf([&] { generator.generate(textRequest(4), hooks); }), "stopped at 2");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.rfind("noise.", 0) == 0; }), 2);
  EXPECT_EQ(std::find(names.begin(), names.end(), "after_loop"), names.end());
  // The checkpoint is reached between the text encoder's 27 layers, then between the transformer's
  // blocks: stopping at the third block of the first step ends the run before any step completes.
  int reached = 0;
  KleinRunHooks checked;
  checked.checkpoint = [&] {
    if (++reached == 27 + 3) throw std::runtime_error("cancelled");
  };
  int completed = 0;
  checked.step = [&](int64_t, const at::Tensor&) { ++completed; };
  EXPECT_EQ(refusalOf([&] { generator.generate(textRequest(4), checked); }), "cancelled");
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(generator.generate(textRequest(1)).pixels.size(1), 32);
}

class KleinImageToImage : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("klein-i2i-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    image_ = folder_ / "start.png";
    writeImage(image_, 9);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  static void writeImage(const fs::path& file, int factor) {
    std::vector<uint8_t> rgb(48 * 32 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * factor);
    const auto png = ImageOutput::pngData(ImageOutput::RGBImage(48, 32, rgb));
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(png.data()),
                                                                   static_cast<std::streamsize>(png.size()));
  }
  KleinStartingImageRequest request(int64_t steps, double strength) const {
    KleinStartingImageRequest r;
    r.prompt = "the same kite, at night";
    r.width = 48;
    r.height = 32;
    r.steps = steps;
    r.seed = 5;
    r.image = image_;
    r.strength = strength;
    return r;
  }
  fs::path folder_, image_;
};

TEST_F(KleinImageToImage, RunsFromTheStartIndexInFloat32) {
  auto& generator = tinyGenerator();
  std::vector<std::string> names;
  std::vector<int64_t> steps;
  at::Tensor start, indices;
  KleinRunHooks hooks;
  hooks.trace = [&](const std::string& name, const at::Tensor& value) {
    names.push_back(name);
    if (name == "start") start = value.clone();
    if (name == "callback_indices") indices = value.clone();
  };
  hooks.step = [&](int64_t k, const at::Tensor& latents) {
    steps.push_back(k);
    EXPECT_EQ(latents.scalar_type(), at::kFloat);
  };
  const auto out = generator.generateImageToImage(request(4, 0.5), hooks);
  EXPECT_EQ(steps, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(start.item<int32_t>(), 2);
  EXPECT_TRUE(at::equal(indices, at::tensor(std::vector<int32_t>{3, 4}, at::kInt)));
  EXPECT_EQ(out.latents.scalar_type(), at::kFloat);
  EXPECT_EQ(out.latents.sizes(), (std::vector<int64_t>{1, 6, 128}));
  EXPECT_EQ(out.pixels.sizes(), (std::vector<int64_t>{32, 48, 3}));
  const std::vector<std::string> head = {"source_rgb", "prepared", "encoder_input", "encoded", "matched", "patched",
                                         "normalized_latent", "clean"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8), head);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 16, names.end()),
            (std::vector<std::string>{"input.2", "noise.2", "step.3", "input.3", "noise.3", "step.4", "callback_indices",
                                      "after_loop", "packed", "unpacked", "decoded", "pixels"}));
  // The same request gives the same image; another strength another.
  EXPECT_TRUE(at::equal(generator.generateImageToImage(request(4, 0.5)).pixels, out.pixels));
  EXPECT_FALSE(at::equal(generator.generateImageToImage(request(4, 0.8)).pixels, out.pixels));
}

TEST_F(KleinImageToImage, AStartingImageReplacedDuringTheRunFailsAtItsEnd) {
  auto& generator = tinyGenerator();
  KleinRunHooks hooks;
  hooks.step = [&](int64_t, const at::Tensor&) { writeImage(image_, 5); };
  try {
    generator.generateImageToImage(request(2, 0.3), hooks);
    ADD_FAILURE() << "accepted";
  } catch (const KleinTransformerError& e) {
    EXPECT_EQ(e.errorCase(), KleinTransformerError::Case::artifactChanged);
    EXPECT_STREQ(e.what(), "model artifact: source PNG changed");
  }
  // A starting image of another size is refused by the reader.
  EXPECT_EQ(refusalOf([&] {
              auto r = request(2, 0.3);
              r.width = 64;
              generator.generateImageToImage(r);
            }),
            "invalid input: prepared input must be exact-size, noninterlaced 8-bit RGB PNG");
}

TEST(KleinGeneratorLoad, RefusesFoldersThatDoNotMatchThePins) {
  auto tokenizer = KleinTinyModel::architecture();
  tokenizer.tokenizerPins["tokenizer.json"] = std::string(64, '0');
  const std::string message = refusalOf([&] { KleinGenerator(KleinTinyModel::path(), KleinVariant::klein4B, tokenizer); });
  EXPECT_NE(message.find("tokenizer.json hash "), std::string::npos) << message;
  EXPECT_NE(message.find("FLUX.2 Klein 4B"), std::string::npos) << message;

  auto shards = KleinTinyModel::architecture();
  shards.transformerShards = {{"0.safetensors", shards.transformerShards.at("0.safetensors") + 12}};
  EXPECT_EQ(refusalOf([&] { KleinGenerator(KleinTinyModel::path(), KleinVariant::klein4B, shards); }),
            "Klein transformer weights: shard headers [\"0.safetensors\", \"1.safetensors\"] do not match the index "
            "shards [\"0.safetensors\", \"1.safetensors\"] and the pinned [\"0.safetensors\"]");
  // The tiny folder is a 4B folder: as 9B its version is refused first, by the text encoder.
  EXPECT_EQ(refusalOf([&] { KleinGenerator(KleinTinyModel::path(), KleinVariant::klein9B, KleinTinyModel::architecture()); }),
            "Klein text encoder weights: index mflux_version 0.19.0, expected 0.20.0");

  // The token summary counts the window's real tokens and the whole templated prompt.
  auto& generator = tinyGenerator();
  const auto [valid, whole] = generator.tokenSummary("short");
  EXPECT_EQ(valid, whole);
  std::string longPrompt(700, 'x');
  longPrompt.append(" y");
  const auto [cut, untruncated] = generator.tokenSummary(longPrompt);
  EXPECT_EQ(cut, 512);
  EXPECT_GT(untruncated, 512);
}

}  // namespace
}  // namespace lumagen
