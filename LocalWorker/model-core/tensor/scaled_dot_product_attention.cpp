#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/tensor_runtime.h"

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

  auto q32 = q.to(at::kFloat).contiguous();
  auto k32 = k.to(at::kFloat).contiguous();
  auto v32 = v.to(at::kFloat).contiguous();
  at::Tensor fullMask;
  if (mask.has_value() && mask->defined()) {
    if (mask->dim() > 4) fail("mask has more than four axes");
    // A broadcast view; chunks of it are made contiguous one at a time.
    fullMask = mask->expand({batch, heads, lq, lk});
  }
  auto out = at::empty({batch, heads, lq, dv}, at::kFloat);
  if (out.numel() == 0) return out.to(q.scalar_type());

  const int64_t chunk = std::min(queryChunk, lq);
  const int64_t chunksPerHead = (lq + chunk - 1) / chunk;
  const int64_t tasks = batch * heads * chunksPerHead;
  const float* qp = q32.data_ptr<float>();
  const float* kp = k32.data_ptr<float>();
  const float* vp = v32.data_ptr<float>();
  float* op = out.data_ptr<float>();
  const float fscale = static_cast<float>(scale);

  SingleThreadedBlas singleThreaded;
  at::parallel_for(0, tasks, 1, [&](int64_t begin, int64_t end) {
    c10::InferenceMode innerGuard;
    std::vector<float> scores(static_cast<size_t>(chunk * lk));
    for (int64_t t = begin; t < end; ++t) {
      const int64_t bh = t / chunksPerHead;
      const int64_t b = bh / heads;
      const int64_t h = bh % heads;
      const int64_t q0 = (t % chunksPerHead) * chunk;
      const int64_t rows = std::min(chunk, lq - q0);
      const float* qChunk = qp + ((b * heads + h) * lq + q0) * d;
      const int64_t kvHead = b * kvHeads + h / group;
      const float* kHead = kp + kvHead * lk * d;
      const float* vHead = vp + kvHead * lk * dv;
      float* oChunk = op + ((b * heads + h) * lq + q0) * dv;

      auto s = at::from_blob(scores.data(), {rows, lk}, at::kFloat);
      // Row-major scores (rows x lk) = q (rows x d) * k^T: column-major scores^T = k (read transposed) * q^T.
      if (!blas::sgemm('T', 'N', static_cast<int>(lk), static_cast<int>(rows), static_cast<int>(d), fscale, kHead,
                       static_cast<int>(d), qChunk, static_cast<int>(d), 0.0f, scores.data(), static_cast<int>(lk))) {
        auto qt = at::from_blob(const_cast<float*>(qChunk), {rows, d}, at::kFloat);
        auto kt = at::from_blob(const_cast<float*>(kHead), {lk, d}, at::kFloat);
        at::mm_out(s, qt, kt.t());
        s.mul_(fscale);
      }
      if (fullMask.defined()) s.add_(fullMask[b][h].narrow(0, q0, rows).to(at::kFloat));
      auto rowMax = std::get<0>(s.max(1, /*keepdim=*/true));
      s.sub_(rowMax).exp_();
      auto rowSum = s.sum(1, /*keepdim=*/true);
      // Output rows (rows x dv) = probabilities (rows x lk) * v (lk x dv), normalised afterwards.
      auto o = at::from_blob(oChunk, {rows, dv}, at::kFloat);
      if (!blas::sgemm('N', 'N', static_cast<int>(dv), static_cast<int>(rows), static_cast<int>(lk), 1.0f, vHead,
                       static_cast<int>(dv), scores.data(), static_cast<int>(lk), 0.0f, oChunk, static_cast<int>(dv))) {
        auto vt = at::from_blob(const_cast<float*>(vHead), {lk, dv}, at::kFloat);
        at::mm_out(o, s, vt);
      }
      o.div_(rowSum);
    }
  });
  return out.to(q.scalar_type());
}

}  // namespace lumagen
