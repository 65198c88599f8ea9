#include "LocalWorker/model-core/tensor/safetensors_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>

#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {

namespace {

class Mapping {
public:
  Mapping(void* address, size_t size) : address_(address), size_(size) {}
  ~Mapping() {
    if (address_ != nullptr && address_ != MAP_FAILED) munmap(address_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }
  size_t size() const { return size_; }

private:
  void* address_;
  size_t size_;
};

class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

[[noreturn]] void systemError(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

std::vector<int64_t> toSizes(const std::vector<int64_t>& shape) { return shape; }

void writeAll(int fd, const void* data, size_t size, const std::filesystem::path& file) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      systemError("cannot write", file);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes the length prefix and the header (padded to a multiple of 8 bytes), then the data through
// writeData, into a temporary file beside `file`, and renames it into place.
void publish(const std::filesystem::path& file, const nlohmann::ordered_json& header,
             const std::function<void(int fd, const std::filesystem::path& temporary)>& writeData) {
  std::string text = header.dump();
  while (text.size() % 8 != 0) text.push_back(' ');
  std::random_device rd;
  const auto temporary = file.parent_path() / ("." + file.filename().string() + ".partial-" + std::to_string(rd()));
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) systemError("cannot create", temporary);
  try {
    uint8_t prefix[8];
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(n >> (8 * i));
    writeAll(fd.get(), prefix, sizeof prefix, temporary);
    writeAll(fd.get(), text.data(), text.size(), temporary);
    writeData(fd.get(), temporary);
    if (fsync(fd.get()) != 0) systemError("cannot sync", temporary);
    if (::close(fd.release()) != 0) systemError("cannot close", temporary);
    if (::rename(temporary.c_str(), file.c_str()) != 0) systemError("cannot rename into", file);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace

at::ScalarType SafetensorsFile::scalarType(const std::string& dtype) {
  static const std::map<std::string, at::ScalarType> types = {
      {"BF16", at::kBFloat16}, {"F16", at::kHalf}, {"F32", at::kFloat}, {"U32", at::kInt},
      {"I32", at::kInt},       {"I64", at::kLong}, {"U8", at::kByte}};
  const auto it = types.find(dtype);
  if (it == types.end()) throw std::invalid_argument("safetensors: unsupported dtype " + dtype);
  return it->second;
}

std::string SafetensorsFile::dtypeName(at::ScalarType type) {
  switch (type) {
    case at::kBFloat16: return "BF16";
    case at::kHalf: return "F16";
    case at::kFloat: return "F32";
    case at::kInt: return "I32";
    case at::kLong: return "I64";
    case at::kByte: return "U8";
    default: throw std::invalid_argument(std::string("safetensors: no dtype for ") + c10::toString(type));
  }
}

SafetensorsFile::Contents SafetensorsFile::load(const std::filesystem::path& file) {
  c10::InferenceMode guard;
  if (file.extension() != ".safetensors") {
    throw std::invalid_argument("cannot load " + file.filename().string() +
                                ": safetensors files must end in .safetensors");
  }
  // The header goes through the shared reader first, so every malformed file fails with its errors.
  const SafetensorsHeader header = SafetensorsHeader::contentsOf(file);

  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) systemError("cannot open", file);
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) systemError("cannot stat", file);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < 8) throw std::runtime_error(file.filename().string() + " changed while loading");
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED) systemError("cannot map", file);
  auto mapping = std::make_shared<Mapping>(address, size);

  uint64_t headerLength = 0;
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | mapping->bytes()[i];
  if (headerLength > size - 8) throw std::runtime_error(file.filename().string() + " changed while loading");
  const uint64_t dataStart = 8 + headerLength;
  const uint64_t dataSize = size - dataStart;

