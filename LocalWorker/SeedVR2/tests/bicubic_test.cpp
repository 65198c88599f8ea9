// The bicubic resampler against Pillow itself (Debian's python3-pil as the oracle), its tables, and the
// input preparation built on it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <sys/wait.h>

#include "LocalWorker/SeedVR2/pillow_bicubic.h"
#include "LocalWorker/SeedVR2/seedvr2_preprocessing.h"
#include "seedvr2_test_support.h"

namespace lumagen::testing {
namespace {

constexpr const char* pillowPython = "/usr/bin/python3";

bool havePillow() {
  std::string command = pillowPython;
  command += " -c 'import PIL.Image' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::vector<uint8_t> readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ResizeCase {
  int64_t width, height, toWidth, toHeight;
};

// Pillow's bicubic resizes of raw RGB bytes, all cases in one run of Debian's Python: case i reads
// in<i>.rgb and writes out<i>.rgb.
std::vector<std::vector<uint8_t>> pillowResizes(const TemporaryFolder& folder, std::span<const ResizeCase> cases,
                                                const std::vector<std::vector<uint8_t>>& inputs) {
  const auto script = folder / "resize.py";
  const auto list = folder / "cases.txt";
  {
    std::ofstream out(list);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto in = folder / ("in" + std::to_string(i) + ".rgb");
      std::ofstream(in, std::ios::binary)
          .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
      out << i << ' ' << cases[i].width << ' ' << cases[i].height << ' ' << cases[i].toWidth << ' ' << cases[i].toHeight
          << '\n';
    }
  }
  std::ofstream(script) << "import os, sys\nfrom PIL import Image\n"
                           "folder = sys.argv[1]\n"
                           "for line in open(os.path.join(folder, 'cases.txt')):\n"
                           "    i, w, h, tw, th = map(int, line.split())\n"
                           "    data = open(os.path.join(folder, 'in%d.rgb' % i), 'rb').read()\n"
                           "    image = Image.frombytes('RGB', (w, h), data)\n"
                           "    out = image.resize((tw, th), Image.BICUBIC).tobytes()\n"
                           "    open(os.path.join(folder, 'out%d.rgb' % i), 'wb').write(out)\n";
  std::string command = pillowPython;
  for (const std::string& argument : {script.string(), folder.path().string()}) {
    command += ' ';
    command += argument;
  }
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::vector<std::vector<uint8_t>> outputs;
  for (size_t i = 0; i < cases.size(); ++i) outputs.push_back(readAll(folder / ("out" + std::to_string(i) + ".rgb")));
  return outputs;
}

TEST(PillowBicubic, EqualsPillowByteForByte) {
  if (!havePillow()) GTEST_SKIP() << "python3-pil is not installed (scripts/install-deps.sh installs it)";
  TemporaryFolder folder;
  const ResizeCase cases[] = {
      {2, 2, 4, 4},        {7, 5, 13, 11},     {1000, 3, 250, 3},   {3, 1000, 3, 250},  {64, 48, 256, 192},
      {97, 61, 40, 23},    {17, 9, 5, 20},     {512, 512, 2048, 2048}, {300, 200, 37, 25}, {33, 65, 64, 130},
      {1, 1, 5, 3},        {128, 128, 16, 16}, {31, 17, 31, 40},    {40, 17, 61, 17},   {1920, 1080, 640, 360},
  };
  std::vector<std::vector<uint8_t>> inputs;
  uint32_t seed = 1;
  for (const ResizeCase& c : cases) inputs.push_back(randomBytes(static_cast<size_t>(c.width * c.height * 3), seed++));
  const auto theirs = pillowResizes(folder, cases, inputs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ResizeCase& c = cases[i];
    const auto ours = PillowBicubic::resize(inputs[i], c.width, c.height, c.toWidth, c.toHeight);
    EXPECT_EQ(ours.width(), c.toWidth);
    EXPECT_EQ(ours.height(), c.toHeight);
    EXPECT_TRUE(ours.bytes() == theirs[i]) << c.width << " x " << c.height << " -> " << c.toWidth << " x " << c.toHeight;
  }
}

TEST(PillowBicubic, Tables) {
  const auto up = PillowBicubic::coefficients(2, 4);
  EXPECT_EQ(up.ksize, 5);
  // Output pixel 0 (center 0.25) reads inputs 0 and 1 only: the edge renormalises over fewer taps.
  EXPECT_EQ(up.bounds[0], std::make_pair(int64_t{0}, int64_t{2}));
  for (int64_t j = 0; j < 4; ++j) {
    int64_t sum = 0;
    for (int64_t k = 0; k < up.ksize; ++k) sum += up.weights[static_cast<size_t>(j * up.ksize + k)];
    EXPECT_NEAR(sum, 1 << 22, 2) << j;
    for (int64_t k = up.bounds[static_cast<size_t>(j)].second; k < up.ksize; ++k)
      EXPECT_EQ(up.weights[static_cast<size_t>(j * up.ksize + k)], 0);
  }
  const auto down = PillowBicubic::coefficients(1000, 250);
  EXPECT_EQ(down.ksize, 17);
  EXPECT_EQ(down.bounds[100], std::make_pair(int64_t{394}, int64_t{16}));  // center 402, support 8
}

TEST(PillowBicubic, SizesAndFlatImages) {
  const auto rgb = randomBytes(6 * 4 * 3, 3);
  EXPECT_EQ(PillowBicubic::resize(rgb, 6, 4, 6, 4).bytes(), rgb);
  // A horizontal-only resize filters each row on its own.
  auto twoRows = randomBytes(9 * 2 * 3, 4);
  const auto wide = PillowBicubic::resize(twoRows, 9, 2, 20, 2);
  std::fill(twoRows.begin() + 27, twoRows.end(), 0);
  const auto changed = PillowBicubic::resize(twoRows, 9, 2, 20, 2);
  EXPECT_TRUE(std::equal(wide.bytes().begin(), wide.bytes().begin() + 60, changed.bytes().begin()));
  for (int value : {0, 1, 77, 254, 255}) {
    const std::vector<uint8_t> flat(15 * 11 * 3, static_cast<uint8_t>(value));
    for (auto [w, h] : {std::pair{64, 3}, {4, 40}, {7, 7}, {150, 110}}) {
      const auto out = PillowBicubic::resize(flat, 15, 11, w, h);
      EXPECT_TRUE(std::all_of(out.bytes().begin(), out.bytes().end(), [&](uint8_t b) { return b == value; }))
          << value << " -> " << w << " x " << h;
    }
  }
}

TEST(SeedVR2Preprocessing, SofteningPaddingAndRange) {
  EXPECT_EQ(SeedVR2Preprocessing::softeningFactor(0.0), 1.0);
  EXPECT_EQ(SeedVR2Preprocessing::softeningFactor(0.5), 4.5);
  EXPECT_EQ(SeedVR2Preprocessing::softeningFactor(1.0), 8.0);

  const auto bytes = randomBytes(20 * 12 * 3, 5);
  const ImageOutput::RGBImage image(20, 12, bytes);
  // Softness 1 with a 10 x 10-ish target goes through 2 x 2 (the floor of 2) and back.
  const auto soft = SeedVR2Preprocessing::prepare(image, SeedVR2Resolution::shortestSide(10), 1.0);
  const auto small = PillowBicubic::resize(bytes, 20, 12, 2, 2);
  EXPECT_EQ(soft.width, 16);
  EXPECT_EQ(soft.height, 10);
  EXPECT_EQ(soft.resized, PillowBicubic::resize(small.bytes(), 2, 2, 16, 10).bytes());
  const auto sharp = SeedVR2Preprocessing::prepare(image, SeedVR2Resolution::shortestSide(10), 0.0);
  EXPECT_EQ(sharp.resized, PillowBicubic::resize(bytes, 20, 12, 16, 10).bytes());

  // A 1000 x 600 output pads to 1008 x 608, black (-1) in the band; a multiple of 16 is not padded.
  const ImageOutput::RGBImage grey(500, 300, std::vector<uint8_t>(500 * 300 * 3, 255));
  const auto padded = SeedVR2Preprocessing::prepare(grey, SeedVR2Resolution::shortestSide(600), 0.0);
  EXPECT_EQ(padded.image.sizes(), (at::IntArrayRef{1, 3, 608, 1008}));
  EXPECT_TRUE(padded.image.narrow(3, 1000, 8).eq(-1.0f).all().item<bool>());
  EXPECT_TRUE(padded.image.narrow(2, 600, 8).eq(-1.0f).all().item<bool>());
  EXPECT_TRUE(padded.image.narrow(2, 0, 600).narrow(3, 0, 1000).eq(1.0f).all().item<bool>());
  const ImageOutput::RGBImage square(512, 384, std::vector<uint8_t>(512 * 384 * 3, 0));
  EXPECT_EQ(SeedVR2Preprocessing::prepare(square, SeedVR2Resolution::scale(2), 0.0).image.sizes(),
            (at::IntArrayRef{1, 3, 768, 1024}));
  // Channels first: pixel (row 1, column 2) of the resized bytes is x[0, :, 1, 2].
  const auto& r = sharp.resized;
  const auto px = sharp.image.index({0, at::indexing::Slice(), 1, 2});
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(px[c].item<float>(), r[(1 * 16 + 2) * 3 + c] / 255.0f * 2.0f - 1.0f);
}

}  // namespace
}  // namespace lumagen::testing
