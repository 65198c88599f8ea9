#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("attention: " + what); }

}  // namespace

at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                     const std::optional<at::Tensor>& mask, int64_t queryChunk) {
  c10::InferenceMode guard;
  if (q.dim() != 4 || k.dim() != 4 || v.dim() != 4) fail("queries, keys and values must be [B, H, L, D]");
  const int64_t batch = q.size(0);
  const int64_t heads = q.size(1);
  const int64_t lq = q.size(2);
  const int64_t d = q.size(3);
  const int64_t kvHeads = k.size(1);
  const int64_t lk = k.size(2);
  const int64_t dv = v.size(3);
  if (k.size(0) != batch || v.size(0) != batch || k.size(3) != d || v.size(1) != kvHeads || v.size(2) != lk) {
    fail("keys and values do not match the queries");
  }
  if (kvHeads == 0 || heads % kvHeads != 0) fail("query heads must be a multiple of key/value heads");
  if (queryChunk <= 0) fail("query chunk must be positive");
  const int64_t group = heads / kvHeads;

  // Keys and values per query head ([B * H, L, D]); grouped heads are repeated in place.
  auto perQueryHead = [&](const at::Tensor& t) {
    auto t32 = t.to(at::kFloat);
    if (group > 1) t32 = t32.unsqueeze(2).expand({batch, kvHeads, group, t.size(2), t.size(3)});
    return t32.reshape({batch * heads, t.size(2), t.size(3)}).contiguous();
  };
  const auto keys = perQueryHead(k);
  const auto values = perQueryHead(v);
  // The scale goes onto the queries, one pass over [Lq, D] instead of one over the scores.
  const auto queries = q.to(at::kFloat).mul(scale).reshape({batch * heads, lq, d});
  at::Tensor fullMask;
  if (mask.has_value() && mask->defined()) {
    if (mask->dim() > 4) fail("mask has more than four axes");
    fullMask = mask->expand({batch, heads, lq, lk});  // a broadcast view, read one chunk at a time
  }
  auto out = at::empty({batch, heads, lq, dv}, at::kFloat);
  if (out.numel() == 0) return out.to(q.scalar_type());

  // Scores of one chunk for all heads at once, capped at 256 MiB (the softmax writes a second buffer of
  // the same size). Every product is a GEMM on the OpenMP threads; the softmax is ATen's.
  const int64_t budgetRows = std::max<int64_t>(1, (int64_t{256} << 20) / (4 * batch * heads * std::max<int64_t>(lk, 1)));
  const int64_t chunk = std::max<int64_t>(1, std::min({queryChunk, lq, budgetRows}));
  auto out3 = out.view({batch * heads, lq, dv});
  auto scoreBuffer = at::empty({batch * heads, chunk, lk}, at::kFloat);
  for (int64_t q0 = 0; q0 < lq; q0 += chunk) {
    const int64_t rows = std::min(chunk, lq - q0);
    auto scores = scoreBuffer.narrow(1, 0, rows);
    batchedMatmulInto(queries.narrow(1, q0, rows), keys, /*transposeB=*/true, scores);
    if (fullMask.defined()) {
      scores.view({batch, heads, rows, lk}).add_(fullMask.narrow(2, q0, rows).to(at::kFloat));
    }
    const auto weights = at::softmax(scores, -1);
    auto target = out3.narrow(1, q0, rows);
    batchedMatmulInto(weights, values, /*transposeB=*/false, target);
  }
  return out.to(q.scalar_type());
}

}  // namespace lumagen
