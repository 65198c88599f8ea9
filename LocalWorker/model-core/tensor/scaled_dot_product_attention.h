#pragma once

#include <ATen/ATen.h>

#include <optional>

#include "LocalWorker/model-core/tensor/product_precision.h"

namespace lumagen {

// softmax(q k^T * scale + mask) v, in chunks of queries of one head, one chunk per thread at a time, so
// that the scores held at any time are threads x chunk x keys floats (the chunk shrinks to keep them
// within 256 MiB), never queries x keys per head.
//   q [B, H, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv] with H a multiple of Hkv (query head h uses
//   key/value head h / (H / Hkv)); mask, when given, is additive and broadcasts to [B, H, Lq, Lk].
// Products in float32, or with bfloat16 products the scaled queries, the keys, the values and the
// softmax weights rounded to bfloat16 with float32 sums; scores and softmax are float32 either way. The
// result [B, H, Lq, Dv] has q's dtype. A row whose mask is -inf everywhere gives NaN, as the plain
// formula does.
at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                     const std::optional<at::Tensor>& mask = std::nullopt,
                                     int64_t queryChunk = 1024,
                                     ProductPrecision products = ProductPrecision::float32);

}  // namespace lumagen
