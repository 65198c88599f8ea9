#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/row_pool.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("attention: " + what); }

// The scores all threads hold at once, at most: the softmax writes a second buffer of that size.
constexpr int64_t scoreBudgetBytes = int64_t{256} << 20;

const uint16_t* bits(const at::Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr<at::BFloat16>()); }

// c[r, n] = a[r, k] (from aOffset) times b (b^T when transposeB; from bOffset) through oneDNN's row-major
// GEMM of the operands' type, on the calling thread (the callers run inside a parallel region); ATen's
// float32 product where oneDNN is missing or refuses.
void product(bool transposeB, int64_t r, int64_t n, int64_t k, const at::Tensor& a, int64_t aOffset,
             const at::Tensor& b, int64_t bOffset, float* c) {
  const bool bfloat16 = a.scalar_type() == at::kBFloat16;
  const int64_t ldb = transposeB ? k : n;
  const bool done =
      bfloat16 ? blas::gemmBFloat16RowMajor('N', transposeB ? 'T' : 'N', r, n, k, 1.0f, bits(a) + aOffset, k,
                                            bits(b) + bOffset, ldb, 0.0f, c, n)
               : blas::sgemmRowMajor('N', transposeB ? 'T' : 'N', r, n, k, 1.0f, a.data_ptr<float>() + aOffset, k,
                                     b.data_ptr<float>() + bOffset, ldb, 0.0f, c, n);
  if (done) return;
  const auto left = a.view({-1}).narrow(0, aOffset, r * k).view({r, k}).to(at::kFloat);
  const auto right = b.view({-1}).narrow(0, bOffset, n * k).view({transposeB ? n : k, transposeB ? k : n}).to(at::kFloat);
  auto result = at::from_blob(c, {r, n}, at::kFloat);
  at::mm_out(result, left, transposeB ? right.t() : right);
}

}  // namespace

at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                     const std::optional<at::Tensor>& mask, int64_t queryChunk,
                                     ProductPrecision products) {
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
  at::Tensor fullMask;
  if (mask.has_value() && mask->defined()) {
    if (mask->dim() > 4) fail("mask has more than four axes");
    fullMask = mask->expand({batch, heads, lq, lk});  // a broadcast view, read one chunk at a time
  }
  auto out = at::empty({batch, heads, lq, dv}, at::kFloat);
  if (out.numel() == 0) return out.to(q.scalar_type());
  if (lk == 0 || d == 0) {
    // No keys: the softmax of an empty row; no features: every score is 0.
    auto scores = at::zeros({batch, heads, lq, lk}, at::kFloat);
    if (fullMask.defined()) scores.add_(fullMask.to(at::kFloat));
    const auto values = v.to(at::kFloat).unsqueeze(2).expand({batch, kvHeads, group, lk, dv}).reshape({batch, heads, lk, dv});
    return at::matmul(at::softmax(scores, -1), values).to(q.scalar_type());
  }

  const bool bfloat16 = products == ProductPrecision::bfloat16 && haveFastBFloat16Gemm() &&
                        blas::haveRowMajorBFloat16Gemm();
  const at::ScalarType operands = bfloat16 ? at::kBFloat16 : at::kFloat;
  // The scale goes onto the queries, one pass over [Lq, D] instead of one over the scores.
  const auto queries = q.to(at::kFloat).mul(scale).to(operands).contiguous();
  const auto keys = k.to(operands).contiguous();
  const auto values = v.to(operands).contiguous();

  // One task per head and chunk of queries, each on one thread with its own score buffers: a GEMM of a
  // chunk of one head is too small to share among threads (oneDNN's threaded GEMM ran such products at
  // a tenth of the rate of one per thread). The chunk shrinks so that all threads' scores stay within
  // the budget.
  const int64_t threads = std::max(1, RowPool::threads());
  const int64_t budgetRows = std::max<int64_t>(1, scoreBudgetBytes / (4 * threads * lk));
  const int64_t chunk = std::max<int64_t>(1, std::min({queryChunk, lq, budgetRows}));
  const int64_t chunks = (lq + chunk - 1) / chunk;
  const int64_t tasks = batch * heads * chunks;
  // A few tasks per call of the body, so that the buffers are allocated a few times per thread.
  const int64_t grain = std::max<int64_t>(1, tasks / (4 * threads));
  RowPool::forRows(tasks, grain, [&](int64_t begin, int64_t end) {
    c10::InferenceMode inner;
    auto scores = at::empty({chunk, lk}, at::kFloat);
    auto weights = at::empty({chunk, lk}, at::kFloat);
    auto rounded = bfloat16 ? at::empty({chunk, lk}, at::kBFloat16) : at::Tensor();
    for (int64_t t = begin; t < end; ++t) {
      const int64_t head = t / chunks;  // b * heads + h
      const int64_t b = head / heads;
      const int64_t h = head % heads;
      const int64_t kvHead = b * kvHeads + h / group;
      const int64_t q0 = (t % chunks) * chunk;
      const int64_t rows = std::min(chunk, lq - q0);
      auto s = scores.narrow(0, 0, rows);
      auto w = weights.narrow(0, 0, rows);
      product(true, rows, lk, d, queries, (head * lq + q0) * d, keys, kvHead * lk * d, s.data_ptr<float>());
      if (fullMask.defined()) s.add_(fullMask[b][h].narrow(0, q0, rows).to(at::kFloat));
      at::_softmax_out(w, s, -1, false);
      at::Tensor p = w;
      if (bfloat16) {
        p = rounded.narrow(0, 0, rows);
        p.copy_(w);
      }
      product(false, rows, dv, lk, p, 0, values, kvHead * lk * dv, out.data_ptr<float>() + (head * lq + q0) * dv);
    }
  });
  return out.to(q.scalar_type());
}

}  // namespace lumagen
