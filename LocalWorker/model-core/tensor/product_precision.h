#pragma once
// How the tensor layer's matrix products multiply, where a caller may choose. float32: float32 operands
// (4-bit weights dequantised to float32). bfloat16: the models' own precision. Its road depends on the
// CPU: operands rounded to bfloat16 (4-bit weights dequantised to bfloat16) with float32 sums where the
// CPU multiplies bfloat16 natively (AVX512_BF16 or AMX) but not bytes on 512-bit registers faster;
// elsewhere the 4-bit layers multiply through
// integer dot products (activations quantised to a signed byte per value, a float32 scale per block of
// 32, the arithmetic of the q4_0 by Q8_0 products CPU users of 4-bit models already run), whose
// difference from float32 products is a small fraction of the one the 4-bit weights themselves make;
// and where the CPU has no AVX2 either, float32 products. No libtorch here.

#include <string>

namespace lumagen {

enum class ProductPrecision { float32, bfloat16 };

// How integer products quantise their activations, per block of 32 with a float32 scale: oneByte, a
// signed byte per value (the default); twoBytes, the byte and the byte of its remainder (x ~ d * q +
// d / 254 * r, an error under a hundredth of bfloat16's rounding, twice the byte multiplies);
// sixteenBits, a signed 16-bit value (an error of 1 / 65534 of the block's largest value) multiplied
// by codes widened to 16 bits, as many multiply instructions as twoBytes but a single pass.
enum class IntegerActivations { oneByte, twoBytes, sixteenBits };

// The road the 4-bit layers take at the models' precision (ProductPrecision::bfloat16) in this process.
enum class ModelPrecisionRoad { float32, bfloat16, integer };

// Chosen once from the CPU and VARDEL_WORKER_INTEGER_PRODUCTS: integer products of one byte per
// activation where the integer kernel (q4::bestIntegerKernel(), which VARDEL_WORKER_INTEGER_KERNEL can
// name) multiplies bytes on 512-bit registers (AVX512-VNNI) and the CPU has no AMX; else
// bfloat16 where the CPU multiplies bfloat16 natively; else integer products where the CPU has AVX2,
// else float32. Naming a kind of integer products takes it wherever the CPU has AVX2: "one-byte",
// "two-bytes" (or "1") a byte and its remainder, "sixteen-bits" 16 bits; "bfloat16" takes bfloat16
// products where they are native; "0" or "float32" keeps float32 products for a comparison where
// bfloat16 products are not native (and bfloat16 ones where they are). Any other value is the default.
ModelPrecisionRoad modelPrecisionRoad();
IntegerActivations modelPrecisionActivations();

// The road as the worker's log and the benchmarks name it: "bfloat16 (native)", "float32", or
// "integer (one byte per activation, avx2 kernel)" and the like.
std::string modelPrecisionDescription();

}  // namespace lumagen
