/*
 * Opens a safetensors file, works out where its data section starts, and serves exact positioned
 * reads from one descriptor that the object owns. byteRange turns the header's relative ranges
 * into absolute offsets that read accepts, and releasePages drops cached pages once a caller has
 * consumed them.
 */
#include "LocalWorker/klein/convert/klein_source_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LocalWorker/klein/convert/klein_conversion_error.h"

namespace lumagen {

KleinSourceFile::KleinSourceFile(const std::filesystem::path& file) : path_(file) {
  header_ = SafetensorsHeader::contentsOf(file);
  const std::string name = file.filename().string();
  descriptor_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) throw KleinConversionError::io("cannot open " + name + ": " + std::strerror(errno));
  struct stat st {};
  // no
  if (::fstat(descriptor_, &st) != 0 || st.st_size < 9) {
    ::close(descriptor_);
    // The destructor does not run for a constructor that throws, so the failure paths from here on
    // close the descriptor themselves.
    throw KleinConversionError::io("cannot stat " + name);
  }
  byteCount_ = st.st_size;
  uint8_t prefix[8];
  try {
    read(0, prefix, 8);
  } catch (...) {
    ::close(descriptor_);
    throw;
  }
  uint64_t n = 0;
  // Little-endian, highest byte first: 2C 01 and six zeros give 300, so the data starts at 308.
  for (int b = 7; b >= 0; --b) n = (n << 8) | prefix[b];
  dataOffset_ = static_cast<int64_t>(n) + 8;
  ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

KleinSourceFile::~KleinSourceFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<KleinSourceFile::Range> KleinSourceFile::byteRange(const std::string& name) const {
  const auto it = header_.entries.find(name);
  if (it == header_.entries.end()) return std::nullopt;
  return Range{dataOffset_ + it->second.byteRange.lowerBound, dataOffset_ + it->second.byteRange.upperBound};
}

void KleinSourceFile::read(int64_t offset, void* destination, int64_t count) const {
  auto* out = static_cast<uint8_t*>(destination);
  int64_t done = 0;
  while (done < count) {
    // pread may return fewer bytes than asked, hence the loop. It leaves the descriptor's file
    // position alone, so concurrent calls do not disturb each other.
    const ssize_t n = ::pread(descriptor_, out + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw KleinConversionError::io("cannot read " + path_.filename().string() + ": " + std::strerror(errno));
    }
    if (n == 0)
      throw KleinConversionError::io("cannot read " + path_.filename().string() + ": the file ends at byte " +
                                     std::to_string(offset + done) + ", before byte " + std::to_string(offset + count) +
                                     " (it changed while it was converted)");
    done += n;
  }
}

void KleinSourceFile::releasePages(int64_t from, int64_t to) const {
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t start = from / page * page;
  // With 4096-byte pages, 10000 to 20000 becomes 8192 to 20000. The test also keeps out a length
  // of 0, which posix_fadvise takes as "to the end of the file".
  if (start < to) ::posix_fadvise(descriptor_, start, to - start, POSIX_FADV_DONTNEED);
}

}  // namespace lumagen
