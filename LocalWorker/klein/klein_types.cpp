#include "LocalWorker/klein/klein_types.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace lumagen {

const KleinVariant KleinVariant::klein4B{KleinVariant::Case::klein4B};
const KleinVariant KleinVariant::klein9B{KleinVariant::Case::klein9B};

const std::vector<KleinVariant>& KleinVariant::allCases() {
  static const std::vector<KleinVariant> cases{klein4B, klein9B};
  return cases;
}

std::optional<KleinVariant> KleinVariant::fromRawValue(std::string_view raw) {
  for (const auto& v : allCases())
    if (raw == v.rawValue()) return v;
  return std::nullopt;
}

const char* KleinVariant::rawValue() const { return case_ == Case::klein4B ? "flux2-klein-4b" : "flux2-klein-9b"; }

const char* KleinVariant::modelName() const { return case_ == Case::klein4B ? "FLUX.2 Klein 4B" : "FLUX.2 Klein 9B"; }

const char* KleinVariant::expectedMfluxVersion() const { return case_ == Case::klein4B ? "0.19.0" : "0.20.0"; }

const TextEncoderLayout& KleinVariant::textEncoderLayout() const {
  return case_ == Case::klein4B ? TextEncoderLayout::qwen3_4B : TextEncoderLayout::qwen3_8B;
}

KleinTransformerLayout KleinVariant::transformerLayout() const {
  if (case_ == Case::klein4B) return {5, 20, 24, 7680};
  return {8, 24, 32, 12288};
}

const std::map<std::string, int64_t>& KleinVariant::transformerShards() const {
  static const std::map<std::string, int64_t> small{{"0.safetensors", 375}, {"1.safetensors", 12}};
  static const std::map<std::string, int64_t> large{{"0.safetensors", 341}, {"1.safetensors", 136}, {"2.safetensors", 62}};
  return case_ == Case::klein4B ? small : large;
}

int64_t KleinVariant::transformerTensorCount() const {
  int64_t total = 0;
  for (const auto& [name, count] : transformerShards()) total += count;
  return total;
}

namespace {

std::string prefixOf(int c, const char* weights) {
  switch (c) {
  case 0: return "model artifact: ";
  case 1: return weights;
  default: return "invalid input: ";
  }
}

}  // namespace

KleinError::KleinError(Case c, const std::string& message)
    : std::runtime_error(prefixOf(static_cast<int>(c), "Klein text encoder weights: ") + message), case_(c),
      message_(message) {}

KleinTransformerError::KleinTransformerError(Case c, const std::string& message)
    : std::runtime_error(prefixOf(static_cast<int>(c), "Klein transformer weights: ") + message), case_(c),
      message_(message) {}

// No digests are built in: the tokenizer files of a model folder are checked against the digests the
// program read from the model hub (or recorded at conversion), which the request carries.
const std::map<std::string, std::string>& KleinPins::tokenizerFiles() {
  static const std::map<std::string, std::string> pins;
  return pins;
}

std::vector<std::string> KleinHashing::hexDigits(std::span<const uint8_t> digest) {
  std::vector<std::string> out;
  out.reserve(digest.size());
  for (uint8_t b : digest) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", b);
    out.emplace_back(text, 2);
  }
  return out;
}

std::string KleinHashing::hexString(std::span<const uint8_t> digest) {
  std::string out;
  for (const auto& piece : hexDigits(digest)) out += piece;
  return out;
}

namespace {

struct DigestContext {
  DigestContext() : context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(const void* data, size_t size) {
    if (EVP_DigestUpdate(context.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string finish() {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    return KleinHashing::hexString({digest, length});
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context;
};

}  // namespace

std::string KleinHashing::sha256Hex(std::span<const uint8_t> bytes) {
  DigestContext context;
  context.update(bytes.data(), bytes.size());
  return context.finish();
}

std::string KleinHashing::sha256Hex(std::string_view bytes) {
  return sha256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string KleinHashing::sha256HexOfFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot open for hashing", file, std::error_code(errno, std::generic_category()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  DigestContext context;
  std::vector<uint8_t> buffer(readChunk);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("cannot read for hashing", file, std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    context.update(buffer.data(), static_cast<size_t>(got));
  }
  return context.finish();
}

}  // namespace lumagen
