#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/row_kernels.h"
#include "LocalWorker/model-core/tensor/row_pool.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("attention: " + what); }

// The scores all threads hold at once, at most: the softmax writes a second buffer of that size.
constexpr int64_t scoreBudgetBytes = int64_t{256} << 20;
// The scores of one task, at most: a chunk whose scores stay in the core's caches between the two
// products and the softmax (1024 queries over 4096 keys, 16 MiB, measured at less than half the rate
// of 256 queries).
constexpr int64_t taskScoreBytes = int64_t{4} << 20;

// One operand [B, H, L, D] of the operand type whose rows a GEMM can read in place: unit stride along
// D. Anything else is copied once into that type and layout.
struct Operand {
  at::Tensor t;
  int64_t elementBytes = 4;

  Operand(const at::Tensor& source, at::ScalarType type) {
    const bool readable = source.scalar_type() == type && source.stride(3) == 1 &&
                          (source.size(2) <= 1 || source.stride(2) >= source.size(3));
    t = readable ? source : at::empty(source.sizes(), type).copy_(source);
    elementBytes = static_cast<int64_t>(t.element_size());
  }
  // source * factor, multiplied in float32 and then rounded to the type, in one pass (none for a
  // factor of 1 and a readable source).
  Operand(const at::Tensor& source, at::ScalarType type, float factor) {
    if (factor == 1.0f) {
      *this = Operand(source, type);
      return;
    }
    t = at::empty(source.sizes(), type);
    if (source.scalar_type() == at::kFloat) {
      at::mul_out(t, source, at::scalar_tensor(factor, at::kFloat));
    } else {
      t.copy_(source.to(at::kFloat).mul_(factor));
    }
    elementBytes = static_cast<int64_t>(t.element_size());
  }
  // Row `row` of head h of batch b, and the distance between rows, in elements.
  const void* rows(int64_t b, int64_t h, int64_t row) const {
    return static_cast<const char*>(t.data_ptr()) + (b * t.stride(0) + h * t.stride(1) + row * t.stride(2)) * elementBytes;
  }
  int64_t ld() const { return std::max(t.stride(2), t.size(3)); }
};

// c[r, n] (rows ldc apart) = alpha a[r, k] (rows lda apart) times b (b^T [n, k] when transposeB, else
// [k, n]; rows ldb apart) through oneDNN's row-major GEMM of the operands' type (float32 or bfloat16),
// on the calling thread (the callers run inside a parallel region); ATen's float32 product where oneDNN
// is missing or refuses.
void product(bool bfloat16, bool transposeB, int64_t r, int64_t n, int64_t k, float alpha, const void* a, int64_t lda,
             const void* b, int64_t ldb, float* c, int64_t ldc) {
  const char tb = transposeB ? 'T' : 'N';
  const bool done =
      bfloat16 ? blas::gemmBFloat16RowMajor('N', tb, r, n, k, alpha, static_cast<const uint16_t*>(a), lda,
                                            static_cast<const uint16_t*>(b), ldb, 0.0f, c, ldc)
               : blas::sgemmRowMajor('N', tb, r, n, k, alpha, static_cast<const float*>(a), lda,
                                     static_cast<const float*>(b), ldb, 0.0f, c, ldc);
  if (done) return;
  const auto type = bfloat16 ? at::kBFloat16 : at::kFloat;
  const auto left = at::from_blob(const_cast<void*>(a), {r, k}, {lda, 1}, type).to(at::kFloat);
  const auto right = at::from_blob(const_cast<void*>(b), {transposeB ? n : k, transposeB ? k : n}, {ldb, 1}, type)
                         .to(at::kFloat);
  auto result = at::from_blob(c, {r, n}, {ldc, 1}, at::kFloat);
  at::mm_out(result, left, transposeB ? right.t() : right).mul_(alpha);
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
  // Rows of the result in [B, Lq, H, Dv] order: the callers' transpose back to the tokens' layout is a view.
  auto out = at::empty({batch, lq, heads, dv}, at::kFloat).permute({0, 2, 1, 3});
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
  const at::ScalarType type = bfloat16 ? at::kBFloat16 : at::kFloat;
  // The scale goes into the queries as they are converted: oneDNN's GEMM with an alpha other than 1
  // scales its result in a scalar loop that ran bfloat16 score products at a tenth of their rate.
  const Operand queries(q, type, static_cast<float>(scale)), keys(k, type), values(v, type);

  // One task per head and chunk of queries, each on one thread with its own score buffers: a GEMM of a
  // chunk of one head is too small to share among threads (oneDNN's threaded GEMM ran such products at
  // a tenth of the rate of one per thread). The chunk shrinks so that all threads' scores stay within
  // the budget.
  const int64_t threads = std::max(1, RowPool::threads());
  const int64_t budgetRows = std::max<int64_t>(1, scoreBudgetBytes / (4 * threads * lk));
  const int64_t cachedRows = std::max<int64_t>(16, taskScoreBytes / (4 * lk));
  const int64_t longest = std::max<int64_t>(1, std::min({queryChunk, lq, budgetRows, cachedRows}));
  // Chunks of even length, and where a few more chunks give it, a task count that is a multiple of the
  // threads: a last round of tasks that only some threads take leaves the others waiting.
  int64_t chunks = (lq + longest - 1) / longest;
  for (int64_t more = chunks; more <= 2 * chunks && more <= lq; ++more) {
    if (batch * heads * more % threads == 0) {
      chunks = more;
      break;
    }
  }
  const int64_t chunk = (lq + chunks - 1) / chunks;
  chunks = (lq + chunk - 1) / chunk;
  const int64_t tasks = batch * heads * chunks;
  // A few tasks per call of the body, so that the buffers are allocated a few times per thread.
  const int64_t grain = std::max<int64_t>(1, tasks / (4 * threads));
  float* const result = out.data_ptr<float>();
  RowPool::forRows(tasks, grain, [&](int64_t begin, int64_t end) {
    c10::InferenceMode inner;
    auto scores = at::empty({chunk, lk}, at::kFloat);
    // float32 products: ATen's softmax into a second buffer; bfloat16 ones: one pass from the scores
    // to the rounded weights.
    auto weights = at::empty({chunk, lk}, bfloat16 ? at::kBFloat16 : at::kFloat);
    for (int64_t t = begin; t < end; ++t) {
      const int64_t b = t / chunks / heads;
      const int64_t h = t / chunks % heads;
      const int64_t kvHead = h / group;
      const int64_t q0 = (t % chunks) * chunk;
      const int64_t rows = std::min(chunk, lq - q0);
      auto s = scores.narrow(0, 0, rows);
      auto w = weights.narrow(0, 0, rows);
      product(bfloat16, true, rows, lk, d, 1.0f, queries.rows(b, h, q0), queries.ld(), keys.rows(b, kvHead, 0),
              keys.ld(), s.data_ptr<float>(), lk);
      if (fullMask.defined()) s.add_(fullMask[b][h].narrow(0, q0, rows).to(at::kFloat));
      if (bfloat16) {
        lumagen::rows::softmaxToBFloat16(s.data_ptr<float>(), rows, lk, lk,
                                         reinterpret_cast<uint16_t*>(w.data_ptr<at::BFloat16>()), lk);
      } else {
        at::_softmax_out(w, s, -1, false);
      }
      product(bfloat16, false, rows, dv, lk, 1.0f, w.data_ptr(), lk, values.rows(b, kvHead, 0), values.ld(),
              result + (b * out.stride(0) + h * out.stride(1) + q0 * out.stride(2)), out.stride(2));
    }
  });
  return out.to(q.scalar_type());
}

}  // namespace lumagen
