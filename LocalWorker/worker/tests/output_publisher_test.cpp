#include "LocalWorker/worker/output_publisher.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("publish-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string failureOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const AtomicFile::Failure& failure) {
      return failure.what();
    }
    return "no failure";
  }

  fs::path dir_;
  std::mutex lock_;
  bool abandoned_ = false;
  const AtomicFile::AbandonedFlag abandonedFlag_ = [this] { return abandoned_; };
};

TEST_F(PublishTest, PublishesReplacesAndLeavesNoPartial) {
  const std::string out = path("out.png");
  writeAll(out, textBytes("previous output"));
  writeAll(out + ".partial", textBytes("left over from an earlier run, longer than the new bytes"));
  AtomicFile::publishOutput(textBytes("new"), out, lock_, abandonedFlag_, 0);
  EXPECT_EQ(readAll(out), textBytes("new"));
  EXPECT_FALSE(fs::exists(out + ".partial"));

  AtomicFile::publishUpscaled(textBytes("upscaled"), out, lock_, abandonedFlag_);
  EXPECT_EQ(readAll(out), textBytes("upscaled"));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(PublishTest, NeverWritesThroughALinkAtThePartialName) {
  const std::string out = path("out.png");
  const std::string victim = path("victim.txt");
  writeAll(victim, textBytes("keep me"));
  fs::create_symlink(victim, out + ".partial");
  AtomicFile::publishOutput(textBytes("image"), out, lock_, abandonedFlag_, 0);
  EXPECT_EQ(readAll(victim), textBytes("keep me"));
  EXPECT_EQ(readAll(out), textBytes("image"));
  EXPECT_FALSE(fs::is_symlink(out + ".partial"));
  EXPECT_FALSE(fs::is_symlink(out));
}

TEST_F(PublishTest, MissingFolderFailsAtCreate) {
  const std::string out = path("missing/out.png");
  EXPECT_EQ(failureOf([&] { AtomicFile::publishOutput(textBytes("x"), out, lock_, abandonedFlag_, 0); }),
            "cannot create " + out + ".partial: " + std::strerror(ENOENT));
  EXPECT_EQ(failureOf([&] { AtomicFile::writePreview(textBytes("x"), out + ".preview"); }),
            "cannot create " + out + ".preview.partial: " + std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(PublishTest, FailedWriteRemovesThePartialFile) {
  // A file-size limit makes the write fail with EFBIG; run in a child process so the limit stays there.
  const std::string out = path("out.png");
  const auto child = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string failure =
        failureOf([&] { AtomicFile::publishOutput(Bytes(5000, 1), out, lock_, abandonedFlag_, 0); });
    const bool expected = failure == "cannot write " + out + ".partial: " + std::strerror(EFBIG);
    std::_Exit(expected && !fs::exists(out + ".partial") && !fs::exists(out) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PublishTest, AbandonedJobPublishesNothing) {
  const std::string out = path("out.png");
  abandoned_ = true;
  EXPECT_EQ(failureOf([&] { AtomicFile::publishOutput(textBytes("x"), out, lock_, abandonedFlag_, 0); }),
            "the job was abandoned before its output was published");
  EXPECT_EQ(failureOf([&] { AtomicFile::publishUpscaled(textBytes("x"), out, lock_, abandonedFlag_); }),
            "the job was abandoned before its output was published");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));

  // Previews never look at the flag.
  AtomicFile::writePreview(textBytes("preview"), out + ".preview", &lock_);
  EXPECT_EQ(readAll(out + ".preview"), textBytes("preview"));
  EXPECT_FALSE(fs::exists(out + ".preview.partial"));
}

TEST_F(PublishTest, NeverReplacesAFolder) {
  const std::string out = path("out.png");
  fs::create_directories(fs::path(out) / "inside");
  EXPECT_EQ(failureOf([&] { AtomicFile::publishOutput(textBytes("x"), out, lock_, abandonedFlag_, 0); }),
            "cannot publish " + out + ": " + std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(fs::path(out) / "inside"));
  EXPECT_FALSE(fs::exists(out + ".partial"));

  // An empty folder is kept as well.
  fs::create_directory(path("empty.png"));
  EXPECT_EQ(failureOf([&] { AtomicFile::writePreview(textBytes("x"), path("empty.png")); }),
            "cannot publish " + path("empty.png") + ": " + std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(path("empty.png")));
}

// Only a regular file (or nothing) at the final name is replaced; a device node, a pipe, a socket or
// a symbolic link there is an output error and is left as it was, with no partial file behind.
TEST_F(PublishTest, ReplacesOnlyARegularFile) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
  };
  const Case others[] = {
      {"character device", [](const std::string& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0; }},
      {"pipe", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
      {"socket", [](const std::string& at) { return ::mknod(at.c_str(), S_IFSOCK | 0644, 0) == 0; }},
      {"link to a file", [this](const std::string& at) {
         writeAll(path("target.png"), textBytes("target"));
         return ::symlink(path("target.png").c_str(), at.c_str()) == 0;
       }},
      {"dangling link", [](const std::string& at) { return ::symlink("/nonexistent/out.png", at.c_str()) == 0; }},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    const std::string out = path(std::string("out-") + c.name);
    if (!c.make(out)) {
      std::cout << "skipped the " << c.name << " (" << std::strerror(errno) << ")\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(out.c_str(), &before), 0);
    EXPECT_EQ(failureOf([&] { AtomicFile::publishOutput(textBytes("image"), out, lock_, abandonedFlag_, 0); }),
              "cannot publish " + out + ": not a regular file");
    EXPECT_EQ(failureOf([&] { AtomicFile::writePreview(textBytes("image"), out); }),
              "cannot publish " + out + ": not a regular file");
    struct stat after {};
    ASSERT_EQ(::lstat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".partial")));
  }
  if (fs::exists(path("target.png"))) {
    EXPECT_EQ(readAll(path("target.png")), textBytes("target"));
  }

  // Nothing, or a regular file (also one with a second hard link, which keeps the old bytes).
  AtomicFile::publishOutput(textBytes("fresh"), path("new.png"), lock_, abandonedFlag_, 0);
  EXPECT_EQ(readAll(path("new.png")), textBytes("fresh"));
  fs::create_hard_link(path("new.png"), path("second-name.png"));
  AtomicFile::publishUpscaled(textBytes("replaced"), path("new.png"), lock_, abandonedFlag_);
  EXPECT_EQ(readAll(path("new.png")), textBytes("replaced"));
  EXPECT_EQ(readAll(path("second-name.png")), textBytes("fresh"));
  EXPECT_FALSE(fs::exists(path("new.png.partial")));
}

