#pragma once

#include <ATen/ATen.h>

#include <optional>

namespace lumagen {

// softmax(q k^T * scale + mask) v, in query chunks so that the scores held at any time are
// batch x heads x chunk x keys floats (the chunk shrinks to keep them within 256 MiB), never
// queries x keys per head.
//   q [B, H, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv] with H a multiple of Hkv (query head h uses
//   key/value head h / (H / Hkv)); mask, when given, is additive and broadcasts to [B, H, Lq, Lk].
// Arithmetic in float32; the result [B, H, Lq, Dv] has q's dtype. A row whose mask is -inf everywhere
// gives NaN, as the plain formula does.
at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                     const std::optional<at::Tensor>& mask = std::nullopt,
                                     int64_t queryChunk = 1024);

}  // namespace lumagen
