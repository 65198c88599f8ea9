#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumagen {

namespace {

[[noreturn]] void programmingError(const char* what) {
  std::fprintf(stderr, "KleinQ4Quantizer: %s\n", what);
  std::abort();
}

float floatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

uint16_t KleinQ4Quantizer::bfloat16Bits(float value) {
  uint32_t u;
  std::memcpy(&u, &value, sizeof u);
  if (std::isnan(value)) {
    return static_cast<uint16_t>((u >> 16) | 0x0040u);
  }
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

float KleinQ4Quantizer::toFloat(uint16_t bfloat16Bits) {
  return floatFromBits(static_cast<uint32_t>(bfloat16Bits) << 16);
}

void KleinQ4Quantizer::quantizeGroup(const float* x, uint32_t* words, float& scaleOut, float& biasOut) {
  // Starting values of the extremes as MLX uses them: hi is never below 0, lo starts at the largest
  // finite BF16 value.
  float hi = 0.0f;
  float lo = floatFromBits(0x7F7F0000u);
  for (int i = 0; i < groupSize; ++i) {
    if (hi <= x[i]) hi = x[i];
    if (lo > x[i]) lo = x[i];
  }
  const float minStep = floatFromBits(0x33D6BF95u);  // 1e-7
  const float span = (hi - lo) / 15.0f;
  const float step = span <= minStep ? minStep : span;
  float edge;
  float scale;
  if (std::fabs(lo) > std::fabs(hi)) {
    edge = lo;
    scale = step;
  } else {
    edge = hi;
    scale = -step;
  }
  const float q0 = std::round(edge / scale);
  float bias = 0.0f;
  if (q0 != 0.0f) {
    scale = edge / q0;
    bias = edge;
  }
  for (int k = 0; k < valuesPerWord; ++k) {
    uint32_t word = 0;
    for (int i = 0; i < valuesPerWord; ++i) {
      float c = std::round((x[8 * k + i] - bias) / scale);
      // !(c > 0) also sends a NaN code (from a non-finite input) to 0.
      if (!(c > 0.0f)) c = 0.0f;
      if (c > 15.0f) c = 15.0f;
      word |= static_cast<uint32_t>(c) << (4 * i);
    }
    words[k] = word;
  }
  scaleOut = scale;
  biasOut = bias;
}

void KleinQ4Quantizer::quantize(const uint16_t* source, int64_t groupCount, uint32_t* weight,
                                uint16_t* scales, uint16_t* biases) {
  float row[groupSize];
  for (int64_t g = 0; g < groupCount; ++g) {
    for (int i = 0; i < groupSize; ++i) row[i] = toFloat(source[g * groupSize + i]);
    float scale;
    float bias;
    quantizeGroup(row, weight + g * valuesPerWord, scale, bias);
    scales[g] = bfloat16Bits(scale);
    biases[g] = bfloat16Bits(bias);
  }
}

KleinQ4Quantizer::Output KleinQ4Quantizer::quantize(std::span<const uint16_t> values, int64_t rows,
                                                    int64_t columns) {
  if (rows < 0 || columns < 0 || columns % groupSize != 0) programmingError("columns must be a multiple of 64");
  if (static_cast<int64_t>(values.size()) != rows * columns) programmingError("value count differs from rows * columns");
  const int64_t groups = rows * columns / groupSize;
  Output out;
  out.weight.assign(static_cast<size_t>(groups * valuesPerWord), 0u);
  out.scales.assign(static_cast<size_t>(groups), 0u);
  out.biases.assign(static_cast<size_t>(groups), 0u);
  quantize(values.data(), groups, out.weight.data(), out.scales.data(), out.biases.data());
  return out;
}

}  // namespace lumagen
