#include "LocalWorker/model-core/image_output.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- fixtures written and read with libpng and libjpeg directly

struct PNGSpec {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  int interlace = PNG_INTERLACE_NONE;
  std::vector<png_color> palette;
  Bytes transparency;  // tRNS entries for palette images
  Bytes rows;          // packed rows as libpng expects them (big-endian 16-bit samples)
};

std::size_t rowBytes(const PNGSpec& spec) {
  int channels = 1;
  if (spec.colorType == PNG_COLOR_TYPE_RGB) channels = 3;
  if (spec.colorType == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  if (spec.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  return (static_cast<std::size_t>(spec.width) * channels * spec.bitDepth + 7) / 8;
}

bool writeWithLibpng(png_structp png, png_infop info, const PNGSpec& spec, png_bytep* rows, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colorType, spec.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.transparency.empty()) {
    png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

void writeFixturePNG(const fs::path& path, PNGSpec spec) {
  if (spec.rows.empty()) {
    spec.rows.resize(rowBytes(spec) * spec.height);
    for (std::size_t i = 0; i < spec.rows.size(); ++i) spec.rows[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  std::vector<png_bytep> rows(spec.height);
  for (png_uint_32 y = 0; y < spec.height; ++y) rows[y] = spec.rows.data() + y * rowBytes(spec);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool written = writeWithLibpng(png, info, spec, rows.data(), file);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  ASSERT_TRUE(written);
}

struct DecodedPNG {
  png_uint_32 width = 0, height = 0;
  int colorType = -1, bitDepth = -1;
  Bytes pixels;
  std::vector<std::pair<std::string, std::string>> texts;
};

bool readWithLibpng(png_structp png, png_infop info, png_infop endInfo, const Bytes& bytes, DecodedPNG* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  struct Source {
    const Bytes* bytes;
    std::size_t at;
  } source{&bytes, 0};
  png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t length) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    if (s->at + length > s->bytes->size()) png_error(p, "read past end");
    std::copy_n(s->bytes->data() + s->at, length, data);
    s->at += length;
  });
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->colorType = png_get_color_type(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  out->pixels.resize(stride * out->height);
  std::vector<png_bytep> rows(out->height);
  for (png_uint_32 y = 0; y < out->height; ++y) rows[y] = out->pixels.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, endInfo);
  png_textp text = nullptr;
  const int count = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < count; ++i) out->texts.emplace_back(text[i].key, std::string(text[i].text, text[i].itxt_length));
  return true;
}

DecodedPNG decodeWithLibpng(const Bytes& bytes) {
  DecodedPNG decoded;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_infop endInfo = png_create_info_struct(png);
  const bool ok = readWithLibpng(png, info, endInfo, bytes, &decoded);
  png_destroy_read_struct(&png, &info, &endInfo);
  EXPECT_TRUE(ok) << "libpng refused the bytes";
  return decoded;
}

struct DecodedJPEG {
  int width = 0, height = 0, components = 0;
  Bytes pixels;
};

struct TestJPEGError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

bool readJPEGWithLibjpeg(jpeg_decompress_struct* cinfo, TestJPEGError* error, const Bytes& bytes, DecodedJPEG* out) {
  if (setjmp(error->jump)) return false;
  jpeg_mem_src(cinfo, bytes.data(), bytes.size());
  jpeg_read_header(cinfo, TRUE);
  jpeg_start_decompress(cinfo);
  out->width = static_cast<int>(cinfo->output_width);
  out->height = static_cast<int>(cinfo->output_height);
  out->components = cinfo->output_components;
  out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * out->components);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out->pixels.data() + cinfo->output_scanline * out->width * out->components;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

DecodedJPEG decodeWithLibjpeg(const Bytes& bytes) {
  DecodedJPEG decoded;
  jpeg_decompress_struct cinfo{};
  TestJPEGError error{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<TestJPEGError*>(c->err)->jump, 1); };
  jpeg_create_decompress(&cinfo);
  const bool ok = readJPEGWithLibjpeg(&cinfo, &error, bytes, &decoded);
  jpeg_destroy_decompress(&cinfo);
  EXPECT_TRUE(ok) << "libjpeg refused the bytes";
  return decoded;
}

