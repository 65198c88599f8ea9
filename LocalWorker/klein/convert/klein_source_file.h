#pragma once
// One weight file of a release, read with positioned reads (never mapped: a file that shrinks while
// it is read gives an I/O error instead of a bus error), with its parsed safetensors header. Pages
// already consumed are handed back to the system's cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {

class KleinSourceFile {
public:
  struct Range {
    int64_t begin = 0;
    int64_t end = 0;
    bool operator==(const Range&) const = default;
  };

  // Parses the header (its errors pass through), then opens the file read-only; io errors "cannot
  // open <name>: ..." and "cannot stat <name>".
  explicit KleinSourceFile(const std::filesystem::path& file);
  ~KleinSourceFile();
  KleinSourceFile(const KleinSourceFile&) = delete;
  KleinSourceFile& operator=(const KleinSourceFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int64_t byteCount() const { return byteCount_; }
  int64_t dataOffset() const { return dataOffset_; }
  const SafetensorsHeader& header() const { return header_; }

  // Absolute range of a tensor's data; none for a name the header does not hold.
  std::optional<Range> byteRange(const std::string& name) const;
  // Reads exactly `count` bytes at `offset`; a read error or an early end of file is an io error
  // "cannot read <name>: ...". Safe from several threads.
  void read(int64_t offset, void* destination, int64_t count) const;
  // The cached pages of [from rounded down to a page, to) are no longer needed.
  void releasePages(int64_t from, int64_t to) const;

private:
  std::filesystem::path path_;
  SafetensorsHeader header_;
  int64_t byteCount_ = 0;
  int64_t dataOffset_ = 0;
  int descriptor_ = -1;
};

}  // namespace lumagen
