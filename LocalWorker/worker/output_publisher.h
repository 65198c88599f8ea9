#pragma once

// Publishing job outputs: text chunks go into the PNG bytes as iTXt chunks right after IHDR, and
// files reach their final name only through "<path>.partial", an fsync and a rename.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumagen {

struct AtomicFile {
  AtomicFile() = delete;

  // Called under the worker's state lock right before the rename: true once the job was given up.
  using AbandonedFlag = std::function<bool()>;

  // The error of every operation here; what() is the description.
  class Failure : public std::runtime_error {
   public:
    static constexpr const char* kindName = "Failure";
    explicit Failure(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
  };

  // Writes bytes to "<path>.partial" (created exclusively, never through a symbolic link; a left-over
  // partial file is removed first), fsyncs it, sleeps `pauseSeconds` when above 0, then under `lock`
  // asks `abandoned` (the worker's flag, written only under that lock) and renames onto path. Only
  // a regular file at path is replaced: a folder, a device node, a pipe, a socket or a symbolic link
  // there is an error and stays as it was. Every failure after the partial file was created
  // removes it.
  static void publishOutput(std::span<const std::uint8_t> bytes, const std::string& path,
                            std::mutex& lock, const AbandonedFlag& abandoned, double pauseSeconds);

  // The same without the pause, for upscale outputs.
  static void publishUpscaled(std::span<const std::uint8_t> bytes, const std::string& path,
                              std::mutex& lock, const AbandonedFlag& abandoned);

  // The same write for preview images: no abandoned check; `lock` (may be null) is held around the
  // rename only.
  static void writePreview(std::span<const std::uint8_t> bytes, const std::string& path,
                           std::mutex* lock = nullptr);
};

struct PNGText {
  PNGText() = delete;

  class Failure : public std::runtime_error {
   public:
    enum class Kind {
      notPNG,       // "not a PNG"
      textTooLong,  // "text chunk too long for PNG": chunk data above 2^31 - 1 bytes
    };
    static constexpr const char* kindName = "Failure";

    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }
    std::string description() const { return what(); }
    friend bool operator==(const Failure& a, const Failure& b) { return a.kind_ == b.kind_; }

   private:
    Kind kind_;
  };

  // Returns png with one uncompressed iTXt chunk per entry (keyword order) inserted right after the
  // IHDR chunk; an empty map returns the bytes unchanged without looking at them.
  static std::vector<std::uint8_t> insertingTextChunks(const std::map<std::string, std::string>& chunks,
                                                       std::span<const std::uint8_t> png);
};

// CRC-32 as used by PNG chunks (the zlib polynomial).
std::uint32_t pngCRC32(std::span<const std::uint8_t> bytes);

// True when outputPath begins with "/" and neither it nor any of its companion files
// ("<path>.partial", ".preview", ".preview.partial") lies inside modelDirectory or is the folder
// itself, comparing both the paths as written (with "." and ".." removed) and with the symbolic links
// of their existing folders resolved. A missing model folder is compared as written.
bool outputPathIsOutside(std::string_view outputPath, std::string_view modelDirectory);

}  // namespace lumagen
