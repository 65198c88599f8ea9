#pragma once
// What the FLUX.2 klein pipeline shares: the two model variants and every value that depends on them,
// the two error types, the tokenizer pins and SHA-256 as lowercase hexadecimal. No libtorch here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

struct KleinTransformerLayout {
  int64_t doubleBlocks = 0;
  int64_t singleBlocks = 0;
  int64_t heads = 0;
  int64_t jointAttentionDim = 0;
  bool operator==(const KleinTransformerLayout&) const = default;
};

class KleinVariant {
public:
  enum class Case { klein4B, klein9B };

  static const KleinVariant klein4B;
  static const KleinVariant klein9B;
  // klein4B, klein9B.
  static const std::vector<KleinVariant>& allCases();
  // The variant of a protocol family id ("flux2-klein-4b", "flux2-klein-9b"); none for anything else.
  static std::optional<KleinVariant> fromRawValue(std::string_view raw);

  Case value() const { return case_; }
  const char* rawValue() const;
  const char* modelName() const;
  // The "mflux_version" every component index of a converted folder carries.
  const char* expectedMfluxVersion() const;
  const TextEncoderLayout& textEncoderLayout() const;
  KleinTransformerLayout transformerLayout() const;
  // Shard file name -> tensors it holds.
  const std::map<std::string, int64_t>& transformerShards() const;
  int64_t transformerTensorCount() const;

  friend bool operator==(const KleinVariant&, const KleinVariant&) = default;

private:
  explicit constexpr KleinVariant(Case c) : case_(c) {}
  Case case_;
};

// The error of the text side: prompt encoding and the text-encoder weights.
class KleinError : public std::runtime_error {
public:
  enum class Case { artifactChanged, invalidWeights, invalidInput };
  static constexpr const char* kindName = "KleinError";

  static KleinError artifactChanged(const std::string& message) { return {Case::artifactChanged, message}; }
  static KleinError invalidWeights(const std::string& message) { return {Case::invalidWeights, message}; }
  static KleinError invalidInput(const std::string& message) { return {Case::invalidInput, message}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }

private:
  KleinError(Case c, const std::string& message);
  Case case_;
  std::string message_;
};

// The error of everything else in the pipeline: requests, latents, schedule, transformer, VAE.
class KleinTransformerError : public std::runtime_error {
public:
  enum class Case { artifactChanged, invalidWeights, invalidInput };
  static constexpr const char* kindName = "KleinTransformerError";

  static KleinTransformerError artifactChanged(const std::string& message) { return {Case::artifactChanged, message}; }
  static KleinTransformerError invalidWeights(const std::string& message) { return {Case::invalidWeights, message}; }
  static KleinTransformerError invalidInput(const std::string& message) { return {Case::invalidInput, message}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }

private:
  KleinTransformerError(Case c, const std::string& message);
  Case case_;
  std::string message_;
};

struct KleinPins {
  // Tokenizer file name -> its SHA-256; the digests of the tokenizer files the converter writes. The
  // released tokenizer files cannot be fetched here, so these are empty and the loaders take the pins
  // they compare with as an argument.
  static const std::map<std::string, std::string>& tokenizerFiles();
  static constexpr const char* quantizationLevel = "4";
};

struct KleinHashing {
  static constexpr size_t readChunk = size_t{8} << 20;

  // Each byte of a digest as two lowercase hexadecimal digits, in byte order.
  static std::vector<std::string> hexDigits(std::span<const uint8_t> digest);
  static std::string hexString(std::span<const uint8_t> digest);
  static std::string sha256Hex(std::span<const uint8_t> bytes);
  static std::string sha256Hex(std::string_view bytes);
  // The file read in pieces of 8 MiB; open and read failures throw std::filesystem::filesystem_error.
  static std::string sha256HexOfFile(const std::filesystem::path& file);
};

}  // namespace lumagen
