/*
 * Reads the header of a safetensors file and accepts it only if the tensors fill the data section
 * exactly, without gap or overlap. contentsOf does the file work: it measures the file, reads the
 * length prefix and the header text, and hands parse that text with the number of bytes left, so
 * tensor data is not read. parse needs no file; it checks each entry alone, then all of them
 * together in offset order. Refused content gives a SafetensorsError, a failed system call a
 * std::system_error, and invalid JSON the JSON library's own exception.
 */
#include "LocalWorker/model-core/safetensors_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

namespace lumagen {

namespace {

using Kind = SafetensorsError::Kind;

std::string joined(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Closes the descriptor on every path; an error from close is of no interest here.
struct FileDescriptor {
  // Negative means nothing is open, so a failed open closes nothing.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Call it straight after the failing system call, because it takes the reason from errno.
[[noreturn]] void throwSystemError(const std::filesystem::path& file, const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

// Reads up to `count` bytes, stopping early only at the end of the file.
std::size_t readFully(int fd, void* buffer, std::size_t count, const std::filesystem::path& file) {
  std::size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd, out + done, count - done);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the same read is tried again.
      if (errno == EINTR) continue;
      throwSystemError(file, "cannot read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A JSON integer that fits a signed 64-bit value; fractions, exponents written as floats and
// integers beyond the signed range give nothing.
std::optional<std::int64_t> signedInteger(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for them
  // too. This test therefore comes first: otherwise 9223372036854775808 (2^63) would skip the
  // range check and turn negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool isIntegerArray(const nlohmann::json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const nlohmann::json& element) {
           return element.is_number_integer();  // true for both signed and unsigned integers
         });
}

}  // namespace

SafetensorsError::SafetensorsError(Kind kind, const std::string& message)
    : std::runtime_error(std::string(prefix(kind)) + message), kind_(kind), message_(message) {}

// The constructor calls this while the object is still being built, so it depends on its argument
// alone.
std::string_view SafetensorsError::prefix(Kind kind) {
  switch (kind) {
    case Kind::truncated:
      return "safetensors truncated: ";
    case Kind::malformedHeader:
      return "safetensors header malformed: ";
    case Kind::inconsistent:
      return "safetensors inconsistent: ";
  }
  return "";
}

// Bytes per element. This table is also the list of accepted dtypes: parse refuses an entry whose
// dtype is not a key here.
const std::map<std::string, std::int64_t>& SafetensorsHeader::dtypeByteSizes() {
  static const std::map<std::string, std::int64_t> sizes = {
      {"BF16", 2}, {"F16", 2}, {"F32", 4}, {"U32", 4}, {"I32", 4}, {"I64", 8}, {"U8", 1},
  };
  return sizes;
}

SafetensorsHeader SafetensorsHeader::contentsOf(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  FileDescriptor descriptor;
  descriptor.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor.fd < 0) throwSystemError(file, "cannot open");

  // The offset of the end is the file size; the second seek goes back so that the prefix is read
  // from byte 0.
  const off_t end = ::lseek(descriptor.fd, 0, SEEK_END);
  if (end < 0 || ::lseek(descriptor.fd, 0, SEEK_SET) < 0) throwSystemError(file, "cannot seek");
  const auto size = static_cast<std::uint64_t>(end);

  unsigned char prefix[8];
  if (readFully(descriptor.fd, prefix, sizeof prefix, file) < sizeof prefix) {
    throw SafetensorsError(Kind::truncated, name + ": no length prefix");
  }
  std::uint64_t length = 0;
  // The prefix is little-endian, so the loop starts at the last, most significant byte. Bytes 16,
  // 1 and six zeros give 1 * 256 + 16 = 272, whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];

  // The bound comes first, so the sum below cannot overflow.
  if (length < 1 || length > maxHeaderLength || length + 8 > size) {
    throw SafetensorsError(Kind::truncated, name + ": header length " + std::to_string(length) +
                                                " exceeds file size " + std::to_string(size));
  }
  std::string header(static_cast<std::size_t>(length), '\0');
  if (readFully(descriptor.fd, header.data(), header.size(), file) < header.size()) {
    throw SafetensorsError(Kind::truncated, name + ": short header read");
  }
  // The check above keeps this from going below zero. A 1000-byte file with a 200-byte header
  // leaves 792 data bytes, and the offsets in the header count from the first of them.
  return parse(header, static_cast<std::int64_t>(size - 8 - length), name);
}

SafetensorsHeader SafetensorsHeader::parse(std::string_view headerText, std::int64_t dataSize,
                                           std::string_view fileName) {
  const std::string file(fileName);
  // A key that occurs twice in the text is one item here, with its last value, so each tensor name
  // is met once below.
  const nlohmann::json json = nlohmann::json::parse(headerText.begin(), headerText.end());
  if (!json.is_object()) throw SafetensorsError(Kind::malformedHeader, file + ": not a JSON object");

  SafetensorsHeader header;
  for (const auto& item : json.items()) {
    const std::string& name = item.key();
    const nlohmann::json& value = item.value();
    // The one key that does not name a tensor. It takes no part in the coverage check, and without
    // it the metadata stays empty.
    if (name == "__metadata__") {
      const bool textMap =
          value.is_object() && std::all_of(value.begin(), value.end(),
                                           [](const nlohmann::json& v) { return v.is_string(); });
      if (!textMap) {
        throw SafetensorsError(Kind::malformedHeader,
                               file + ": __metadata__ must map strings to strings");
      }
      for (const auto& [key, text] : value.items()) header.metadata[key] = text.get<std::string>();
      continue;
    }

    // Only builds the error; each caller throws it, once the loop has a name to report.
    const auto badEntry = [&] { return SafetensorsError(Kind::malformedHeader, file + ": bad entry " + name); };
    if (!value.is_object()) throw badEntry();
    const auto dtypeIt = value.find("dtype");
    const auto shapeIt = value.find("shape");
    const auto offsetsIt = value.find("data_offsets");
    if (dtypeIt == value.end() || !dtypeIt->is_string() || shapeIt == value.end() ||
        !isIntegerArray(*shapeIt) || offsetsIt == value.end() || !isIntegerArray(*offsetsIt) ||
        offsetsIt->size() != 2) {
      throw badEntry();
    }

    SafetensorsEntry entry;
    entry.dtype = dtypeIt->get<std::string>();
    const auto sizeIt = dtypeByteSizes().find(entry.dtype);
    if (sizeIt == dtypeByteSizes().end()) {
      throw SafetensorsError(Kind::malformedHeader,
                             file + ": " + name + " has unsupported dtype " + entry.dtype);
    }

    // Offsets beyond the signed 64-bit range cannot describe a byte position of any file.
    const auto begin = signedInteger((*offsetsIt)[0]);
    const auto end = signedInteger((*offsetsIt)[1]);
    if (!begin || !end) throw badEntry();
    // With 0 <= begin <= end <= dataSize settled here, the subtraction end - begin further down
    // can neither overflow nor be negative.
    if (*begin < 0 || *begin > *end || *end > dataSize) {
      throw SafetensorsError(Kind::inconsistent, file + ": " + name + " byte range " +
                                                     joined({*begin, *end}) + " outside data section of " +
                                                     std::to_string(dataSize) + " bytes");
    }

    // Dimensions: each within signed 64 bits and not negative, and the element and byte counts
    // within signed 64 bits too.
    std::string shapeText = "[";
    // Both flags are only recorded in the loop, so that the message can show the whole shape. A
    // negative dimension is reported first: [-1, 9223372036854775808] counts as negative, not as
    // too large.
    bool representable = true;
    bool negative = false;
    for (std::size_t i = 0; i < shapeIt->size(); ++i) {
      const auto& dimension = (*shapeIt)[i];
      shapeText += (i ? ", " : "") + dimension.dump();
      const auto d = signedInteger(dimension);
      if (!d) {
        // The dimension is left out of entry.shape, which is then incomplete; the entry is refused
        // below before it can be stored.
        representable = false;
        continue;
      }
      negative = negative || *d < 0;
      entry.shape.push_back(*d);
    }
    shapeText += "]";
    if (negative) {
      throw SafetensorsError(Kind::inconsistent,
                             file + ": " + name + " shape " + shapeText + " has a negative dimension");
    }
    // Starting from the element size makes the product a byte count at once: F32 with shape [2, 3]
    // gives 4 * 2 * 3 = 24. An empty shape is a single element, so F32 needs 4 bytes, and a zero
    // dimension brings the count to 0.
    std::int64_t needed = sizeIt->second;
    if (representable) {
      for (const std::int64_t d : entry.shape) {
        // Returns true when the product does not fit in 64 signed bits, so a wrapped value is
        // never compared with the range.
        if (__builtin_mul_overflow(needed, d, &needed)) {
          representable = false;
          break;
        }
      }
    }
    if (!representable) {
      throw SafetensorsError(Kind::inconsistent, file + ": " + name + " shape " + shapeText + " " +
                                                     entry.dtype + " has more bytes than a file can hold");
    }
    // The range must match exactly; a longer one is refused like a shorter one.
    if (*end - *begin != needed) {
      throw SafetensorsError(Kind::inconsistent,
                             file + ": " + name + " shape " + joined(entry.shape) + " " + entry.dtype +
                                 " needs " + std::to_string(needed) + " bytes, range holds " +
                                 std::to_string(*end - *begin));
    }
    entry.byteRange = {*begin, *end};
    header.entries.emplace(name, std::move(entry));
  }

  // Coverage: in offset order (ties by end, so a zero-length tensor comes before a non-empty one
  // starting at the same byte) every tensor must start where the previous one ended.
  std::vector<const std::pair<const std::string, SafetensorsEntry>*> ordered;
  ordered.reserve(header.entries.size());
  // The pointers refer to elements inside header.entries, which must not change until the coverage
  // check is done.
  for (const auto& item : header.entries) ordered.push_back(&item);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    const auto& ra = a->second.byteRange;
    const auto& rb = b->second.byteRange;
    return ra.lowerBound != rb.lowerBound ? ra.lowerBound < rb.lowerBound : ra.upperBound < rb.upperBound;
  });
  // The end of the data covered so far. Ranges [0, 0], [0, 8] and [8, 12] move it to 0, 8 and 12.
  // A following tensor starting at 16 would leave a gap, one starting at 10 would overlap, and
  // both fail the same comparison.
  std::int64_t expected = 0;
  for (const auto* item : ordered) {
    if (item->second.byteRange.lowerBound != expected) {
      throw SafetensorsError(Kind::inconsistent, file + ": " + item->first +
                                                     " leaves a gap or overlap at byte " +
                                                     std::to_string(expected));
    }
    expected = item->second.byteRange.upperBound;
  }
  // Catches bytes left over after the last tensor, which the loop cannot see. A header without
  // tensors passes only when the data section is empty.
  if (expected != dataSize) {
    throw SafetensorsError(Kind::inconsistent, file + ": tensors cover " + std::to_string(expected) +
                                                   " of " + std::to_string(dataSize) + " data bytes");
  }
  return header;
}

}  // namespace lumagen