  Contents contents;
  contents.metadata = header.metadata;
  for (const auto& [name, entry] : header.entries) {
    if (entry.byteRange.lowerBound < 0 || static_cast<uint64_t>(entry.byteRange.upperBound) > dataSize) {
      throw std::runtime_error(file.filename().string() + " changed while loading");
    }
    const at::ScalarType type = scalarType(entry.dtype);
    const auto options = at::TensorOptions().dtype(type);
    uint8_t* data = mapping->bytes() + dataStart + entry.byteRange.lowerBound;
    const auto elementSize = static_cast<uintptr_t>(c10::elementSize(type));
    at::Tensor tensor;
    if (reinterpret_cast<uintptr_t>(data) % elementSize == 0) {
      tensor = at::from_blob(
          data, toSizes(entry.shape), [mapping](void*) {}, options);
    } else {
      // A misaligned tensor (odd offsets in the file) gets its own aligned copy.
      tensor = at::empty(toSizes(entry.shape), options);
      std::memcpy(tensor.data_ptr(), data, static_cast<size_t>(entry.byteRange.count()));
    }
    contents.tensors.emplace(name, StoredTensor{std::move(tensor), entry.dtype});
  }
  return contents;
}

void SafetensorsFile::write(const std::filesystem::path& file,
                            const std::vector<std::pair<std::string, StoredTensor>>& tensors,
                            const std::map<std::string, std::string>& metadata) {
  c10::InferenceMode guard;
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) meta[k] = v;
    header["__metadata__"] = meta;
  }
  std::vector<at::Tensor> data;
  int64_t offset = 0;
  for (const auto& [name, stored] : tensors) {
    if (name == "__metadata__" || header.contains(name)) {
      throw std::invalid_argument("safetensors: duplicate or reserved tensor name " + name);
    }
    if (scalarType(stored.dtype) != stored.tensor.scalar_type()) {
      throw std::invalid_argument("safetensors: " + name + " is " + c10::toString(stored.tensor.scalar_type()) +
                                  ", not " + stored.dtype);
    }
    auto contiguous = stored.tensor.contiguous();
    const int64_t bytes = static_cast<int64_t>(contiguous.nbytes());
    nlohmann::ordered_json entry;
    entry["dtype"] = stored.dtype;
    entry["shape"] = std::vector<int64_t>(contiguous.sizes().begin(), contiguous.sizes().end());
    entry["data_offsets"] = {offset, offset + bytes};
    header[name] = entry;
    offset += bytes;
    data.push_back(std::move(contiguous));
  }
  publish(file, header, [&](int fd, const std::filesystem::path& temporary) {
    for (const auto& t : data) writeAll(fd, t.data_ptr(), t.nbytes(), temporary);
  });
}

int64_t SafetensorsFile::PlannedTensor::byteCount() const {
  int64_t n = c10::elementSize(scalarType(dtype));
  for (int64_t d : shape) n *= d;
  return n;
}

void SafetensorsFile::writeStreamed(const std::filesystem::path& file, const std::vector<PlannedTensor>& tensors,
                                    const std::map<std::string, std::string>& metadata, const Filler* fill) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) meta[k] = v;
    header["__metadata__"] = meta;
  }
  int64_t offset = 0;
  for (const auto& t : tensors) {
    if (t.name == "__metadata__" || header.contains(t.name)) {
      throw std::invalid_argument("safetensors: duplicate or reserved tensor name " + t.name);
    }
    nlohmann::ordered_json entry;
    entry["dtype"] = t.dtype;
    entry["shape"] = t.shape;
    entry["data_offsets"] = {offset, offset + t.byteCount()};
    header[t.name] = entry;
    offset += t.byteCount();
  }
  const int64_t dataBytes = offset;
  publish(file, header, [&](int fd, const std::filesystem::path& temporary) {
    if (fill == nullptr) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(fd, end + dataBytes) != 0) systemError("cannot extend", temporary);
      return;
    }
    std::vector<uint8_t> buffer;
    for (const auto& t : tensors) {
      buffer.assign(static_cast<size_t>(t.byteCount()), 0);
      (*fill)(t, std::span<uint8_t>(buffer));
      writeAll(fd, buffer.data(), buffer.size(), temporary);
    }
  });
}

}  // namespace lumagen
