#include "LocalWorker/klein/klein_starting_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/image_output.h"

namespace lumagen {

namespace {

constexpr const char* exactSize = "prepared input must be exact-size, noninterlaced 8-bit RGB PNG";
constexpr const char* invalidStill = "invalid still PNG";
constexpr const char* changed = "input changed during read";
constexpr const char* exifMessage = "unprepared or malformed PNG EXIF orientation";

[[noreturn]] void fail(const std::string& message) { throw KleinTransformerError::invalidInput(message); }

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

[[noreturn]] void systemFailure(const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
}

// The whole file, or its first `limit` bytes.
std::vector<uint8_t> readBytes(const std::filesystem::path& file, size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) systemFailure(file);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) systemFailure(file);
  if (!S_ISREG(info.st_mode)) fail("prepared input must be a local PNG file");
  if (info.st_size > KleinPreparedStartingImage::maxFileBytes) {
    fail("prepared input is " + std::to_string(info.st_size) + " bytes, above the limit of " +
         std::to_string(KleinPreparedStartingImage::maxFileBytes) + " bytes");
  }
  std::vector<uint8_t> bytes(std::min(static_cast<size_t>(info.st_size), limit));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) systemFailure(file);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

void KleinPreparedStartingImage::checkEXIFOrientation(std::span<const uint8_t> p) {
  const size_t n = p.size();
  if (n < 8) fail(exifMessage);
  const bool little = p[0] == 'I' && p[1] == 'I';
  if (!little && !(p[0] == 'M' && p[1] == 'M')) fail(exifMessage);
  const auto u16 = [&](size_t at) -> uint32_t {
    if (at > n || n - at < 2) fail(exifMessage);
    return little ? uint32_t(p[at]) | (uint32_t(p[at + 1]) << 8) : (uint32_t(p[at]) << 8) | p[at + 1];
  };
  const auto u32 = [&](size_t at) -> uint32_t {
    if (at > n || n - at < 4) fail(exifMessage);
    return little ? uint32_t(p[at]) | (uint32_t(p[at + 1]) << 8) | (uint32_t(p[at + 2]) << 16) | (uint32_t(p[at + 3]) << 24)
                  : be32(p.data() + at);
  };
  if (u16(2) != 42) fail(exifMessage);
  const size_t directory = u32(4);
  if (directory <= 7) fail(exifMessage);
  const uint32_t count = u16(directory);
  if (n < directory + 2 || count > (n - directory - 2) / 12) fail(exifMessage);
  bool seen = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = directory + 2 + size_t{i} * 12;
    if (u16(entry) != 274) continue;
    if (seen || u16(entry + 2) != 3 || u32(entry + 4) != 1 || u16(entry + 8) != 1) fail(exifMessage);
    seen = true;
  }
}

KleinPreparedStartingImage KleinPreparedStartingImage::read(const std::filesystem::path& file, int64_t width,
                                                            int64_t height) {
  if (file.empty()) fail("prepared input must be a local PNG file");
  KleinLatent::validateSize(height, width);

  // Before the whole file is read: its size (in readBytes), and the size its header claims, which must
  // be the request's (at most 8192 x 8192). A header of another size gets the same answer the checks
  // below would give it.
  {
    const auto head = readBytes(file, 33);
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (head.size() == 33 && std::memcmp(head.data(), signature, 8) == 0 && std::memcmp(head.data() + 12, "IHDR", 4) == 0 &&
        (be32(head.data() + 16) != static_cast<uint64_t>(width) || be32(head.data() + 20) != static_cast<uint64_t>(height))) {
      fail(exactSize);
    }
  }

  const auto bytes = readBytes(file, static_cast<size_t>(maxFileBytes));
  const auto summary = ImageOutput::PNGInfo::contentsOf(file);
  if (KleinHashing::sha256Hex(std::span<const uint8_t>(bytes)) != summary.sha256) fail(changed);

  if (bytes.size() < 33 || be32(bytes.data() + 8) != 13 || summary.width != width || summary.height != height ||
      summary.bitDepth != 8 || summary.colorType != 2 || bytes[26] != 0 || bytes[27] != 0 || bytes[28] != 0) {
    fail(exactSize);
  }

  size_t at = 8;
  for (;;) {
    if (bytes.size() - at < 12) fail(invalidStill);
    const uint32_t length = be32(bytes.data() + at);
    const std::string type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (bytes.size() - at - 12 < length) fail("truncated PNG chunk");
    if (type == "acTL" || type == "fcTL" || type == "fdAT") fail("one still PNG required");
    if (type == "eXIf") checkEXIFOrientation({bytes.data() + at + 8, length});
    const size_t next = at + size_t{length} + 12;
    if (type == "IEND") {
      if (length != 0) fail("invalid PNG IEND");
      if (next != bytes.size()) fail(invalidStill);
      break;
    }
    at = next;
  }

  // The chunk walk has shown one still image; its only orientation source, the eXIf chunks, has been
  // checked. The decoder's errors pass through.
  auto image = ImageOutput::readRGBPNG(file);
  if (image.width() != width || image.height() != height ||
      image.bytes().size() != static_cast<size_t>(width * height * 3)) {
    fail(changed);
  }
  if (KleinHashing::sha256HexOfFile(file) != summary.sha256) fail(changed);

  KleinPreparedStartingImage out;
  out.width = width;
  out.height = height;
  out.rgb = image.bytes();
  out.fileSHA256 = summary.sha256;
  return out;
}

at::Tensor KleinPreparedStartingImage::tensor() const {
  c10::InferenceMode guard;
  auto bytes = at::from_blob(const_cast<uint8_t*>(rgb.data()), {1, height, width, 3}, at::kByte);
  return (bytes.to(at::kFloat) / 255.0f * 2.0f - 1.0f).permute({0, 3, 1, 2}).contiguous();
}

}  // namespace lumagen
