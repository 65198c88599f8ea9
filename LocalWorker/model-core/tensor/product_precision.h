#pragma once
// How the tensor layer's matrix products multiply, where a caller may choose. float32: float32 operands
// (4-bit weights dequantised to float32). bfloat16: operands rounded to bfloat16 (4-bit weights
// dequantised to bfloat16) with float32 sums: the models' own precision, and several times the float32
// rate on CPUs with a fast bfloat16 GEMM. Where the CPU has none, bfloat16 products run as float32 ones.

namespace lumagen {

enum class ProductPrecision { float32, bfloat16 };

}  // namespace lumagen
