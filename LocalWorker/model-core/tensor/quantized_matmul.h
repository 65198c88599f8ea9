#pragma once
// MLX's affine quantisation on ATen tensors: 4-bit codes packed eight to a 32-bit word (lowest nibble
// first; the words are held as int32 since ATen has no uint32), one scale and one bias per group.

#include <ATen/ATen.h>

#include <optional>
#include <vector>

#include "LocalWorker/model-core/tensor/product_precision.h"

namespace lumagen {

struct QuantizedWeight {
  at::Tensor weight;  // int32 [rows, columns / 8]
  at::Tensor scales;  // [rows, columns / groupSize], the input's dtype
  at::Tensor biases;  // as scales
};

// Quantises a float32 or bfloat16 matrix [rows, columns] (bfloat16 gives exactly the words, scales and
// biases that MLX and the converter produce). Only 4 bits are supported.
QuantizedWeight quantize(const at::Tensor& w, int64_t groupSize = 64, int64_t bits = 4);

// scale * code + bias for every code: [..., columns] in dtype (default: the scales' dtype).
at::Tensor dequantize(const at::Tensor& w, const at::Tensor& scales, const at::Tensor& biases,
                      int64_t groupSize = 64, int64_t bits = 4, std::optional<at::ScalarType> dtype = std::nullopt);

// x [..., columns] times the transposed dequantised weight [rows, columns]: [..., rows] in the promoted
// type of x and the scales. Never dequantises the whole weight: a few input rows use a fused kernel, more
// rows dequantise panels of weight rows into a per-thread buffer and multiply them with the BLAS.
at::Tensor quantizedMatmul(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                           const at::Tensor& biases, int64_t groupSize = 64, int64_t bits = 4);

// The same product with bfloat16 products and a float32 result: x and the dequantised weight rounded to
// bfloat16 (a few input rows multiply the exact codes instead), float32 sums, never rounded again. Where
// the CPU has no fast bfloat16 GEMM, the float32 product of quantizedMatmul.
at::Tensor quantizedMatmulBFloat16(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                                   const at::Tensor& biases, int64_t groupSize = 64, int64_t bits = 4);

// quantizedMatmulBFloat16 of one x by several weights, in one parallel loop over all their tiles.
std::vector<at::Tensor> quantizedMatmulsBFloat16(const at::Tensor& x, const std::vector<QuantizedWeight>& weights,
                                                 int64_t groupSize = 64);

// Whether this CPU multiplies 4-bit weights by quantised activations with integer dot products (AVX2 or
// better), and which kernel does ("avx512-vnni", "avx-vnni", "avx2" or "scalar").
bool haveIntegerProducts();
const char* integerProductKernel();

// x [..., columns] times the transposed dequantised weight through integer products: x quantised per
// block of 32 as activations says (IntegerActivations, product_precision.h), exact integer sums of
// codes and quantised inputs, the weights' scales and biases applied in float32 per block; float32
// result. A few input rows (or a CPU without AVX2) take quantizedMatmul's float32 products instead.
at::Tensor quantizedMatmulInteger(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                                  const at::Tensor& biases, int64_t groupSize = 64, int64_t bits = 4,
                                  IntegerActivations activations = IntegerActivations::oneByte);

// quantizedMatmulInteger of one x by several weights: x quantised once, one parallel loop.
std::vector<at::Tensor> quantizedMatmulsInteger(const at::Tensor& x, const std::vector<QuantizedWeight>& weights,
                                                int64_t groupSize = 64,
                                                IntegerActivations activations = IntegerActivations::oneByte);

// Rows of a quantised table at the given ids, dequantised: ids.shape + [columns] in the scales' dtype.
at::Tensor quantizedEmbedding(const at::Tensor& ids, const at::Tensor& w, const at::Tensor& scales,
                              const at::Tensor& biases, int64_t groupSize = 64, int64_t bits = 4);

}  // namespace lumagen