TEST_F(PublishTest, RenameWaitsForTheLockAndSeesAbandonedSetMeanwhile) {
  // The grace timer's order: it takes the state lock, sets abandoned and removes the scratch files.
  // A publish whose bytes are complete meanwhile must wait at the lock and then publish nothing.
  const std::string out = path("out.png");
  const Bytes bytes(100000, 7);
  std::unique_lock<std::mutex> held(lock_);
  std::string failure;
  std::thread publisher([&] { failure = failureOf([&] { AtomicFile::publishOutput(bytes, out, lock_, abandonedFlag_, 0); }); });
  // The partial file is complete and synced before the lock is taken; wait for it (bounded).
  for (int i = 0; i < 2000 && !(fs::exists(out + ".partial") && fs::file_size(out + ".partial") == bytes.size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fs::file_size(out + ".partial"), bytes.size());
  EXPECT_FALSE(fs::exists(out));
  abandoned_ = true;
  held.unlock();
  publisher.join();
  EXPECT_EQ(failure, "the job was abandoned before its output was published");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

TEST_F(PublishTest, PauseHappensOutsideTheLock) {
  // During the pause the partial file is complete, the output is not there yet, and the state lock
  // is free for the input thread and the grace timer.
  const std::string out = path("out.png");
  std::thread publisher([&] { AtomicFile::publishOutput(textBytes("paused"), out, lock_, abandonedFlag_, 2.0); });
  for (int i = 0; i < 2000 && !(fs::exists(out + ".partial") && fs::file_size(out + ".partial") == 6); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (lock_.try_lock()) {
    EXPECT_FALSE(fs::exists(out));
    lock_.unlock();
  } else {
    ADD_FAILURE() << "the state lock is held during the pause";
  }
  publisher.join();
  EXPECT_EQ(readAll(out), textBytes("paused"));
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

// ---- text chunks

// Minimal PNG from libpng itself: 2 x 1 RGB.
bool encodeTiny(png_structp png, png_infop info, Bytes* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(
      png, out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, 2, 1, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_byte row[6] = {255, 0, 0, 0, 0, 255};
  png_write_row(png, row);
  png_write_end(png, info);
  return true;
}

Bytes tinyPNG() {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  EXPECT_TRUE(encodeTiny(png, info, &out));
  png_destroy_write_struct(&png, &info);
  return out;
}

struct ReadBack {
  std::vector<std::tuple<std::string, std::string, int>> texts;  // keyword, text, compression
  Bytes row;
};

bool readWithLibpng(png_structp png, png_infop info, png_infop endInfo, const Bytes& bytes, ReadBack* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  struct Source {
    const Bytes* bytes;
    std::size_t at;
  } source{&bytes, 0};
  png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t length) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    if (s->at + length > s->bytes->size()) png_error(p, "read past end");
    std::memcpy(data, s->bytes->data() + s->at, length);
    s->at += length;
  });
  png_read_info(png, info);
  out->row.resize(png_get_rowbytes(png, info));
  png_read_row(png, out->row.data(), nullptr);
  png_read_end(png, endInfo);
  png_textp text = nullptr;
  const int count = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < count; ++i) {
    out->texts.emplace_back(text[i].key, std::string(text[i].text, text[i].itxt_length), text[i].compression);
  }
  return true;
}

ReadBack readBack(const Bytes& bytes) {
  ReadBack out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_infop endInfo = png_create_info_struct(png);
  const bool ok = readWithLibpng(png, info, endInfo, bytes, &out);
  png_destroy_read_struct(&png, &info, &endInfo);
  EXPECT_TRUE(ok) << "libpng refused the bytes (a bad CRC would do that)";
  return out;
}

std::uint32_t be32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

TEST(PNGText, InsertsITXtChunksInKeywordOrderRightAfterIHDR) {
  const Bytes png = tinyPNG();
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">caf\xc3\xa9 \xe2\x9c\x93</x:xmpmeta>";
  const std::string parameters = "a cat, Steps: 8, Seed: 42";
  const Bytes out = PNGText::insertingTextChunks({{"parameters", parameters}, {"XML:com.adobe.xmp", xmp}}, png);

  ASSERT_EQ(out.size(), png.size() + 2 * 12 + (17 + 5 + xmp.size()) + (10 + 5 + parameters.size()));
  EXPECT_TRUE(std::equal(png.begin(), png.begin() + 33, out.begin()));
  EXPECT_TRUE(std::equal(png.begin() + 33, png.end(), out.end() - static_cast<std::ptrdiff_t>(png.size() - 33)));
  // First chunk after IHDR: "XML:com.adobe.xmp" (upper case sorts first), laid out byte for byte.
  EXPECT_EQ(be32(out, 33), 17 + 5 + xmp.size());
  EXPECT_EQ(std::string(out.begin() + 37, out.begin() + 41), "iTXt");
  EXPECT_EQ(std::string(out.begin() + 41, out.begin() + 58), "XML:com.adobe.xmp");
  EXPECT_EQ(Bytes(out.begin() + 58, out.begin() + 63), Bytes(5, 0));
  const std::size_t second = 33 + 12 + 17 + 5 + xmp.size();
  EXPECT_EQ(be32(out, second), 10 + 5 + parameters.size());
  EXPECT_EQ(std::string(out.begin() + second + 8, out.begin() + second + 18), "parameters");

  // An independent reader accepts the CRCs, finds both texts uncompressed and the pixels intact.
  const ReadBack back = readBack(out);
  ASSERT_EQ(back.texts.size(), 2u);
  EXPECT_EQ(back.texts[0], std::make_tuple(std::string("XML:com.adobe.xmp"), xmp, PNG_ITXT_COMPRESSION_NONE));
  EXPECT_EQ(back.texts[1], std::make_tuple(std::string("parameters"), parameters, PNG_ITXT_COMPRESSION_NONE));
  EXPECT_EQ(back.row, (Bytes{255, 0, 0, 0, 0, 255}));
}

TEST(PNGText, ExistingChunksStayAfterTheInsertedOnes) {
  const Bytes once = PNGText::insertingTextChunks({{"parameters", "old"}}, tinyPNG());
  const Bytes twice = PNGText::insertingTextChunks({{"parameters", "new"}, {"Comment", ""}}, once);
  const ReadBack back = readBack(twice);
  ASSERT_EQ(back.texts.size(), 3u);
  EXPECT_EQ(std::get<0>(back.texts[0]), "Comment");
  EXPECT_EQ(std::get<1>(back.texts[0]), "");
  EXPECT_EQ(std::get<1>(back.texts[1]), "new");
  EXPECT_EQ(std::get<1>(back.texts[2]), "old");
}

TEST(PNGText, EmptyMapReturnsTheBytesUnexamined) {
  const Bytes notPNG = textBytes("definitely not an image");
  EXPECT_EQ(PNGText::insertingTextChunks({}, notPNG), notPNG);
}

TEST(PNGText, RefusesWhatIsNotAPNG) {
  const Bytes png = tinyPNG();
  const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                      0xff, 0xd9, 0,    0,    0, 0,  0,   0,   0,   0,   0, 0, 0};
  Bytes noIHDR = png;
  std::memcpy(noIHDR.data() + 12, "IDAT", 4);
  for (const Bytes& input : {Bytes(png.begin(), png.begin() + 32), jpeg, noIHDR}) {
    try {
      PNGText::insertingTextChunks({{"parameters", "x"}}, input);
      ADD_FAILURE() << "accepted";
    } catch (const PNGText::Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "not a PNG");
      EXPECT_EQ(failure, PNGText::Failure(PNGText::Failure::Kind::notPNG));
    }
  }
}

