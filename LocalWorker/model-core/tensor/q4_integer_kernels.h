#pragma once
// Integer products of 4-bit weights (MLX packing, q4_kernels.h) and activations quantised to signed
// 8 bits per block of 32 inputs. No libtorch here.
//
// An activation block holds 32 values q (-127..127) and one float scale d, with x ~ d * q; its sum
// d * sum(q) is kept beside it. A weight group is s * code + b, codes 0..15, so over one block
//   sum x * w = s * d * sum(code * q) + b * d * sum(q)
// and the first sum is exact in integers. The weights' bias is folded in through the block sums of the
// quantised values, so the product is that of the dequantised weights with the quantised activations.
//
// 8 bits per block of 32 leave a rounding error of up to d / 2 on every value: three to five times
// what rounding each value to bfloat16 leaves, more where a block holds one large value. A block can
// therefore also carry its remainder, r (-127..127) with x ~ d * q + e * r and e = d * residualStep:
// rounded to nearest twice, the value keeps an error of at most e / 2 = d / 508, about a hundredth of
// bfloat16's. The product then multiplies the codes by both bytes, sum(code * (254 q + r)), still exact
// in 32-bit integers, and the block sum is e * sum(254 q + r).
//
// Each integer product of sixteen weight rows streams a block of their weights, expanded to one byte
// per code in a per-call panel, once past many input rows. The AVX2 form multiplies with vpmaddubsw
// (unsigned codes by signed activations, pairs summed to 16 bits) and vpmaddwd; the AVX-VNNI form
// with vpdpbusd, and so does the AVX512-VNNI form, whose bytes multiply on 512-bit registers (all
// sixteen weight rows of four columns in one register, eight input rows at a time; remainders and
// 16-bit values on the same 256-bit registers as AVX-VNNI). Where a CPU has both, AVX512-VNNI is chosen.
// Sixteen-bit activations multiply codes expanded to 16 bits with vpmaddwd (pairs of 16-bit products
// summed into 32 bits, at most 2 * 15 * 32767 each, so a block of 32 sums without overflow), or
// vpdpwssd on AVX-VNNI and AVX512-VNNI: half the products per instruction of vpmaddubsw, but no second
// byte and no 16-bit intermediate sums. All are compiled through target attributes and chosen at run
// time; the plain C++ form is the reference and runs anywhere.

#include <cstddef>
#include <cstdint>

#include "LocalWorker/model-core/tensor/q4_kernels.h"

