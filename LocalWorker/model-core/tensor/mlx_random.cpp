#include "LocalWorker/model-core/tensor/mlx_random.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <stdexcept>

namespace lumagen {

std::pair<uint32_t, uint32_t> MLXRandom::threefry2x32(Key key, std::pair<uint32_t, uint32_t> counter) {
  static constexpr uint32_t rotations[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};
  const uint32_t ks[3] = {key[0], key[1], key[0] ^ key[1] ^ 0x1BD11BDAu};
  uint32_t x0 = counter.first + ks[0];
  uint32_t x1 = counter.second + ks[1];
  for (uint32_t i = 0; i < 5; ++i) {
    for (uint32_t r : rotations[i % 2]) {
      x0 += x1;
      x1 = (x1 << r) | (x1 >> (32 - r));
      x1 ^= x0;
    }
    x0 += ks[(i + 1) % 3];
    x1 += ks[(i + 2) % 3] + i + 1;
  }
  return {x0, x1};
}

MLXRandom::Key MLXRandom::key(uint64_t seed) {
  return {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed & 0xFFFFFFFFu)};
}

std::vector<uint32_t> MLXRandom::bits(Key key, int64_t count) {
  if (count < 0) throw std::invalid_argument("random: negative count");
  std::vector<uint32_t> out(static_cast<size_t>(count));
  // The words are split into two halves; counter (i, half + odd + i) fills word i of the first half and
  // word i of the second. An odd count leaves the middle word, filled from counter (half, 0).
  const uint64_t n = static_cast<uint64_t>(count);
  const uint64_t half = n / 2;
  const bool odd = n % 2 != 0;
  const uint64_t second = half + (odd ? 1 : 0);
  for (uint64_t i = 0; i < half; ++i) {
    const auto r = threefry2x32(key, {static_cast<uint32_t>(i), static_cast<uint32_t>(second + i)});
    out[i] = r.first;
    out[second + i] = r.second;
  }
  if (odd) out[half] = threefry2x32(key, {static_cast<uint32_t>(half), 0u}).first;
  return out;
}

std::vector<MLXRandom::Key> MLXRandom::split(Key key, int64_t num) {
  const auto words = bits(key, 2 * num);
  std::vector<Key> keys(static_cast<size_t>(num));
  for (int64_t i = 0; i < num; ++i) keys[i] = {words[2 * i], words[2 * i + 1]};
  return keys;
}

at::Tensor MLXRandom::uniform(float low, float high, at::IntArrayRef shape, Key key) {
  c10::InferenceMode guard;
  auto out = at::empty(shape, at::kFloat);
  const auto words = bits(key, out.numel());
  const float range = high - low;
  const float upper = std::nextafter(1.0f, 0.0f);
  // uint32 -> float32, divided by the float32 form of 2^32 - 1 (which is 2^32), capped below 1.
  const float maxValue = static_cast<float>(0xFFFFFFFFu);
  float* p = out.data_ptr<float>();
  for (size_t i = 0; i < words.size(); ++i) {
    float u = static_cast<float>(words[i]) / maxValue;
    u = std::min(u, upper);
    const float scaled = range * u;
    p[i] = scaled + low;
  }
  return out;
}

float MLXRandom::erfinv(float a) {
  // Single-precision approximation by N. Juffa (maximum error about 2.4 ulp).
  float t = std::fma(a, 0.0f - a, 1.0f);
  t = std::log(t);
  float p;
  if (std::fabs(t) > 6.125f) {
    p = 3.03697567e-10f;
    p = std::fma(p, t, 2.93243101e-8f);
    p = std::fma(p, t, 1.22150334e-6f);
    p = std::fma(p, t, 2.84108955e-5f);
    p = std::fma(p, t, 3.93552968e-4f);
    p = std::fma(p, t, 3.02698812e-3f);
    p = std::fma(p, t, 4.83185798e-3f);
    p = std::fma(p, t, -2.64646143e-1f);
    p = std::fma(p, t, 8.40016484e-1f);
  } else {
    p = 5.43877832e-9f;
    p = std::fma(p, t, 1.43285448e-7f);
    p = std::fma(p, t, 1.22774793e-6f);
    p = std::fma(p, t, 1.12963626e-7f);
    p = std::fma(p, t, -5.61530760e-5f);
    p = std::fma(p, t, -1.47697632e-4f);
    p = std::fma(p, t, 2.31468678e-3f);
    p = std::fma(p, t, 1.15392581e-2f);
    p = std::fma(p, t, -2.32015476e-1f);
    p = std::fma(p, t, 8.86226892e-1f);
  }
  return a * p;
}

at::Tensor MLXRandom::normal(at::IntArrayRef shape, Key key, float loc, float scale) {
  c10::InferenceMode guard;
  // Uniform in (-1, 1): the lower bound is the float next to -1 towards 0.
  auto out = uniform(std::nextafter(-1.0f, 0.0f), 1.0f, shape, key);
  const float sqrt2 = static_cast<float>(std::sqrt(2.0));
  float* p = out.data_ptr<float>();
  const int64_t n = out.numel();
  at::parallel_for(0, n, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      float sample = sqrt2 * erfinv(p[i]);
      if (scale != 1.0f) sample = scale * sample;
      if (loc != 0.0f) sample = loc + sample;
      p[i] = sample;
    }
  });
  return out;
}

}  // namespace lumagen
