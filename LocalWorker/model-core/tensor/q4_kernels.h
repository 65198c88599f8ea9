#pragma once
// Raw kernels of the 4-bit affine matrix product (MLX packing): dequantising rows of a packed matrix
// and a fused product for a few input rows. No libtorch here.

#include <cstdint>

namespace lumagen::q4 {

enum class ScaleType { bfloat16, float16, float32 };

// A packed [rows, columns] matrix: weight holds rows * columns / 8 words, scales and biases
// rows * columns / groupSize values of scaleType, all row-major and contiguous.
struct PackedMatrix {
  const uint32_t* weight = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ScaleType scaleType = ScaleType::bfloat16;
  int64_t rows = 0;
  int64_t columns = 0;
  int64_t groupSize = 64;
};

// Writes rows [row0, row0 + count) as float32 into out (count * columns values).
void dequantizeRows(const PackedMatrix& m, int64_t row0, int64_t count, float* out);

// The same rows rounded to bfloat16 (nearest, ties to even) into out (count * columns bit patterns).
void dequantizeRowsBFloat16(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out);

// Per-call preparation of the inputs of the fused product: x [inputRows, columns] float32 is permuted
// within each group to the order the packed nibbles come in, and each group's sum is kept.
// permuted: inputRows * columns floats; groupSums: inputRows * columns / groupSize floats.
void prepareInputs(const float* x, int64_t inputRows, int64_t columns, int64_t groupSize, float* permuted,
                   float* groupSums);

// y[i, r] = sum_k x[i, k] * w[r, k] for r in [row0, row0 + count) and i < inputRows, from the prepared
// inputs; y has row stride ldy.
void fusedRows(const PackedMatrix& m, const float* permuted, const float* groupSums, int64_t inputRows,
               int64_t row0, int64_t count, float* y, int64_t ldy);

// Name of the instruction set the kernels run with on this machine ("avx2+fma" or "scalar").
const char* kernelInstructionSet();

float halfToFloat(uint16_t h);

}  // namespace lumagen::q4