bool writeGreyJPEG(jpeg_compress_struct* cinfo, TestJPEGError* error, std::FILE* file, int width, int height) {
  if (setjmp(error->jump)) return false;
  jpeg_stdio_dest(cinfo, file);
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 1;
  cinfo->in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  Bytes row(width, 128);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(cinfo, &r, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// Chunk-level PNG building for files libpng would not write.
void appendChunk(Bytes& out, const char* type, const Bytes& data) {
  const auto put32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

Bytes ihdrData(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colorType) {
  Bytes d;
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  d.insert(d.end(), {depth, colorType, 0, 0, 0});
  return d;
}

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

ImageOutput::RGBImage pattern(std::int64_t width, std::int64_t height) {
  Bytes bytes(static_cast<std::size_t>(width * height * 3));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 3) & 0xff);
  return ImageOutput::RGBImage(width, height, std::move(bytes));
}

std::string errorOf(const auto& call) {
  try {
    call();
  } catch (const ImageOutput::ImageError& error) {
    return error.what();
  }
  return "no error";
}

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("image-output-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// ---- encoding

TEST(ImageOutputEncode, PNGIsEightBitRGBWithThePixelsAndNoText) {
  const auto image = pattern(37, 23);
  const Bytes png = ImageOutput::pngData(image);
  const DecodedPNG decoded = decodeWithLibpng(png);
  EXPECT_EQ(decoded.width, 37u);
  EXPECT_EQ(decoded.height, 23u);
  EXPECT_EQ(decoded.colorType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(decoded.bitDepth, 8);
  EXPECT_EQ(decoded.pixels, image.bytes());
  EXPECT_TRUE(decoded.texts.empty());
}

TEST(ImageOutputEncode, RefusesPixelArraysOfTheWrongKind) {
  const Bytes bytes(64 * 64 * 4);
  const std::span<const std::uint8_t> view(bytes);
  EXPECT_EQ(errorOf([&] { ImageOutput::pngData({"float32", {64, 64, 3}, {}}); }),
            "PNG needs [H, W, 3] uint8 pixels, got float32 [64, 64, 3]");
  EXPECT_EQ(errorOf([&] { ImageOutput::pngData({"uint8", {64, 64, 4}, view}); }),
            "PNG needs [H, W, 3] uint8 pixels, got uint8 [64, 64, 4]");
  EXPECT_EQ(errorOf([&] { ImageOutput::jpegPreview({"bfloat16", {1, 3, 64, 64}, {}}, 256); }),
            "PNG needs [H, W, 3] uint8 pixels, got bfloat16 [1, 3, 64, 64]");
  // Sizes that do not match the bytes, and empty images, make no image.
  EXPECT_EQ(errorOf([&] { ImageOutput::pngData({"uint8", {64, 64, 3}, view}); }),
            "cannot create an image from the pixels");
  EXPECT_EQ(errorOf([&] { ImageOutput::pngData({"uint8", {0, 64, 3}, {}}); }), "cannot create an image from the pixels");
  EXPECT_EQ(errorOf([&] { ImageOutput::jpegPreview({"uint8", {-1, -4, 3}, view.first(12)}, 256); }),
            "cannot create an image from the pixels");
}

TEST(ImageOutputEncode, PreviewSizes) {
  struct Case {
    std::int64_t w, h, max;
    ImageOutput::Size expected;
  };
  for (const Case& c : {Case{256, 256, 256, {256, 256}}, Case{1024, 768, 256, {256, 192}},
                        Case{1000, 3, 256, {256, 1}}, Case{100, 50, 256, {100, 50}}, Case{300, 300, 0, {1, 1}},
                        Case{1200, 800, 256, {256, 171}}, Case{288, 192, 256, {256, 171}}}) {
    EXPECT_EQ(ImageOutput::previewSize(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h << " max " << c.max;
  }
}

TEST(ImageOutputEncode, JPEGPreviewIsScaledAndKeepsColours) {
  // Left half dark red, right half light blue.
  Bytes bytes(1024 * 768 * 3);
  for (std::size_t p = 0; p < 1024 * 768; ++p) {
    const bool left = (p % 1024) < 512;
    bytes[p * 3 + 0] = left ? 180 : 40;
    bytes[p * 3 + 1] = left ? 20 : 160;
    bytes[p * 3 + 2] = left ? 30 : 230;
  }
  const Bytes jpeg = ImageOutput::jpegPreview(ImageOutput::RGBImage(1024, 768, bytes), 256);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  const DecodedJPEG decoded = decodeWithLibjpeg(jpeg);
  ASSERT_EQ(decoded.width, 256);
  ASSERT_EQ(decoded.height, 192);
  ASSERT_EQ(decoded.components, 3);
  const auto at = [&](int x, int y, int c) { return int{decoded.pixels[(y * 256 + x) * 3 + c]}; };
  EXPECT_NEAR(at(60, 100, 0), 180, 12);
  EXPECT_NEAR(at(60, 100, 1), 20, 12);
  EXPECT_NEAR(at(200, 100, 1), 160, 12);
  EXPECT_NEAR(at(200, 100, 2), 230, 12);
}

TEST(ImageOutputEncode, TinyPreviewAveragesTheImage) {
  // 4 x 2 image: black and white columns alternate; shrunk to 1 x 1 it is mid grey.
  Bytes bytes;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) bytes.insert(bytes.end(), 3, x % 2 ? 255 : 0);
  }
  const DecodedJPEG decoded = decodeWithLibjpeg(ImageOutput::jpegPreview(ImageOutput::RGBImage(4, 2, bytes), 0));
  ASSERT_EQ(decoded.width, 1);
  ASSERT_EQ(decoded.height, 1);
  EXPECT_NEAR(decoded.pixels[0], 128, 4);
}

TEST(ImageOutputDeathTest, ImageWhoseBytesDoNotMatchAborts) {
  EXPECT_DEATH(ImageOutput::RGBImage(2, 2, Bytes(11)), "do not match");
  EXPECT_DEATH(ImageOutput::RGBImage(-1, -3, Bytes(9)), "do not match");
}

// ---- files

TEST_F(ImageFileTest, WritePNGThenReadBack) {
  const auto image = pattern(64, 40);
  const fs::path path = dir_ / "out.png";
  writeAll(path, Bytes{'o', 'l', 'd'});  // replaced
  ImageOutput::writePNG(ImageOutput::PixelArray::of(image), path);
  EXPECT_EQ(decodeWithLibpng(readAll(path)).pixels, image.bytes());
  EXPECT_EQ(ImageOutput::readRGBPNG(path), image);
  EXPECT_THROW(ImageOutput::writePNG(ImageOutput::PixelArray::of(image), dir_ / "missing" / "out.png"),
               std::system_error);
}

TEST_F(ImageFileTest, ReadsInterlacedAndPalettePNGs) {
  const fs::path interlaced = dir_ / "interlaced.png";
  PNGSpec spec;
  spec.width = 33;
  spec.height = 17;
  spec.interlace = PNG_INTERLACE_ADAM7;
  writeFixturePNG(interlaced, spec);
  const auto image = ImageOutput::readRGBPNG(interlaced);
  EXPECT_EQ(image.width(), 33);
  EXPECT_EQ(image.height(), 17);
  EXPECT_EQ(image.bytes(), decodeWithLibpng(readAll(interlaced)).pixels);

  // A 4-bit palette image expands to the palette's colours.
  PNGSpec palette;
  palette.width = 5;
  palette.height = 2;
  palette.colorType = PNG_COLOR_TYPE_PALETTE;
  palette.bitDepth = 4;
  palette.palette = {{10, 20, 30}, {200, 100, 50}, {0, 255, 1}};
  palette.rows = {0x01, 0x20, 0x10, 0x21, 0x00, 0x20};  // indices 0 1 2 0 1 / 2 1 0 0 2
  writeFixturePNG(dir_ / "palette.png", palette);
  const auto expanded = ImageOutput::readRGBPNG(dir_ / "palette.png");
  const std::vector<int> indices = {0, 1, 2, 0, 1, 2, 1, 0, 0, 2};
  Bytes expected;
  for (const int i : indices) expected.insert(expected.end(), {palette.palette[i].red, palette.palette[i].green, palette.palette[i].blue});
  EXPECT_EQ(expanded, ImageOutput::RGBImage(5, 2, expected));
}

TEST_F(ImageFileTest, RefusesLayoutsOtherThanEightBitRGB) {
  struct Case {
    const char* name;
    int colorType;
    int bitDepth;
    bool transparentPalette;
    const char* message;
  };
  for (const Case& c : {
           Case{"grey.png", PNG_COLOR_TYPE_GRAY, 8, false, "grey.png: expected 8-bit RGB without alpha, got 8-bit, 8 bpp, alpha 0"},
           Case{"bits.png", PNG_COLOR_TYPE_GRAY, 1, false, "bits.png: expected 8-bit RGB without alpha, got 1-bit, 1 bpp, alpha 0"},
           Case{"ga.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, "ga.png: expected 8-bit RGB without alpha, got 8-bit, 16 bpp, alpha 3"},
           Case{"deep.png", PNG_COLOR_TYPE_RGB, 16, false, "deep.png: expected 8-bit RGB without alpha, got 16-bit, 48 bpp, alpha 0"},
           Case{"rgba.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, "rgba.png: expected 8-bit RGB without alpha, got 8-bit, 32 bpp, alpha 3"},
           Case{"rgba16.png", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, "rgba16.png: expected 8-bit RGB without alpha, got 16-bit, 64 bpp, alpha 3"},
           Case{"trns.png", PNG_COLOR_TYPE_PALETTE, 8, true, "trns.png: expected 8-bit RGB without alpha, got 8-bit, 32 bpp, alpha 3"},
       }) {
    PNGSpec spec;
    spec.width = 6;
    spec.height = 3;
    spec.colorType = c.colorType;
    spec.bitDepth = c.bitDepth;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
      spec.palette = {{1, 2, 3}, {4, 5, 6}};
      spec.rows.assign(18, 1);
      if (c.transparentPalette) spec.transparency = {0};
    }
    writeFixturePNG(dir_ / c.name, spec);
    EXPECT_EQ(errorOf([&] { ImageOutput::readRGBPNG(dir_ / c.name); }), c.message);
  }
}

TEST_F(ImageFileTest, CannotDecode) {
  writeAll(dir_ / "notes.png", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  fs::create_directories(dir_ / "folder.png");

  // Truncated inside the image data.
  PNGSpec full;
  full.width = 40;
  full.height = 40;
  writeFixturePNG(dir_ / "full.png", full);
  Bytes cut = readAll(dir_ / "full.png");
  cut.resize(cut.size() / 2);
  writeAll(dir_ / "cut.png", cut);

  // An animated PNG: an animation control chunk announcing two frames before the image data.
  Bytes animated = readAll(dir_ / "full.png");
  Bytes acTL;
  appendChunk(acTL, "acTL", Bytes{0, 0, 0, 2, 0, 0, 0, 0});
  animated.insert(animated.begin() + 33, acTL.begin(), acTL.end());
  writeAll(dir_ / "animated.png", animated);

  for (const char* name : {"absent.png", "notes.png", "folder.png", "cut.png", "animated.png"}) {
    EXPECT_EQ(errorOf([&] { ImageOutput::readRGBPNG(dir_ / name); }), std::string("cannot decode ") + name);
  }

  // A single-frame animation control chunk is still one image.
  Bytes single = readAll(dir_ / "full.png");
  Bytes oneFrame;
  appendChunk(oneFrame, "acTL", Bytes{0, 0, 0, 1, 0, 0, 0, 0});
  single.insert(single.begin() + 33, oneFrame.begin(), oneFrame.end());
  writeAll(dir_ / "single.png", single);
  EXPECT_EQ(ImageOutput::readRGBPNG(dir_ / "single.png").width(), 40);
}

TEST_F(ImageFileTest, PixelCountIsBoundedFromTheHeader) {
  // Headers announcing huge images with only a few bytes of image data behind them: refused from
  // the header, before any inflation (the data would not decode at all).
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{8193, 8192}, Case{1, 67108865}, Case{0x7fffffff, 0x7fffffff}}) {
    Bytes bomb = Bytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    appendChunk(bomb, "IHDR", ihdrData(c.width, c.height, 8, 2));
    appendChunk(bomb, "IDAT", Bytes{0x78, 0x9c, 0x01, 0x02});
    appendChunk(bomb, "IEND", {});
    writeAll(dir_ / "bomb.png", bomb);
    EXPECT_EQ(errorOf([&] { ImageOutput::readRGBPNG(dir_ / "bomb.png"); }),
              "bomb.png: " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                  " pixels exceed the limit of 67108864 pixels");
  }
}

TEST_F(ImageFileTest, JPEGPixelCountIsBoundedFromTheHeader) {
  // A real JPEG whose frame header is patched to announce 65000 x 65000 pixels.
  Bytes jpeg = ImageOutput::jpegPreview(pattern(16, 16), 256);
  std::size_t sof = 0;
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      sof = i;
      break;
    }
  }
  ASSERT_NE(sof, 0u);
  jpeg[sof + 5] = 0xfd;  // height 65000 = 0xfde8
  jpeg[sof + 6] = 0xe8;
  jpeg[sof + 7] = 0xfd;  // width
  jpeg[sof + 8] = 0xe8;
  writeAll(dir_ / "huge.jpg", jpeg);
  EXPECT_EQ(errorOf([&] { ImageOutput::readRGBPNG(dir_ / "huge.jpg"); }),
            "huge.jpg: 65000 x 65000 pixels exceed the limit of 67108864 pixels");
}

TEST_F(ImageFileTest, ReadsColourJPEGAndRefusesGreyJPEG) {
  const auto image = pattern(50, 30);
  const Bytes jpeg = ImageOutput::jpegPreview(ImageOutput::RGBImage(50, 30, Bytes(50 * 30 * 3, 90)), 256);
  writeAll(dir_ / "photo.jpg", jpeg);
  const auto decoded = ImageOutput::readRGBPNG(dir_ / "photo.jpg");
  ASSERT_EQ(decoded.width(), 50);
  ASSERT_EQ(decoded.height(), 30);
  for (const std::uint8_t v : decoded.bytes()) ASSERT_NEAR(v, 90, 3);

  std::FILE* file = std::fopen((dir_ / "grey.jpg").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct cinfo{};
  TestJPEGError error{};
  cinfo.err = jpeg_std_error(&error.manager);
  jpeg_create_compress(&cinfo);
  const bool written = writeGreyJPEG(&cinfo, &error, file, 16, 8);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(errorOf([&] { ImageOutput::readRGBPNG(dir_ / "grey.jpg"); }),
            "grey.jpg: expected 8-bit RGB without alpha, got 8-bit, 8 bpp, alpha 0");
}

TEST_F(ImageFileTest, PNGInfoFacts) {
  PNGSpec spec;
  spec.width = 20;
  spec.height = 10;
  spec.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  spec.bitDepth = 16;
  writeFixturePNG(dir_ / "facts.png", spec);
  const auto info = ImageOutput::PNGInfo::contentsOf(dir_ / "facts.png");
  EXPECT_EQ(info.width, 20);
  EXPECT_EQ(info.height, 10);
  EXPECT_EQ(info.bitDepth, 16);
  EXPECT_EQ(info.colorType, 6);
  EXPECT_EQ(info.bytes, static_cast<std::int64_t>(fs::file_size(dir_ / "facts.png")));

  // The digest is the one sha256sum prints.
  const std::string command = "sha256sum '" + (dir_ / "facts.png").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_EQ(info.sha256, std::string(line, 64));

  const nlohmann::json json = info;
  EXPECT_EQ(json.at("colorType"), 6);
  EXPECT_EQ(json.at("sha256"), info.sha256);
  EXPECT_EQ(json.get<ImageOutput::PNGInfo>(), info);
}

TEST_F(ImageFileTest, PNGInfoRefusesOtherFiles) {
  Bytes full = ImageOutput::pngData(pattern(3, 3));
  writeAll(dir_ / "short.png", Bytes(full.begin(), full.begin() + 32));
  writeAll(dir_ / "photo.jpg", ImageOutput::jpegPreview(pattern(8, 8), 256));
  Bytes swapped{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  appendChunk(swapped, "tEXt", Bytes(13, 'a'));
  swapped.insert(swapped.end(), full.begin() + 8, full.end());
  writeAll(dir_ / "first.png", swapped);
  for (const char* name : {"short.png", "photo.jpg", "first.png"}) {
    EXPECT_EQ(errorOf([&] { ImageOutput::PNGInfo::contentsOf(dir_ / name); }), std::string(name) + " is not a PNG");
  }
  EXPECT_THROW(ImageOutput::PNGInfo::contentsOf(dir_ / "absent.png"), std::system_error);
}

}  // namespace
}  // namespace lumagen
