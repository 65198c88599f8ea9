#include "LocalWorker/SeedVR2/seedvr2_rotary.h"

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumagen {

namespace {

// value rounded to bfloat16 (nearest, ties to even; NaN stays NaN), as bits; without branches, so
// that loops of it vectorise.
inline uint16_t bfloat16Bits(float value) {
  const auto u = std::bit_cast<uint32_t>(value);
  const auto rounded = static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
  return value != value ? static_cast<uint16_t>((u >> 16) | 0x40u) : rounded;
}

struct RotationRows {
  const uint16_t* bits;  // bfloat16 input, or
  const float* values;   // float32 input
  int64_t tokenStride, headStride, heads, d, r, tokens;
  const float* weight;
  const float* cosines;
  const float* sines;
  float epsilon;
  float* out;         // float32 [N, H, D], or
  uint16_t* lowOut;   // bfloat16 [H, N, D]
};

// Tokens [begin, end) of normaliseAndRotate, inlined into a generic and an AVX-512 form: the same
// operations in the same order on wider vectors (the compiler may fuse multiplications and additions
// in the second, so the two agree to the last bits, not always in them).
__attribute__((always_inline)) inline void rotateTokens(const RotationRows& o, int64_t begin, int64_t end, float* y,
                                                        float* rotated) {
  const int64_t d = o.d, r = o.r;
  for (int64_t t = begin; t < end; ++t) {
    const float* c = o.cosines + t * r;
    const float* s = o.sines + t * r;
    for (int64_t h = 0; h < o.heads; ++h) {
      const int64_t base = t * o.tokenStride + h * o.headStride;
      if (o.bits != nullptr) {
#pragma omp simd
        for (int64_t i = 0; i < d; ++i) y[i] = std::bit_cast<float>(static_cast<uint32_t>(o.bits[base + i]) << 16);
      } else {
        std::memcpy(y, o.values + base, static_cast<size_t>(d) * sizeof(float));
      }
      float squares = 0;
#pragma omp simd reduction(+ : squares)
      for (int64_t i = 0; i < d; ++i) squares += y[i] * y[i];
      const float inverse = 1.0f / std::sqrt(squares / static_cast<float>(d) + o.epsilon);
#pragma omp simd
      for (int64_t i = 0; i < d; ++i) y[i] = y[i] * inverse * o.weight[i];
      float* target = o.lowOut != nullptr ? rotated : o.out + (t * o.heads + h) * d;
#pragma omp simd
      for (int64_t j = 0; j < r; j += 2) {
        const float y0 = y[j], y1 = y[j + 1];
        target[j] = y0 * c[j] + -y1 * s[j];
        target[j + 1] = y1 * c[j + 1] + y0 * s[j + 1];
      }
      for (int64_t i = r; i < d; ++i) target[i] = y[i];
      if (o.lowOut != nullptr) {
        uint16_t* row = o.lowOut + (h * o.tokens + t) * d;
#pragma omp simd
        for (int64_t i = 0; i < d; ++i) row[i] = bfloat16Bits(target[i]);
      }
    }
  }
}

void rotateTokensGeneric(const RotationRows& o, int64_t begin, int64_t end, float* y, float* rotated) {
  rotateTokens(o, begin, end, y, rotated);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) void rotateTokensAvx512(const RotationRows& o, int64_t begin,
                                                                                      int64_t end, float* y, float* rotated) {
  rotateTokens(o, begin, end, y, rotated);
}

}  // namespace

at::Tensor SeedVR2Rotary::axialAngles(const at::Tensor& frequencies, const std::vector<int64_t>& sizes) {
  c10::InferenceMode guard;
  const auto phi = frequencies.to(at::kFloat).reshape({-1});
  const auto axes = static_cast<int64_t>(sizes.size());
  std::vector<int64_t> full(sizes.begin(), sizes.end());
  full.push_back(2 * phi.size(0));
  std::vector<at::Tensor> parts;
  for (int64_t a = 0; a < axes; ++a) {
    const auto positions = at::arange(sizes[static_cast<size_t>(a)], at::kFloat);
    auto table = at::outer(positions, phi).repeat_interleave(2, -1);
    std::vector<int64_t> shape(static_cast<size_t>(axes + 1), 1);
    shape[static_cast<size_t>(a)] = sizes[static_cast<size_t>(a)];
    shape.back() = full.back();
    parts.push_back(table.reshape(shape).expand(full));
  }
  return at::cat(parts, -1);
}

std::pair<at::Tensor, at::Tensor> SeedVR2Rotary::rotaryAngles(const at::Tensor& frequencies,
                                                              const std::vector<SeedVR2Windows::Window>& windows,
                                                              int64_t textLength) {
  c10::InferenceMode guard;
  const auto phi = frequencies.to(at::kFloat).reshape({-1}).contiguous();
  const int64_t f = phi.size(0), width = 6 * f;
  if (textLength > timePositions) throw std::invalid_argument("SeedVR2 rotary: the text is longer than the position tables");
  // The first row of each window, and the total after the last.
  std::vector<int64_t> starts(windows.size() + 1, 0);
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if (textLength + w.t.size() > timePositions || w.h.size() > spacePositions || w.w.size() > spacePositions) {
      throw std::invalid_argument("SeedVR2 rotary: a window is larger than the position tables");
    }
    starts[i + 1] = starts[i] + w.tokenCount();
  }
  auto video = at::empty({starts.back(), width}, at::kFloat);
  auto text = at::empty({textLength, width}, at::kFloat);
  const float* ph = phi.data_ptr<float>();
  // One axis's block for a position: p * f0, p * f0, p * f1, p * f1, ...
  const auto axis = [&](float* block, int64_t position) {
    const auto p = static_cast<float>(position);
    for (int64_t i = 0; i < f; ++i) block[2 * i] = block[2 * i + 1] = p * ph[i];
  };
  float* vp = video.data_ptr<float>();
  at::parallel_for(0, static_cast<int64_t>(windows.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const auto& w = windows[static_cast<size_t>(i)];
      float* row = vp + starts[static_cast<size_t>(i)] * width;
      for (int64_t t = 0; t < w.t.size(); ++t) {
        for (int64_t h = 0; h < w.h.size(); ++h) {
          for (int64_t x = 0; x < w.w.size(); ++x, row += width) {
            axis(row, textLength + t);
            axis(row + 2 * f, h);
            axis(row + 4 * f, x);
          }
        }
      }
    }
  });
  float* tp = text.data_ptr<float>();
  for (int64_t p = 0; p < textLength; ++p) {
    for (int64_t a = 0; a < 3; ++a) axis(tp + p * width + a * 2 * f, p);
  }
  return {video, text};
}

