// The prepared starting image reader: every refusal it makes, in the order of its checks, over PNGs
// written by the model core and then changed one chunk at a time.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <fstream>
#include <random>

#include "LocalWorker/klein/klein_starting_image.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/image_output.h"

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

uint32_t crc32(const Bytes& data, size_t begin, size_t end) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = begin; i < end; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32(Bytes& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes chunk(const std::string& type, const Bytes& payload) {
  Bytes out;
  put32(out, static_cast<uint32_t>(payload.size()));
  const size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  put32(out, crc32(out, start, out.size()));
  return out;
}

// A TIFF structure with one directory of (tag, type, count, value) entries.
Bytes exif(bool little, const std::vector<std::array<uint32_t, 4>>& entries, int claimedCount = -1) {
  Bytes out = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  const auto u16 = [&](uint32_t v) {
    if (little) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    else out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
  };
  const auto u32 = [&](uint32_t v) {
    if (little) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    else out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  };
  u16(42);
  u32(8);
  u16(claimedCount >= 0 ? static_cast<uint32_t>(claimedCount) : static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    u16(e[0]);
    u16(e[1]);
    u32(e[2]);
    u16(e[3]);
    u16(0);
  }
  u32(0);
  return out;
}

class KleinStartingImage : public ::testing::Test {
protected:
  void SetUp() override {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("klein-start-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(folder_);
    Bytes rgb(32 * 16 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
    pixels_ = rgb;
    png_ = ImageOutput::pngData(ImageOutput::RGBImage(32, 16, rgb));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // The PNG with a chunk put in front of the first IDAT.
  Bytes withChunkBeforeData(const Bytes& extra) const {
    Bytes out = png_;
    size_t at = 8;
    while (std::string(out.begin() + static_cast<long>(at) + 4, out.begin() + static_cast<long>(at) + 8) != "IDAT")
      at += 12 + (size_t(out[at]) << 24 | size_t(out[at + 1]) << 16 | size_t(out[at + 2]) << 8 | out[at + 3]);
    out.insert(out.begin() + static_cast<long>(at), extra.begin(), extra.end());
    return out;
  }
  Bytes withoutEnd() const { return Bytes(png_.begin(), png_.end() - 12); }

  fs::path write(const Bytes& bytes, const char* name = "start.png") const {
    const auto file = folder_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  std::string refusal(const fs::path& file, int64_t width = 32, int64_t height = 16) const {
    try {
      KleinPreparedStartingImage::read(file, width, height);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path folder_;
  Bytes pixels_;
  Bytes png_;
};

TEST_F(KleinStartingImage, ReadsThePreparedCopy) {
  const auto file = write(png_);
  const auto image = KleinPreparedStartingImage::read(file, 32, 16);
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 16);
  EXPECT_EQ(image.rgb, pixels_);
  EXPECT_EQ(image.fileSHA256, KleinHashing::sha256HexOfFile(file));
  const auto t = image.tensor();
  EXPECT_EQ(t.sizes(), (at::IntArrayRef{1, 3, 16, 32}));
  // Pixel (row 2, column 5), green: byte ((2 * 32 + 5) * 3 + 1).
  EXPECT_FLOAT_EQ(t[0][1][2][5].item<float>(), pixels_[(2 * 32 + 5) * 3 + 1] / 255.0f * 2.0f - 1.0f);
  // eXIf chunks without an orientation, or with orientation 1 in either byte order, pass.
  for (const auto& payload : {exif(true, {}), exif(true, {{274, 3, 1, 1}}), exif(false, {{274, 3, 1, 1}, {282, 5, 1, 0}})})
    EXPECT_EQ(refusal(write(withChunkBeforeData(chunk("eXIf", payload))), 32, 16), "");
}

TEST_F(KleinStartingImage, RefusalsInTheOrderOfTheChecks) {
  const std::string prefix = "invalid input: ";
  const std::string exact = prefix + "prepared input must be exact-size, noninterlaced 8-bit RGB PNG";
  const std::string exifText = prefix + "unprepared or malformed PNG EXIF orientation";
  const auto patched = [&](size_t at, uint8_t value) {
    Bytes b = png_;
    b[at] = value;
    return b;
  };
  Bytes after = png_;
  after.push_back(0);
  Bytes fullEnd = withoutEnd();
  const auto nonEmptyEnd = chunk("IEND", {1});
  fullEnd.insert(fullEnd.end(), nonEmptyEnd.begin(), nonEmptyEnd.end());
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                      0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes bytes;
    int64_t width, height;
    std::string message;
  };
  const Case cases[] = {
      {"another size", png_, 32, 32, exact},
      {"a header of 100000 x 100000", [&] {
         Bytes b = png_;
         for (size_t at : {size_t{16}, size_t{20}}) {
           b[at] = 0x00;
           b[at + 1] = 0x01;
           b[at + 2] = 0x86;
           b[at + 3] = 0xA0;
         }
         return b;
       }(), 32, 16, exact},
      {"interlaced", patched(28, 1), 32, 16, exact},
      {"RGBA", patched(25, 6), 32, 16, exact},
      {"16-bit", patched(24, 16), 32, 16, exact},
      {"32 bytes", Bytes(png_.begin(), png_.begin() + 32), 32, 16, "start.png is not a PNG"},
      {"a JPEG named .png", jpeg, 32, 16, "start.png is not a PNG"},
      {"an animation chunk", withChunkBeforeData(chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0})), 32, 16,
       prefix + "one still PNG required"},
      {"bytes after IEND", after, 32, 16, prefix + "invalid still PNG"},
      {"no IEND", withoutEnd(), 32, 16, prefix + "invalid still PNG"},
      {"a non-empty IEND", fullEnd, 32, 16, prefix + "invalid PNG IEND"},
      {"a chunk past the end", Bytes(png_.begin(), png_.end() - 20), 32, 16, prefix + "truncated PNG chunk"},
      {"orientation 6", withChunkBeforeData(chunk("eXIf", exif(true, {{274, 3, 1, 6}}))), 32, 16, exifText},
      {"orientation 6, big-endian", withChunkBeforeData(chunk("eXIf", exif(false, {{274, 3, 1, 6}}))), 32, 16, exifText},
      {"two orientation entries", withChunkBeforeData(chunk("eXIf", exif(true, {{274, 3, 1, 1}, {274, 3, 1, 1}}))), 32, 16,
       exifText},
      {"an orientation of another type", withChunkBeforeData(chunk("eXIf", exif(true, {{274, 4, 1, 1}}))), 32, 16, exifText},
      {"more entries than fit", withChunkBeforeData(chunk("eXIf", exif(true, {{274, 3, 1, 1}}, 2))), 32, 16, exifText},
      {"a short EXIF block", withChunkBeforeData(chunk("eXIf", {'I', 'I', 42, 0})), 32, 16, exifText},
      {"a damaged data chunk", patched(png_.size() - 20, static_cast<uint8_t>(png_[png_.size() - 20] ^ 0xFF)), 32, 16, "cannot decode start.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(write(c.bytes), c.width, c.height), c.message);
  }
  // Every orientation but 1 is left to apply, in either byte order.
  for (uint32_t orientation = 2; orientation <= 8; ++orientation)
    for (bool little : {true, false})
      EXPECT_EQ(refusal(write(withChunkBeforeData(chunk("eXIf", exif(little, {{274, 3, 1, orientation}}))))), exifText)
          << orientation;
}

TEST_F(KleinStartingImage, ChecksBeforeReading) {
  // The size rule comes before the file is opened.
  EXPECT_EQ(refusal(folder_ / "missing.png", 30, 16), "invalid input: width 30 must be a multiple of 16 within 16...8192");
  EXPECT_THROW(KleinPreparedStartingImage::read(folder_ / "missing.png", 32, 16), std::system_error);
  EXPECT_EQ(refusal(folder_, 32, 16), "invalid input: prepared input must be a local PNG file");
  // A file larger than any prepared image is refused without being read.
  const auto huge = write(png_, "huge.png");
  fs::resize_file(huge, (600u << 20));
  EXPECT_EQ(refusal(huge), "invalid input: prepared input is 629145600 bytes, above the limit of 536870912 bytes");
}

}  // namespace
}  // namespace lumagen
