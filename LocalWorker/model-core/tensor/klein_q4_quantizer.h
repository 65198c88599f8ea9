#pragma once
// 4-bit affine quantisation in MLX's packing (group size 64, eight codes per 32-bit word, lowest nibble
// first, weight = scale * code + bias). Plain C++: no libtorch, so the converter can use it directly.

#include <cstdint>
#include <span>
#include <vector>

namespace lumagen {

class KleinQ4Quantizer {
public:
  static constexpr int bits = 4;
  static constexpr int groupSize = 64;
  static constexpr int valuesPerWord = 8;

  struct Output {
    std::vector<uint32_t> weight;  // rows * columns / 8
    std::vector<uint16_t> scales;  // rows * columns / 64, BF16 bit patterns
    std::vector<uint16_t> biases;  // rows * columns / 64, BF16 bit patterns
    bool operator==(const Output&) const = default;
  };

  // Quantises a row-major [rows, columns] BF16 matrix. columns must be a multiple of 64 and values must
  // hold exactly rows * columns entries; anything else stops the process.
  static Output quantize(std::span<const uint16_t> values, int64_t rows, int64_t columns);

  // Raw-buffer form: groupCount groups of 64 BF16 values into caller-owned outputs
  // (groupCount * 8 words, groupCount scales, groupCount biases). Allocates nothing. Runs on AVX2
  // where the CPU has it, with the same bits as quantizeReference.
  static void quantize(const uint16_t* source, int64_t groupCount, uint32_t* weight, uint16_t* scales,
                       uint16_t* biases);
  // The same, one group at a time through quantizeGroup on any CPU.
  static void quantizeReference(const uint16_t* source, int64_t groupCount, uint32_t* weight, uint16_t* scales,
                                uint16_t* biases);

  // One group of 64 float values: packs 8 words and returns the float32 scale and bias (before any
  // narrowing). The BF16 forms above go through this arithmetic.
  static void quantizeGroup(const float* values, uint32_t* words, float& scale, float& bias);

  // float32 to BF16, round to nearest, ties to even; NaN stays a quiet NaN.
  static uint16_t bfloat16Bits(float value);
  // BF16 to float32 (exact).
  static float toFloat(uint16_t bfloat16Bits);
};

}  // namespace lumagen
