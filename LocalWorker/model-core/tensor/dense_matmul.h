#pragma once
// Dense matrix products of the tensor layer. ATen's CPU matmul multiplies bfloat16 matrices with a slow
// scalar loop unless the CPU has AVX-512 (where oneDNN's bfloat16 GEMM takes over, fast only with
// native bfloat16 products), and its float32 products run on OpenBLAS's own threads. These products
// run on the OpenMP threads instead (oneDNN's sgemm), widening bfloat16 operands to float32 where no
// fast bfloat16 GEMM exists.

#include <ATen/ATen.h>

namespace lumagen {

// Whether ATen's CPU matmul has a fast bfloat16 GEMM on this machine: oneDNN on a CPU with AVX-512
// BW/VL/DQ and native bfloat16 products (AVX512_BF16 or AMX).
bool haveFastBFloat16Gemm();
// Whether the CPU multiplies bfloat16 on AMX tiles (and the operating system saves their state).
bool haveAmxBFloat16();

// a [..., K] times the transpose of b [N, K]: [..., N] in the promoted type of a and b.
at::Tensor matmulTransposed(const at::Tensor& a, const at::Tensor& b);

// Batched products of float32 matrices: a [B, M, K] times b [B, K, N] (or, with transposeB, times the
// transpose of b [B, N, K]) into out [B, M, N], which may be a view with rows of any stride. Each product
// of the batch is one multi-threaded GEMM call.
void batchedMatmulInto(const at::Tensor& a, const at::Tensor& b, bool transposeB, at::Tensor& out);

}  // namespace lumagen
