#pragma once
// The pre-quantised Qwen3 text-encoder checkpoint: architecture numbers and the full tensor table
// (name, dtype, shape) that loaders check files against. No libtorch here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumagen {

struct TensorSpec {
  std::string dtype;           // safetensors name: "BF16", "F32", "U32"
  std::vector<int64_t> shape;  // MLX axis order
  bool operator==(const TensorSpec&) const = default;
};

// The architecture record of a Qwen3 text encoder. The two checkpoints the worker runs differ only in
// their widths; the other numbers are the same for both and take their values by default, and a smaller
// record of the same shape serves the tests.
struct TextEncoderLayout {
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t layerCount = 36;
  int64_t attentionHeadCount = 32;
  int64_t keyValueHeadCount = 8;
  int64_t headDimension = 128;
  int64_t vocabularySize = 151936;
  float ropeTheta = 1000000.0f;
  bool operator==(const TextEncoderLayout&) const = default;

  static const TextEncoderLayout qwen3_4B;
  static const TextEncoderLayout qwen3_8B;

  static constexpr int64_t bits = 4;
  static constexpr int64_t groupSize = 64;

  // One quantised linear: tensor-name prefix, output and input features.
  struct Quantized {
    std::string name;
    int64_t out = 0;
    int64_t input = 0;
    bool operator==(const Quantized&) const = default;
  };

  // The seven quantised linears of one layer, in checkpoint order.
  std::vector<Quantized> quantizedLinears(int64_t layer) const;
  // "embed_tokens" followed by the seven linears of every layer (253 entries for 36 layers).
  std::vector<Quantized> quantizedLinears() const;
  // Every tensor of a pre-quantised checkpoint (905 entries for 36 layers).
  std::map<std::string, TensorSpec> expectedTensors() const;
};

}  // namespace lumagen
