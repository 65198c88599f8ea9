#include "LocalWorker/model-core/safetensors_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace lumagen {
namespace {

namespace fs = std::filesystem;

class SafetensorsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("safetensors-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path writeRaw(const std::string& bytes, const std::string& name = "model.safetensors") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static std::string prefix(std::uint64_t length) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes;
  }

  fs::path write(const std::string& header, std::size_t dataBytes) {
    return writeRaw(prefix(header.size()) + header + std::string(dataBytes, '\x5a'));
  }

  fs::path dir_;
};

std::string failureOf(const fs::path& path) {
  try {
    SafetensorsHeader::contentsOf(path);
  } catch (const SafetensorsError& error) {
    return error.what();
  }
  return "no error";
}

TEST_F(SafetensorsFileTest, ReadsEntriesAndMetadata) {
  const auto path = write(
      R"({"__metadata__":{"format":"pt"},"b.weight":{"dtype":"BF16","shape":[2,3],"data_offsets":[4,16]},)"
      R"("a.scale":{"dtype":"F32","shape":[],"data_offsets":[0,4]},"empty":{"dtype":"U8","shape":[0],"data_offsets":[16,16]}})",
      16);
  const auto header = SafetensorsHeader::contentsOf(path);
  EXPECT_EQ(header.metadata, (std::map<std::string, std::string>{{"format", "pt"}}));
  ASSERT_EQ(header.entries.size(), 3u);
  EXPECT_EQ(header.entries.at("b.weight"), (SafetensorsEntry{"BF16", {2, 3}, {4, 16}}));
  EXPECT_EQ(header.entries.at("a.scale"), (SafetensorsEntry{"F32", {}, {0, 4}}));
  EXPECT_EQ(header.entries.at("empty").byteRange, (SafetensorsEntry::ByteRange{16, 16}));
}

TEST_F(SafetensorsFileTest, EmptyHeaderWithoutData) {
  const auto header = SafetensorsHeader::contentsOf(write("{}", 0));
  EXPECT_TRUE(header.entries.empty());
  EXPECT_TRUE(header.metadata.empty());
}

TEST_F(SafetensorsFileTest, LengthPrefixRules) {
  EXPECT_EQ(failureOf(writeRaw("")), "safetensors truncated: model.safetensors: no length prefix");
  EXPECT_EQ(failureOf(writeRaw("1234567")), "safetensors truncated: model.safetensors: no length prefix");
  EXPECT_EQ(failureOf(writeRaw(prefix(0))),
            "safetensors truncated: model.safetensors: header length 0 exceeds file size 8");
  EXPECT_EQ(failureOf(writeRaw(prefix(std::uint64_t{1} << 63) + "{}")),
            "safetensors truncated: model.safetensors: header length 9223372036854775808 exceeds file size 10");
  EXPECT_EQ(failureOf(writeRaw(prefix(~std::uint64_t{0}) + "{}")),
            "safetensors truncated: model.safetensors: header length 18446744073709551615 exceeds file size 10");
  // Header ending past the end of the file.
  EXPECT_EQ(failureOf(writeRaw(prefix(3) + "{}")),
            "safetensors truncated: model.safetensors: header length 3 exceeds file size 10");
}

TEST_F(SafetensorsFileTest, HeaderLengthBoundIsSixtyFourMiB) {
  const std::uint64_t limit = SafetensorsHeader::maxHeaderLength;
  ASSERT_EQ(limit, 67108864u);
  // A header of exactly the limit, padded with spaces as writers do, is accepted.
  std::string header = "{}" + std::string(limit - 2, ' ');
  EXPECT_TRUE(SafetensorsHeader::contentsOf(write(header, 0)).entries.empty());
  // One byte more is refused even though the file holds it.
  header += ' ';
  EXPECT_EQ(failureOf(write(header, 0)),
            "safetensors truncated: model.safetensors: header length 67108865 exceeds file size 67108873");
}

TEST_F(SafetensorsFileTest, InvalidJsonKeepsTheReadersError) {
  EXPECT_THROW(SafetensorsHeader::contentsOf(write("{\"a\":", 0)), nlohmann::json::parse_error);
  // Invalid UTF-8 inside a string is refused by the JSON reader too.
  EXPECT_THROW(SafetensorsHeader::contentsOf(write("{\"\xff\":1}", 0)), nlohmann::json::parse_error);
}

TEST_F(SafetensorsFileTest, MissingFileIsASystemError) {
  EXPECT_THROW(SafetensorsHeader::contentsOf(dir_ / "absent.safetensors"), std::system_error);
}

struct ParseCase {
  const char* label;
  const char* header;
  std::int64_t dataSize;
  const char* message;  // expected what()
};

class SafetensorsParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SafetensorsParseTest, Refuses) {
  const auto& c = GetParam();
  try {
    SafetensorsHeader::parse(c.header, c.dataSize, "w.safetensors");
    FAIL() << "accepted";
  } catch (const SafetensorsError& error) {
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

#define T(name, dtype, shape, b, e) "\"" name "\":{\"dtype\":\"" dtype "\",\"shape\":" shape ",\"data_offsets\":[" #b "," #e "]}"

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetensorsParseTest,
    ::testing::Values(
        ParseCase{"array", "[1,2]", 0, "safetensors header malformed: w.safetensors: not a JSON object"},
        ParseCase{"metadataNumber", R"({"__metadata__":{"a":1}})", 0,
                  "safetensors header malformed: w.safetensors: __metadata__ must map strings to strings"},
        ParseCase{"threeOffsets", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", 1,
                  "safetensors header malformed: w.safetensors: bad entry t"},
        ParseCase{"fractionalDimension", R"({"t":{"dtype":"U8","shape":[1.5],"data_offsets":[0,1]}})", 1,
                  "safetensors header malformed: w.safetensors: bad entry t"},
        ParseCase{"missingDtype", R"({"t":{"shape":[1],"data_offsets":[0,1]}})", 1,
                  "safetensors header malformed: w.safetensors: bad entry t"},
        ParseCase{"notObject", R"({"t":3})", 0, "safetensors header malformed: w.safetensors: bad entry t"},
        ParseCase{"hugeOffset", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,18446744073709551615]}})", 1,
                  "safetensors header malformed: w.safetensors: bad entry t"},
        ParseCase{"f64", "{" T("t", "F64", "[1]", 0, 8) "}", 8,
                  "safetensors header malformed: w.safetensors: t has unsupported dtype F64"},
        ParseCase{"pastEnd", "{" T("t", "U8", "[16]", 8, 24) "}", 16,
                  "safetensors inconsistent: w.safetensors: t byte range [8, 24] outside data section of 16 bytes"},
        ParseCase{"negativeBegin", "{" T("t", "U8", "[1]", -1, 0) "}", 16,
                  "safetensors inconsistent: w.safetensors: t byte range [-1, 0] outside data section of 16 bytes"},
        ParseCase{"reversed", "{" T("t", "U8", "[1]", 4, 2) "}", 16,
                  "safetensors inconsistent: w.safetensors: t byte range [4, 2] outside data section of 16 bytes"},
        ParseCase{"sizeMismatch", "{" T("t", "BF16", "[2, 3]", 0, 10) "}", 10,
                  "safetensors inconsistent: w.safetensors: t shape [2, 3] BF16 needs 12 bytes, range holds 10"},
        // Two negative dimensions multiply to the right byte count; they are refused all the same.
        ParseCase{"negativeDimensions", "{" T("t", "F32", "[-2, -3]", 0, 24) "}", 24,
                  "safetensors inconsistent: w.safetensors: t shape [-2, -3] has a negative dimension"},
        ParseCase{"negativeZeroProduct", "{" T("t", "U8", "[0, -1]", 0, 0) "}", 0,
                  "safetensors inconsistent: w.safetensors: t shape [0, -1] has a negative dimension"},
        // 2^62 x 4 bytes wraps to 0 in 64-bit arithmetic.
        ParseCase{"byteCountOverflow", "{" T("t", "F32", "[4611686018427387904]", 0, 0) "}", 0,
                  "safetensors inconsistent: w.safetensors: t shape [4611686018427387904] F32 has more bytes "
                  "than a file can hold"},
        ParseCase{"elementCountOverflow", "{" T("t", "U8", "[4294967296, 4294967296]", 0, 0) "}", 0,
                  "safetensors inconsistent: w.safetensors: t shape [4294967296, 4294967296] U8 has more bytes "
                  "than a file can hold"},
        ParseCase{"dimensionBeyondInt64", "{" T("t", "U8", "[18446744073709551615]", 0, 0) "}", 0,
                  "safetensors inconsistent: w.safetensors: t shape [18446744073709551615] U8 has more bytes "
                  "than a file can hold"},
        ParseCase{"overlap", "{" T("a", "U8", "[8]", 0, 8) "," T("b", "U8", "[8]", 4, 12) "}", 16,
                  "safetensors inconsistent: w.safetensors: b leaves a gap or overlap at byte 8"},
        ParseCase{"gap", "{" T("a", "U8", "[4]", 0, 4) "," T("b", "U8", "[8]", 8, 16) "}", 16,
                  "safetensors inconsistent: w.safetensors: b leaves a gap or overlap at byte 4"},
        ParseCase{"leadingGap", "{" T("a", "U8", "[8]", 8, 16) "}", 16,
                  "safetensors inconsistent: w.safetensors: a leaves a gap or overlap at byte 0"},
        ParseCase{"trailingBytes", "{" T("a", "U8", "[8]", 0, 8) "," T("b", "U8", "[8]", 8, 16) "}", 20,
                  "safetensors inconsistent: w.safetensors: tensors cover 16 of 20 data bytes"},
        ParseCase{"noTensorsButData", "{}", 3, "safetensors inconsistent: w.safetensors: tensors cover 0 of 3 data bytes"}),
    [](const auto& info) { return std::string(info.param.label); });

#undef T

TEST(SafetensorsParse, TilingAccepted) {
  const auto header = SafetensorsHeader::parse(
      R"({"b":{"dtype":"U8","shape":[8],"data_offsets":[8,16]},"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]},)"
      R"("z":{"dtype":"U8","shape":[0],"data_offsets":[8,8]},"extra":{"dtype":"U32","shape":[0,5],"data_offsets":[16,16],"x":1}})",
      16, "w.safetensors");
  EXPECT_EQ(header.entries.size(), 4u);
  EXPECT_EQ(header.entries.at("z").shape, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(header.entries.at("extra").byteRange, (SafetensorsEntry::ByteRange{16, 16}));
}

TEST(SafetensorsParse, ErrorKindsAndMessages) {
  try {
    SafetensorsHeader::parse("{}", 3, "w.safetensors");
    FAIL();
  } catch (const SafetensorsError& error) {
    EXPECT_EQ(error.kind(), SafetensorsError::Kind::inconsistent);
    EXPECT_EQ(error.message(), "w.safetensors: tensors cover 0 of 3 data bytes");
  }
}

}  // namespace
}  // namespace lumagen
