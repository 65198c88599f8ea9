#include "LocalWorker/worker/output_publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

namespace lumagen {

namespace {

std::string systemText(int error) { return std::strerror(error); }

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// What replaceOnlyAFile() gives when something other than a file or folder is at the final name.
constexpr int kNotARegularFile = -1;

int renamedAt2(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

// Whatever is at the name without following a link: its type bits, 0 for nothing, or -errno.
int typeAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return static_cast<int>(info.st_mode & S_IFMT);
  return errno == ENOENT ? 0 : -errno;
}

// Moves temp onto path when path names nothing or a regular file; a folder there gives EISDIR and
// anything else (a device node, a pipe, a socket, a symbolic link) kNotARegularFile, and stays as it
// was. The replaced object is checked after an atomic exchange, so nothing put at the name meanwhile
// is replaced either; a file system without exchanges or no-replace renames is checked just before
// a plain rename. Returns 0 or the error.
int replaceOnlyAFile(const std::string& temp, const std::string& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int type = typeAt(path);
    if (type < 0) return -type;
    if (type == S_IFDIR) return EISDIR;
    if (type != 0 && type != S_IFREG) return kNotARegularFile;
    const int error = renamedAt2(temp, path, type == 0 ? RENAME_NOREPLACE : RENAME_EXCHANGE);
    if (error == EINVAL || error == ENOSYS) return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (type == 0) {
      if (error == EEXIST) continue;  // something appeared at the name: look again
      return error;
    }
    if (error == ENOENT) continue;  // the file went meanwhile
    if (error != 0) return error;
    // temp now names what was at path.
    const int replaced = typeAt(temp);
    if (replaced == S_IFREG) {
      ::unlink(temp.c_str());  // the replaced file; the output is in place either way
      return 0;
    }
    renamedAt2(temp, path, RENAME_EXCHANGE);  // put it back; the caller removes temp
    return replaced == S_IFDIR ? EISDIR : kNotARegularFile;
  }
  return EEXIST;
}

// The shared write: bytes to "<path>.partial", fsync, optional pause, then under the lock the
// abandoned check (previews pass no flag) and the rename onto path.
void atomicWrite(std::span<const std::uint8_t> bytes, const std::string& path, std::mutex* lock,
                 const AtomicFile::AbandonedFlag* abandoned, double pauseSeconds) {
  const std::string temp = path + ".partial";

  // A left-over temporary file goes first, so the new one can be created exclusively. unlink removes
  // a symbolic link itself, never what it points to; whatever appears at the name in between makes
  // the exclusive create fail rather than be written through.
  removeQuietly(temp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw AtomicFile::Failure("cannot create " + temp + ": " + systemText(errno));

  const auto failAfterOpen = [&](const char* what, int error) {
    ::close(fd);
    removeQuietly(temp);
    throw AtomicFile::Failure(std::string(what) + temp + ": " + systemText(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failAfterOpen("cannot write ", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) failAfterOpen("cannot sync ", errno);
  ::close(fd);

  if (pauseSeconds > 0 && std::isfinite(pauseSeconds)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
  }

  std::unique_lock<std::mutex> held;
  if (lock) held = std::unique_lock<std::mutex>(*lock);
  if (abandoned && *abandoned && (*abandoned)()) {
    removeQuietly(temp);
    throw AtomicFile::Failure("the job was abandoned before its output was published");
  }
  if (const int error = replaceOnlyAFile(temp, path); error != 0) {
    removeQuietly(temp);
    throw AtomicFile::Failure("cannot publish " + path + ": " +
                              (error == kNotARegularFile ? std::string("not a regular file") : systemText(error)));
  }
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// PNG chunk lengths are limited to 2^31 - 1.
constexpr std::uint64_t kMaxChunkData = 0x7fffffff;

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  uLong c = crc;
  while (length > 0) {
    const auto part = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
    c = ::crc32(c, data, part);
    data += part;
    length -= part;
  }
  return static_cast<std::uint32_t>(c);
}

// Path components without empty parts, so "/a/b/" and "/a/b" compare alike.
std::vector<std::string> componentsOf(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
  const auto inner = componentsOf(candidate);
  const auto outer = componentsOf(folder);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The folder part with its symbolic links resolved as far as it exists; the last component is kept
// as written, since the rename replaces a link there rather than writing through it.
std::filesystem::path resolvedParent(const std::filesystem::path& path) {
  std::error_code error;
  const auto parent = std::filesystem::weakly_canonical(path.parent_path(), error);
  if (error) return path;
  return parent / path.filename();
}

}  // namespace

void AtomicFile::publishOutput(std::span<const std::uint8_t> bytes, const std::string& path, std::mutex& lock,
                               const AbandonedFlag& abandoned, double pauseSeconds) {
  atomicWrite(bytes, path, &lock, &abandoned, pauseSeconds);
}

void AtomicFile::publishUpscaled(std::span<const std::uint8_t> bytes, const std::string& path, std::mutex& lock,
                                 const AbandonedFlag& abandoned) {
  atomicWrite(bytes, path, &lock, &abandoned, 0);
}

void AtomicFile::writePreview(std::span<const std::uint8_t> bytes, const std::string& path, std::mutex* lock) {
  atomicWrite(bytes, path, lock, nullptr, 0);
}

PNGText::Failure::Failure(Kind kind)
    : std::runtime_error(kind == Kind::notPNG ? "not a PNG" : "text chunk too long for PNG"), kind_(kind) {}

std::vector<std::uint8_t> PNGText::insertingTextChunks(const std::map<std::string, std::string>& chunks,
                                                       std::span<const std::uint8_t> png) {
  if (chunks.empty()) return {png.begin(), png.end()};
  if (png.size() < 33 || !std::equal(kPNGSignature.begin(), kPNGSignature.end(), png.begin()) ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    throw Failure(Failure::Kind::notPNG);
  }

  std::size_t total = png.size();
  for (const auto& [keyword, text] : chunks) {
    const std::uint64_t length = std::uint64_t{keyword.size()} + 5 + text.size();
    if (length > kMaxChunkData) throw Failure(Failure::Kind::textTooLong);
    total += 12 + static_cast<std::size_t>(length);
  }

  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), png.begin(), png.begin() + 33);
  static constexpr std::uint8_t kSeparators[5] = {0, 0, 0, 0, 0};
  // std::map iterates in byte order of the keywords.
  for (const auto& [keyword, text] : chunks) {
    appendBigEndian(out, static_cast<std::uint32_t>(keyword.size() + 5 + text.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), {'i', 'T', 'X', 't'});
    out.insert(out.end(), keyword.begin(), keyword.end());
    // keyword terminator, compression flag, compression method, empty language tag and translated
    // keyword with their terminators
    out.insert(out.end(), std::begin(kSeparators), std::end(kSeparators));
    out.insert(out.end(), text.begin(), text.end());
    appendBigEndian(out, pngCRC32({out.data() + typeAt, out.size() - typeAt}));
  }
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

std::uint32_t pngCRC32(std::span<const std::uint8_t> bytes) {
  return crcUpdate(static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), bytes.data(), bytes.size());
}

bool outputPathIsOutside(std::string_view outputPath, std::string_view modelDirectory) {
  if (outputPath.empty() || outputPath.front() != '/') return false;
  if (modelDirectory.empty()) return true;

  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(std::string(modelDirectory), error).lexically_normal();
  if (error) return false;
  std::filesystem::path resolvedFolder = std::filesystem::weakly_canonical(folder, error);
  if (error) resolvedFolder = folder;

  for (const char* suffix : {"", ".partial", ".preview", ".preview.partial"}) {
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(outputPath) + suffix).lexically_normal();
    if (isInside(candidate, folder) || isInside(candidate, resolvedFolder)) return false;
    const auto resolved = resolvedParent(candidate);
    if (isInside(resolved, folder) || isInside(resolved, resolvedFolder)) return false;
  }
  return true;
}

}  // namespace lumagen
