#pragma once
// A tiny klein release written as real safetensors into a temporary folder, with a release record of
// its own pins, and helpers that change it the way a damaged or edited copy would be.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

#include "LocalWorker/klein/convert/klein_conversion_error.h"
#include "LocalWorker/klein/convert/klein_converter.h"
#include "LocalWorker/klein/convert/klein_release_writer.h"
#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {

class KleinConversionFixture : public ::testing::Test {
public:
  void SetUp() override {
    std::random_device device;
    root_ = std::filesystem::temp_directory_path() /
            ("klein-convert-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(root_);
    release_ = KleinReleaseWriter::write(source(), architecture(), 7);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The tiny architecture with the transformer in the one shard the converter writes for it.
  static KleinArchitecture architecture() {
    KleinArchitecture a = KleinArchitecture::tiny();
    a.transformerShards = {{"0.safetensors", KleinTransformerTables::tensorCount(a.transformer)}};
    return a;
  }

  std::filesystem::path source() const { return root_ / "release"; }
  std::filesystem::path output() const { return root_ / "models" / "klein"; }

  KleinConverter::Options options() const {
    KleinConverter::Options o;
    o.release = release_;
    return o;
  }

  // The conversion's error; fails the test when there is none.
  KleinConversionError convertFailing(const KleinConverter::Options& o) const {
    try {
      KleinConverter::convert(source(), output(), o);
    } catch (const KleinConversionError& e) {
      return e;
    }
    ADD_FAILURE() << "the conversion succeeded";
    return KleinConversionError::cancelled();
  }

  // Names in the destination's parent other than the given ones.
  std::vector<std::string> entriesBesideOutput(const std::set<std::string>& except = {}) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(output().parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (!except.count(it->path().filename().string())) names.push_back(it->path().filename().string());
    return names;
  }

  // The release file holding a tensor, and the tensor's absolute data offset in it.
  std::pair<std::string, int64_t> locate(const std::string& tensor) const {
    for (const auto& f : release_.weightFiles()) {
      const auto header = SafetensorsHeader::contentsOf(source() / f.path);
      const auto it = header.entries.find(tensor);
      if (it == header.entries.end()) continue;
      std::ifstream in(source() / f.path, std::ios::binary);
      uint64_t n = 0;
      in.read(reinterpret_cast<char*>(&n), 8);
      return {f.path, static_cast<int64_t>(8 + n) + it->second.byteRange.lowerBound};
    }
    ADD_FAILURE() << "no release file holds " << tensor;
    return {};
  }

  // Overwrites BF16 values of a tensor from an element on, and pins the changed file again.
  void patch(const std::string& tensor, int64_t element, const std::vector<uint16_t>& values) {
    const auto [path, offset] = locate(tensor);
    const int fd = ::open((source() / path).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, values.data(), values.size() * 2, offset + 2 * element), static_cast<ssize_t>(values.size() * 2));
    ::close(fd);
    repin(path);
  }

  void repin(const std::string& path) {
    for (auto& f : release_.requiredFiles)
      if (f.path == path) {
        f.byteCount = static_cast<int64_t>(std::filesystem::file_size(source() / path));
        f.sha256 = KleinHashing::sha256HexOfFile(source() / path);
      }
  }

  std::filesystem::path root_;
  KleinOfficialRelease release_;
};

}  // namespace lumagen