at::Tensor SeedVR2Rotary::rotatePairs(const at::Tensor& x) {
  c10::InferenceMode guard;
  std::vector<int64_t> pairs(x.sizes().begin(), x.sizes().end() - 1);
  pairs.push_back(-1);
  pairs.push_back(2);
  const auto p = x.reshape(pairs);
  return at::stack({p.select(-1, 1).neg(), p.select(-1, 0)}, -1).reshape(x.sizes());
}

at::Tensor SeedVR2Rotary::applyRotary(const at::Tensor& x, const at::Tensor& angles) {
  c10::InferenceMode guard;
  const int64_t rotated = angles.size(-1);
  const int64_t channels = x.size(-1);
  const auto r = x.narrow(-1, 0, rotated).to(at::kFloat);
  const auto a = angles.to(at::kFloat);
  auto y = (r * a.cos() + rotatePairs(r) * a.sin()).to(x.scalar_type());
  if (rotated == channels) return y;
  return at::cat({y, x.narrow(-1, rotated, channels - rotated)}, -1);
}

at::Tensor SeedVR2Rotary::normaliseAndRotate(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& angles,
                                             double epsilon, bool headsFirst) {
  c10::InferenceMode guard;
  if (input.dim() != 3 || angles.dim() != 2 || angles.size(0) != input.size(0) || angles.size(1) > input.size(2) ||
      angles.size(1) % 2 != 0 || weight.numel() != input.size(2)) {
    throw std::invalid_argument("SeedVR2 rotary: normaliseAndRotate takes x [N, H, D], weight [D], angles [N, R]");
  }
  auto x = input.scalar_type() == at::kFloat || input.scalar_type() == at::kBFloat16 ? input : input.to(at::kFloat);
  if (x.stride(2) != 1) x = x.contiguous();
  const auto a = angles.to(at::kFloat).contiguous();
  const auto w = weight.to(at::kFloat).contiguous();
  const int64_t n = x.size(0), heads = x.size(1), d = x.size(2), r = a.size(1);
  const int64_t tokenStride = x.stride(0), headStride = x.stride(1);
  const bool low = x.scalar_type() == at::kBFloat16;
  auto out = headsFirst ? at::empty({heads, n, d}, at::kBFloat16) : at::empty({n, heads, d}, at::kFloat);
  const float* wp = w.data_ptr<float>();
  float* op = headsFirst ? nullptr : out.data_ptr<float>();
  auto* lowOut = headsFirst ? reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()) : nullptr;
  const auto* bits = low ? reinterpret_cast<const uint16_t*>(x.data_ptr<at::BFloat16>()) : nullptr;
  const float* values = low ? nullptr : x.data_ptr<float>();
  // The sines and cosines of all angles at once, in ATen's vectorised loops.
  const auto cosines = a.cos().contiguous(), sines = a.sin().contiguous();
  const float* cp = cosines.data_ptr<float>();
  const float* sp = sines.data_ptr<float>();
  const RotationRows rows{bits, values, tokenStride, headStride, heads, d, r, n, wp, cp, sp,
                          static_cast<float>(epsilon), op, lowOut};
  const bool avx512 = SeedVR2Kernels::haveAvx512();
  at::parallel_for(0, n, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> y(static_cast<size_t>(d)), rotated(static_cast<size_t>(headsFirst ? d : 0));
    if (avx512) rotateTokensAvx512(rows, begin, end, y.data(), rotated.data());
    else rotateTokensGeneric(rows, begin, end, y.data(), rotated.data());
  });
  return out;
}

}  // namespace lumagen
