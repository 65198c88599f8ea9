#pragma once
// Raw kernels of the 4-bit affine matrix product (MLX packing): dequantising rows of a packed matrix
// and a fused product for a few input rows. No libtorch here.
//
// Each kernel comes in a plain C++ form and, for group size 64, in AVX2+FMA+F16C and AVX-512 forms that
// are compiled through target attributes and chosen at run time, so the library runs on any x86-64 CPU.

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

enum class InstructionSet { scalar, avx2, avx512 };

// The widest instruction set this CPU (and its operating system) runs.
InstructionSet bestInstructionSet();
bool supported(InstructionSet isa);
// "avx512", "avx2+fma" or "scalar".
const char* instructionSetName(InstructionSet isa);

// Writes rows [row0, row0 + count) as float32 into out (count * columns values).
void dequantizeRows(const PackedMatrix& m, int64_t row0, int64_t count, float* out,
                    InstructionSet isa = bestInstructionSet());

// The same rows rounded to bfloat16 (nearest, ties to even) into out, row r at out + r * ldOut.
void dequantizeRowsBFloat16(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out, int64_t ldOut,
                            InstructionSet isa = bestInstructionSet());

// Per-call preparation of the inputs of the fused product: x [inputRows, columns] float32 is permuted
// within each group (or pair of groups) to the order the packed nibbles come out of a vector load, and
// each group's sum is kept. The order depends on the instruction set: pass the same one to fusedRows.
// permuted: inputRows * columns floats; groupSums: inputRows * columns / groupSize floats.
void prepareInputs(const float* x, int64_t inputRows, int64_t columns, int64_t groupSize, float* permuted,
                   float* groupSums, InstructionSet isa = bestInstructionSet());

// y[i, r] = sum_k x[i, k] * w[r, k] for r in [row0, row0 + count) and i < inputRows, from the prepared
// inputs; y has row stride ldy. Reads the packed weights once for all inputRows.
void fusedRows(const PackedMatrix& m, const float* permuted, const float* groupSums, int64_t inputRows,
               int64_t row0, int64_t count, float* y, int64_t ldy, InstructionSet isa = bestInstructionSet());

// The fused product for bfloat16 inputs (bit patterns) on CPUs with AVX512-BF16, groups of 64 only:
// codes 0..15 are exact in bfloat16, so every product of a code and an input is exact and sums in
// float32 as in the float32 kernels, from about half their instructions per weight. Call the two
// functions below only where haveBFloat16Dot() is true.
bool haveBFloat16Dot();
// x [inputRows, columns] bfloat16 into the kernel's order; permuted: inputRows * columns values,
// groupSums: inputRows * columns / 64 floats.
void prepareInputsBFloat16(const uint16_t* x, int64_t inputRows, int64_t columns, uint16_t* permuted,
                           float* groupSums);
void fusedRowsBFloat16(const PackedMatrix& m, const uint16_t* permuted, const float* groupSums, int64_t inputRows,
                       int64_t row0, int64_t count, float* y, int64_t ldy);

// Name of the instruction set the kernels run with on this machine.
const char* kernelInstructionSet();

float halfToFloat(uint16_t h);

// Scale (or bias) index of a packed matrix's scale array as float32.
float scaleAt(const void* base, ScaleType type, int64_t index);

}  // namespace lumagen::q4
