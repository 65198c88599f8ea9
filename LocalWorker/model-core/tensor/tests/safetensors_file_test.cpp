#include "LocalWorker/model-core/tensor/safetensors_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/model-core/tensor/tensor_store.h"
#include "LocalWorker/model-core/tensor/tests/process_status.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lumagen {
namespace {

class SafetensorsFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::path(VARDEL_BINARY_DIR) / "tensor-test-tmp" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SafetensorsFileTest, RoundTripKeepsValuesDtypesAndMetadata) {
  const auto bf = at::randn({3, 5}).to(at::kBFloat16);
  const auto f32 = at::randn({7});
  const auto words = at::randint(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), {4, 2},
                                 at::kInt);
  const auto half = at::randn({1, 3}).to(at::kHalf);  // 6 bytes: the next tensor starts misaligned for 8 bytes
  const auto longs = at::arange(5, at::kLong);
  const auto file = dir_ / "a.safetensors";
  SafetensorsFile::write(file,
                         {{"b", {bf, "BF16"}}, {"f", {f32, "F32"}}, {"w", {words, "U32"}}, {"h", {half, "F16"}},
                          {"l", {longs, "I64"}}},
                         {{"quantization_level", "4"}});
  // The shared header reader accepts what was written (exact tiling of the data section).
  const auto header = SafetensorsHeader::contentsOf(file);
  EXPECT_EQ(header.entries.at("w").dtype, "U32");
  EXPECT_EQ(header.metadata.at("quantization_level"), "4");

  auto contents = SafetensorsFile::load(file);
  ASSERT_EQ(contents.tensors.size(), 5u);
  EXPECT_EQ(contents.metadata.at("quantization_level"), "4");
  EXPECT_TRUE(at::equal(contents.tensors.at("b").tensor, bf));
  EXPECT_TRUE(at::equal(contents.tensors.at("f").tensor, f32));
  EXPECT_TRUE(at::equal(contents.tensors.at("w").tensor, words));
  EXPECT_EQ(contents.tensors.at("w").dtype, "U32");
  EXPECT_EQ(contents.tensors.at("w").tensor.scalar_type(), at::kInt);
  EXPECT_TRUE(at::equal(contents.tensors.at("h").tensor, half));
  EXPECT_TRUE(at::equal(contents.tensors.at("l").tensor, longs));
}

TEST_F(SafetensorsFileTest, TensorsViewTheMappingAndOutliveTheContents) {
  const auto file = dir_ / "m.safetensors";
  const auto a = at::arange(64, at::kFloat);
  const auto b = at::arange(32, at::kFloat) * -1;
  SafetensorsFile::write(file, {{"a", {a, "F32"}}, {"b", {b, "F32"}}});
  at::Tensor kept;
  {
    auto contents = SafetensorsFile::load(file);
    const auto& ta = contents.tensors.at("a").tensor;
    const auto& tb = contents.tensors.at("b").tensor;
    // No copies: b lies right after a in the one mapping.
    EXPECT_EQ(static_cast<const char*>(tb.data_ptr()) - static_cast<const char*>(ta.data_ptr()), 64 * 4);
    kept = tb;
  }
  // The mapping stays while a tensor holds it, also after the file is gone.
  std::filesystem::remove(file);
  EXPECT_TRUE(at::equal(kept, b));
  // Writing into a loaded tensor never reaches the file (private mapping).
  SafetensorsFile::write(file, {{"a", {a, "F32"}}});
  auto again = SafetensorsFile::load(file);
  {
    c10::InferenceMode guard;  // loaded tensors are inference tensors
    again.tensors.at("a").tensor.fill_(7.0f);
  }
  EXPECT_TRUE(at::equal(SafetensorsFile::load(file).tensors.at("a").tensor, a));
}

TEST_F(SafetensorsFileTest, ReleasedPagesOfMappedTensorsLeaveTheProcessAndReadBackTheSame) {
  // 48 MiB mapped from the file, a tensor written to after loading, and one misaligned tensor that was
  // copied into memory of its own.
  const auto big = at::randn({12, 1024, 1024});
  const auto written = at::randn({1024, 1024});
  const auto half = at::randn({1, 3}).to(at::kHalf);  // 6 bytes: the next tensor is copied
  const auto after = at::randn({1000});
  const auto file = dir_ / "r.safetensors";
  SafetensorsFile::write(file, {{"big", {big, "F32"}}, {"written", {written, "F32"}}, {"h", {half, "F16"}},
                                {"after", {after, "F32"}}});
  {
    // Clean pages on the disk: a dirty page of the file cannot be dropped until it is written back.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  const TensorStore store(SafetensorsFile::load(file).tensors);
  {
    c10::InferenceMode guard;
    store.at("written").fill_(3.0f);
  }
  store.touchAll();
  const int64_t before = testing::statusKilobytes("RssFile");
  ASSERT_GT(before, 40 * 1024) << "the mapped tensors were not resident after touchAll";
  store.releaseResidentPages();
  const int64_t released = testing::statusKilobytes("RssFile");
  // Nearly all of the 48 MiB mapped and not written to goes.
  EXPECT_LT(released, before - 40 * 1024) << before << " KiB before, " << released << " KiB after";
  {
    // ... from the process only: the file's pages are still in the page cache, so that the next use
    // reads no disk.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<size_t>(std::filesystem::file_size(file));
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(view, MAP_FAILED);
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> cached((size + page - 1) / page);
    ASSERT_EQ(::mincore(view, size, cached.data()), 0);
    ::munmap(view, size);
    const auto inCache = std::count_if(cached.begin(), cached.end(), [](unsigned char c) { return (c & 1) != 0; });
    EXPECT_GT(static_cast<int64_t>(inCache) * static_cast<int64_t>(page), int64_t{40} << 20)
        << inCache << " of " << cached.size() << " pages of the file in the page cache";
  }
  // Every tensor reads back as it was: the file's bytes, the written values, the copy.
  EXPECT_TRUE(at::equal(store.at("big"), big));
  EXPECT_TRUE(at::equal(store.at("written"), at::full({1024, 1024}, 3.0f)));
  EXPECT_TRUE(at::equal(store.at("h"), half));
  EXPECT_TRUE(at::equal(store.at("after"), after));
}

TEST_F(SafetensorsFileTest, RefusesBadNamesDtypesAndHeaders) {
  const auto t = at::zeros({2});
  EXPECT_THROW(SafetensorsFile::write(dir_ / "x.safetensors", {{"t", {t, "BF16"}}}), std::invalid_argument);
  EXPECT_THROW(SafetensorsFile::write(dir_ / "x.safetensors", {{"t", {t, "F32"}}, {"t", {t, "F32"}}}),
               std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.safetensors"));

  SafetensorsFile::write(dir_ / "ok.safetensors", {{"t", {t, "F32"}}});
  std::filesystem::copy_file(dir_ / "ok.safetensors", dir_ / "ok.bin");
  EXPECT_THROW(SafetensorsFile::load(dir_ / "ok.bin"), std::invalid_argument);

  {
    std::ofstream out(dir_ / "short.safetensors", std::ios::binary);
    out << "abc";
  }
  EXPECT_THROW(SafetensorsFile::load(dir_ / "short.safetensors"), SafetensorsError);
  EXPECT_THROW(SafetensorsFile::load(dir_ / "missing.safetensors"), std::system_error);
}

}  // namespace
}  // namespace lumagen