namespace lumagen::q4 {

constexpr int64_t activationBlock = 32;

// Activations [rows, columns] quantised per block of 32 (columns a multiple of 32): values row-major,
// scales and sums [rows, columns / 32].
struct QuantizedActivations {
  const int8_t* values = nullptr;
  const float* scales = nullptr;
  const float* sums = nullptr;
  int64_t rows = 0;
  int64_t columns = 0;
  // The remainders, laid out as values; null where the blocks carry none.
  const int8_t* residuals = nullptr;
  // Sixteen-bit values in place of the bytes (values and residuals unused), laid out as values.
  const int16_t* words = nullptr;
};

// e = d * residualStep: the remainder's step, a 254th of the block's.
constexpr float residualStep = 1.0f / 254.0f;

// In the order of the forms' table in integerRows.
enum class IntegerKernel { scalar, avx2, avxvnni, avx512vnni };

// The fastest integer kernel this CPU runs, scalar where it has no AVX2; or the one the environment's
// VARDEL_WORKER_INTEGER_KERNEL names (integerKernelName's names), where this CPU runs it.
IntegerKernel bestIntegerKernel();
bool supported(IntegerKernel kernel);
// "avx512-vnni", "avx-vnni", "avx2" or "scalar".
const char* integerKernelName(IntegerKernel kernel);

// Quantises rows [row0, row0 + count) of x (row stride columns): per block, d = max|x| / 127 and
// q = x / d rounded to nearest (ties to even); a block of zeros has d = 0. With residuals, also
// r = (x - d * q) / e rounded to nearest, and the sums are those of d * q + e * r. Non-finite inputs
// give non-finite scales, so that the product shows them rather than hiding them.
// The bytes and scales are the same whatever the kernel (the vector forms round as the plain one).
void quantizeActivations(const float* x, int64_t row0, int64_t count, int64_t columns, int8_t* values,
                         float* scales, float* sums, int8_t* residuals = nullptr,
                         IntegerKernel kernel = bestIntegerKernel());

// The same with 16 bits per value: d = max|x| / 32767 and q = x / d rounded to nearest (-32767..32767),
// an error of at most d / 2 = 1 / 65534 of the block's largest value, about a hundredth of bfloat16's
// rounding of that value. The sums are d * sum(q).
void quantizeActivationsWide(const float* x, int64_t row0, int64_t count, int64_t columns, int16_t* words,
                             float* scales, float* sums);

// Bytes of the per-call scratch buffer integerRows needs for a matrix of this many columns.
// words: for activations of 16 bits, whose panel holds the codes widened to 16 bits.
size_t integerScratchBytes(int64_t columns, bool words = false);

// y[i, r] = sum_k a[i, k] * w[r, k] for inputs i in [input0, input0 + inputs) and weight rows r in
// [row0, row0 + count), count at most 16; y has row stride ldy and is written, not accumulated into.
// scratch: integerScratchBytes(m.columns, a.words != nullptr) bytes, 64-byte aligned. Group sizes 32, 64 and 128. Where a
// carries residuals, every block multiplies both its bytes; where it carries words, the codes are
// expanded to 16 bits and multiplied by them with vpmaddwd (vpdpwssd on AVX-VNNI and AVX512-VNNI).
void integerRows(const PackedMatrix& m, const QuantizedActivations& a, int64_t input0, int64_t inputs, int64_t row0,
                 int64_t count, float* y, int64_t ldy, void* scratch, IntegerKernel kernel = bestIntegerKernel());

// Input rows of one packed group, the rows the 512-bit kernel multiplies at once, and the weight rows
// it multiplies them by (two panels of sixteen), at most as many as one packedIntegerRows call takes.
constexpr int64_t packedGroupRows = 4;
constexpr int64_t packedWeightRows = 32;

// One byte per activation in the order the packed forms read it: rows in groups of four, each
// group holding per block of 32 columns its four rows' bytes side by side, then the four rows' block
// scales, then per weight group (groupSize columns) the four rows' sums over the group. The bytes,
// scales and sums are quantizeActivations' own; rows past the last are zero. A view whose data
// begins packedActivationsBytes(r, columns, groupSize) bytes in, r a multiple of packedGroupRows,
// holds the rows from r on.
struct PackedActivations {
  const void* data = nullptr;
  int64_t rows = 0;
  int64_t columns = 0;
  int64_t groupSize = 64;
};

// Whether this CPU runs the packed form with that kernel: the AVX512-VNNI one, or on 256-bit registers
// the AVX-VNNI or AVX2 one (vpmaddubsw), which give the same sums bit for bit.
bool havePackedIntegerProducts(IntegerKernel kernel = bestIntegerKernel());
size_t packedActivationsBytes(int64_t rows, int64_t columns, int64_t groupSize);
// Bytes of the per-call scratch buffer packedIntegerRows needs: two panels and the rows' partial sums.
size_t packedScratchBytes(int64_t columns, int64_t rows);
// Quantises rows [row0, row0 + count) of x (row stride out.columns; row0 a multiple of 4, count too
// unless the range ends at out.rows) into out, whose data it writes. Like packedIntegerRows, only where
// havePackedIntegerProducts(kernel).
void quantizeActivationsPacked(const float* x, int64_t row0, int64_t count, const PackedActivations& out,
                               IntegerKernel kernel = bestIntegerKernel());
// y[i, r] = sum_k a[i, k] * w[r, k] for every input row i of a and weight rows r in [row0, row0 + count),
// count at most packedWeightRows, through the packed form of kernel (any but the plain one): the two
// panels of sixteen rows are expanded once into scratch (packedScratchBytes(m.columns, a.rows) bytes,
// 64-byte aligned) and every group of four input rows passes them. The same sums as integerRows with
// one byte per activation.
void packedIntegerRows(const PackedMatrix& m, const PackedActivations& a, int64_t row0, int64_t count, float* y,
                       int64_t ldy, void* scratch, IntegerKernel kernel = bestIntegerKernel());

}  // namespace lumagen::q4