TEST(PNGText, CRC32) {
  EXPECT_EQ(pngCRC32(textBytes("IEND")), 0xAE426082u);
  EXPECT_EQ(pngCRC32({}), 0u);
  EXPECT_EQ(pngCRC32(textBytes("123456789")), 0xCBF43926u);
}

// ---- output path rule

TEST_F(PublishTest, OutputPathMustBeAbsoluteAndOutsideTheModelFolder) {
  const fs::path models = dir_ / "models" / "z-image";
  fs::create_directories(models);
  fs::create_directories(dir_ / "out");
  fs::create_directory_symlink(models, dir_ / "out" / "link-to-model");
  const std::string m = models.string();
  struct Case {
    std::string output;
    std::string model;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {(dir_ / "out" / "a.png").string(), m, true},
           {"out.png", m, false},
           {"", m, false},
           {m + "/a.png", m, false},
           {m + "/sub/../a.png", m, false},
           {m + "/../a.png", m, true},             // the folder beside it
           {m + "2/a.png", m, true},               // a sibling folder whose name merely starts alike
           {m, m, false},                          // the folder itself
           {m + "/a.png", m + "/", false},         // trailing slash on the folder
           {(dir_ / "out" / "link-to-model" / "a.png").string(), m, false},  // through a link
           {(dir_ / "out" / "a.png").string(), (dir_ / "out" / "link-to-model").string(), true},
           {(dir_ / "models" / "z-image" / "a.png").string(), (dir_ / "out" / "link-to-model").string(), false},
       }) {
    EXPECT_EQ(outputPathIsOutside(c.output, c.model), c.allowed) << c.output << " vs " << c.model;
  }
}

}  // namespace
}  // namespace lumagen
