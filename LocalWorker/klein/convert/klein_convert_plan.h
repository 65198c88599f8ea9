#pragma once
// What the converter writes into each component folder: every output tensor with its stored dtype,
// shape and the recipe that makes it from the release's tensors, plus the release tensors each
// recipe reads and the ones nobody reads. Built by rule from an architecture record. No libtorch here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LocalWorker/klein/klein_architecture.h"

namespace lumagen {

struct KleinTensorRecipe {
  enum class Kind { copy, transposedConv, quantized, constant };
  enum class Part { weight, scales, biases };

  Kind kind = Kind::copy;
  std::string source;          // the release tensor read (not for constants)
  Part part = Part::weight;    // quantized only
  std::vector<uint8_t> bytes;  // constant only
  bool operator==(const KleinTensorRecipe&) const = default;

  static KleinTensorRecipe copy(std::string source) { return {Kind::copy, std::move(source), Part::weight, {}}; }
  static KleinTensorRecipe transposedConv(std::string source) {
    return {Kind::transposedConv, std::move(source), Part::weight, {}};
  }
  static KleinTensorRecipe quantized(std::string source, Part part) {
    return {Kind::quantized, std::move(source), part, {}};
  }
  static KleinTensorRecipe constant(std::vector<uint8_t> bytes) { return {Kind::constant, {}, Part::weight, std::move(bytes)}; }
};

struct KleinPlannedTensor {
  std::string name;
  std::string dtype;  // "BF16", "U32", "F32"
  std::vector<int64_t> shape;
  KleinTensorRecipe recipe;
  bool operator==(const KleinPlannedTensor&) const = default;

  // Elements (1 for an empty shape) times 2 for "BF16", else 4.
  int64_t byteCount() const;
};

struct KleinComponentPlan {
  std::string folder;  // "vae", "transformer", "text_encoder"
  std::vector<KleinPlannedTensor> tensors;
  std::map<std::string, TensorSpec> droppedSources;
  std::map<std::string, std::vector<int64_t>> sources;  // all stored as "BF16"

  // vae, transformer, text_encoder.
  static std::vector<KleinComponentPlan> plans(const KleinArchitecture& architecture);
  static KleinComponentPlan vae(const KleinVAEChannels& channels);
  static KleinComponentPlan transformer(const KleinTransformerLayout& layout);
  static KleinComponentPlan textEncoder(const TextEncoderLayout& layout);

  // Positions of the tensors per shard, in order: a new shard starts when a non-empty one would pass
  // `limit` data bytes.
  static std::vector<std::vector<size_t>> shardGroups(const std::vector<int64_t>& byteCounts, int64_t limit);

  // The rotary inverse frequencies of a text encoder as little-endian float32 bytes: the released
  // model's exact table for a head size of 128, 1 / theta^(2i / head) otherwise.
  static std::vector<uint8_t> rotaryInverseFrequencies(const TextEncoderLayout& layout);

  // Builders, appending in order and recording what they read.
  void addQuantizedLinear(const std::string& name, int64_t out, int64_t input, const std::string& source = {});
  void addNorm(const std::string& name, int64_t channels);
  void addWeight(const std::string& name, int64_t count);
  void addConvolution(const std::string& name, int64_t out, int64_t input, int64_t kernel);
  void addResnetBlock(const std::string& name, int64_t input, int64_t output);
  void addMidBlock(const std::string& name, int64_t channels);
  void addCopy(const std::string& name, int64_t count, const std::string& source);
};

}  // namespace lumagen
