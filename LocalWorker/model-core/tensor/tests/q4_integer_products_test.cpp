#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <limits>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/q4_integer_kernels.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/row_pool.h"

namespace lumagen {
namespace {

struct Packed {
  at::Tensor w, scales, biases;
};

// Random codes with scales and biases of the size real groups have (weights of about ±0.05).
Packed randomPacked(int64_t rows, int64_t columns, at::ScalarType scaleType, int64_t groupSize) {
  Packed p;
  p.w = at::randint(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), {rows, columns / 8},
                    at::kInt);
  p.scales = (at::rand({rows, columns / groupSize}) * 0.01 + 0.002).to(scaleType);
  p.biases = (at::rand({rows, columns / groupSize}) * -0.1 + 0.02).to(scaleType);
  return p;
}

at::Tensor dequantized(const Packed& p, int64_t groupSize) {
  return dequantize(p.w, p.scales, p.biases, groupSize, 4, at::kDouble);
}

double relativeL2(const at::Tensor& got, const at::Tensor& want) {
  return ((got.to(at::kDouble) - want).norm() / want.norm()).item<double>();
}

double cosine(const at::Tensor& got, const at::Tensor& want) {
  const auto g = got.to(at::kDouble).flatten();
  const auto w = want.flatten();
  return (g.dot(w) / (g.norm() * w.norm())).item<double>();
}

// The activations the integer products multiply, back in float64: d * q per block, plus e * r with
// e = d * residualStep where the blocks carry remainders; bytes and sixteen-bit words alike.
template <typename Code>
at::Tensor dequantizedActivations(const std::vector<Code>& q, const std::vector<float>& d, int64_t rows,
                                  int64_t columns, const std::vector<int8_t>* residuals = nullptr) {
  auto out = at::empty({rows, columns}, at::kDouble);
  auto o = out.accessor<double, 2>();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t c = 0; c < columns; ++c) {
      const float scale = d[static_cast<size_t>(i * columns / 32 + c / 32)];
      const auto at = static_cast<size_t>(i * columns + c);
      o[i][c] = static_cast<double>(scale) * q[at];
      if (residuals != nullptr) o[i][c] += static_cast<double>(scale * q4::residualStep) * (*residuals)[at];
    }
  }
  return out;
}

q4::PackedMatrix matrixOf(const Packed& p, int64_t groupSize) {
  q4::PackedMatrix m;
  m.weight = reinterpret_cast<const uint32_t*>(p.w.data_ptr<int32_t>());
  m.scales = p.scales.data_ptr();
  m.biases = p.biases.data_ptr();
  m.scaleType = p.scales.scalar_type() == at::kBFloat16 ? q4::ScaleType::bfloat16
                : p.scales.scalar_type() == at::kHalf   ? q4::ScaleType::float16
                                                         : q4::ScaleType::float32;
  m.rows = p.w.size(0);
  m.columns = p.w.size(1) * 8;
  m.groupSize = groupSize;
  return m;
}

TEST(IntegerProducts, QuantisedActivationsKeepEachBlockWithinHalfAStep) {
  // Blocks: Gaussian, one large outlier, all zeros, tiny values, and values that land on ties.
  auto x = at::randn({3, 160});
  x[1].narrow(0, 32, 32).zero_();
  x[1][70] = 1000.0f;
  x[2].narrow(0, 0, 32).mul_(1e-30);
  x[2].narrow(0, 32, 32).copy_(at::arange(32, at::kFloat) * 0.5f - 8.0f);
  std::vector<int8_t> q(3 * 160);
  std::vector<float> d(3 * 5), sums(3 * 5);
  q4::quantizeActivations(x.data_ptr<float>(), 0, 3, 160, q.data(), d.data(), sums.data());
  const auto back = dequantizedActivations(q, d, 3, 160);
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t b = 0; b < 5; ++b) {
      SCOPED_TRACE("row " + std::to_string(i) + " block " + std::to_string(b));
      const auto block = x[i].narrow(0, b * 32, 32).to(at::kDouble);
      const double most = block.abs().max().item<double>();
      const float scale = d[static_cast<size_t>(i * 5 + b)];
      EXPECT_NEAR(scale, most / 127.0, most * 1e-6);
      int largest = 0;
      int total = 0;
      for (int64_t c = 0; c < 32; ++c) {
        const int v = q[static_cast<size_t>(i * 160 + b * 32 + c)];
        largest = std::max(largest, std::abs(v));
        total += v;
      }
      // The block's extreme takes the full range; a block of zeros stays zero.
      EXPECT_EQ(largest, most > 0 ? 127 : 0);
      EXPECT_LE((back[i].narrow(0, b * 32, 32) - block).abs().max().item<double>(), 0.5 * scale * (1 + 1e-5));
      EXPECT_FLOAT_EQ(sums[static_cast<size_t>(i * 5 + b)], scale * static_cast<float>(total));
    }
  }
  // Every kernel quantises to the same bytes, scales and sums as the plain form, also where the values
  // lie near the ends of the float range (the largest floats, subnormals) or a block is not finite.
  {
    auto hostile = at::cat({x, at::randn({4, 160})});
    hostile[3].narrow(0, 0, 32).mul_(1e37);
    hostile[3][5] = std::numeric_limits<float>::max();
    hostile[3][6] = -std::numeric_limits<float>::max();
    hostile[4].narrow(0, 0, 32).mul_(1e-41);
    hostile[4].narrow(0, 32, 32).fill_(std::numeric_limits<float>::denorm_min());
    hostile[5][3] = std::numeric_limits<float>::infinity();
    hostile[5][40] = -std::numeric_limits<float>::infinity();
    hostile[5][100] = std::numeric_limits<float>::quiet_NaN();
    hostile[6].narrow(0, 64, 32).copy_(at::arange(32, at::kFloat) * 0.5f - 8.0f);  // ties
    const int64_t rows = hostile.size(0);
    std::vector<int8_t> plain(static_cast<size_t>(rows * 160));
    std::vector<float> plainScales(static_cast<size_t>(rows * 5)), plainSums(plainScales.size());
    q4::quantizeActivations(hostile.data_ptr<float>(), 0, rows, 160, plain.data(), plainScales.data(), plainSums.data(),
                            nullptr, q4::IntegerKernel::scalar);
    for (auto kernel : {q4::IntegerKernel::avx2, q4::IntegerKernel::avxvnni, q4::IntegerKernel::avx512vnni}) {
      if (!q4::supported(kernel)) continue;
      SCOPED_TRACE(q4::integerKernelName(kernel));
      std::vector<int8_t> got(plain.size(), int8_t{9});
      std::vector<float> gotScales(plainScales.size()), gotSums(plainScales.size());
      q4::quantizeActivations(hostile.data_ptr<float>(), 0, rows, 160, got.data(), gotScales.data(), gotSums.data(),
                              nullptr, kernel);
      EXPECT_EQ(got, plain);
      for (size_t b = 0; b < plainScales.size(); ++b) {
        SCOPED_TRACE(b);
        // Bit for bit, NaN included.
        EXPECT_EQ(std::memcmp(&gotScales[b], &plainScales[b], 4), 0) << gotScales[b] << " " << plainScales[b];
        EXPECT_EQ(std::memcmp(&gotSums[b], &plainSums[b], 4), 0) << gotSums[b] << " " << plainSums[b];
      }
    }
    // The packed rows of every packed form hold the same bytes, scales and sums (a weight group of
    // one block here) in their places, and zeros for the row past the last of the second group.
    for (auto kernel : {q4::IntegerKernel::avx2, q4::IntegerKernel::avxvnni, q4::IntegerKernel::avx512vnni}) {
      if (!q4::havePackedIntegerProducts(kernel)) continue;
      SCOPED_TRACE(std::string("packed by ") + q4::integerKernelName(kernel));
      constexpr int64_t columns = 160, blocks = 5;
      std::vector<unsigned char> buffer(q4::packedActivationsBytes(rows, columns, 32) + 63, 0xa5);
      auto* data = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(buffer.data()) + 63) & ~uintptr_t{63});
      q4::quantizeActivationsPacked(hostile.data_ptr<float>(), 0, rows, {data, rows, columns, 32}, kernel);
      const size_t groupBytes = q4::packedActivationsBytes(q4::packedGroupRows, columns, 32);
      const std::vector<int8_t> none(32, 0);
      for (int64_t i = 0; i < (rows + 3) / 4 * 4; ++i) {
        const unsigned char* group = data + static_cast<size_t>(i / 4) * groupBytes;
        const auto* scales = reinterpret_cast<const float*>(group + columns * 4);
        const float* sums = scales + blocks * 4;
        for (int64_t b = 0; b < blocks; ++b) {
          SCOPED_TRACE("packed row " + std::to_string(i) + " block " + std::to_string(b));
          const bool real = i < rows;
          const int8_t* want = real ? plain.data() + i * columns + b * 32 : none.data();
          EXPECT_EQ(std::memcmp(group + b * 128 + (i % 4) * 32, want, 32), 0);
          const float wantScale = real ? plainScales[static_cast<size_t>(i * blocks + b)] : 0.0f;
          const float wantSum = real ? plainSums[static_cast<size_t>(i * blocks + b)] : 0.0f;
          EXPECT_EQ(std::memcmp(&scales[b * 4 + i % 4], &wantScale, 4), 0) << scales[b * 4 + i % 4] << " " << wantScale;
          EXPECT_EQ(std::memcmp(&sums[b * 4 + i % 4], &wantSum, 4), 0) << sums[b * 4 + i % 4] << " " << wantSum;
        }
      }
    }
  }
  // With remainders the bytes are the same, every value is within half a remainder step, a hundredth
  // of bfloat16's rounding, and the sums are those of the two parts together.
  std::vector<int8_t> q2(q.size()), rest(q.size());
  std::vector<float> d2(d.size()), sums2(d.size());
  q4::quantizeActivations(x.data_ptr<float>(), 0, 3, 160, q2.data(), d2.data(), sums2.data(), rest.data());
  EXPECT_EQ(q2, q);
  EXPECT_EQ(d2, d);
  const auto both = dequantizedActivations(q2, d2, 3, 160, &rest);
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t b = 0; b < 5; ++b) {
      SCOPED_TRACE("remainders, row " + std::to_string(i) + " block " + std::to_string(b));
      const auto block = x[i].narrow(0, b * 32, 32).to(at::kDouble);
      const double step = d2[static_cast<size_t>(i * 5 + b)] * q4::residualStep;
      const double error = (both[i].narrow(0, b * 32, 32) - block).abs().max().item<double>();
      EXPECT_LE(error, 0.5 * step * (1 + 1e-3) + 1e-45);
      // Half a step of d / 254 is 1 / 64516 of the block's largest value; bfloat16 rounds that one value
      // by up to 1 / 512 of it.
      EXPECT_LE(error, block.abs().max().item<double>() / 60000);
      int total = 0;
      for (int64_t c = 0; c < 32; ++c) {
        const auto at = static_cast<size_t>(i * 160 + b * 32 + c);
        total += 254 * q2[at] + rest[at];
      }
      EXPECT_FLOAT_EQ(sums2[static_cast<size_t>(i * 5 + b)], static_cast<float>(step) * static_cast<float>(total));
    }
  }
  // A non-finite input is not hidden: its block's scale is NaN.
  auto bad = at::randn({1, 64});
  bad[0][40] = std::numeric_limits<float>::infinity();
  q4::quantizeActivations(bad.data_ptr<float>(), 0, 1, 64, q.data(), d.data(), sums.data());
  EXPECT_TRUE(std::isfinite(d[0]));
  EXPECT_TRUE(std::isnan(d[1]));
  // The same with remainders, for an infinity and a NaN: the block's scale and sum are NaN over bytes
  // of zero, and the finite block keeps its figures.
  for (const float value : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    bad[0][40] = value;
    std::fill(q.begin(), q.end(), int8_t{5});
    std::fill(rest.begin(), rest.end(), int8_t{5});
    q4::quantizeActivations(bad.data_ptr<float>(), 0, 1, 64, q.data(), d.data(), sums.data(), rest.data());
    EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(sums[0]));
    EXPECT_TRUE(std::isnan(d[1]) && std::isnan(sums[1]));
    for (int64_t c = 32; c < 64; ++c) {
      EXPECT_EQ(q[static_cast<size_t>(c)], 0);
      EXPECT_EQ(rest[static_cast<size_t>(c)], 0);
    }
  }
}

// Sixteen bits per value: each block's extreme takes the full range, every value is within half a step
// (1 / 65534 of the block's largest, about a hundredth of bfloat16's rounding of it), the sums are
// d * sum(q). Hostile blocks: zeros, a huge outlier, values near the float range's ends (the largest
// finite floats, subnormals), ties, and non-finite values, which show as NaN scales and sums.
TEST(IntegerProducts, SixteenBitActivationsKeepEachBlockWithinHalfAStep) {
  auto x = at::randn({4, 192});
  x[1].narrow(0, 32, 32).zero_();
  x[1][70] = 1000.0f;
  x[2].narrow(0, 0, 32).mul_(1e-30);
  x[2].narrow(0, 32, 32).copy_(at::arange(32, at::kFloat) * 0.5f - 8.0f);
  x[2].narrow(0, 64, 32).mul_(1e-41);  // subnormal values, with zeros among them
  x[2][64] = 0.0f;
  x[3].narrow(0, 0, 32).mul_(1e37);
  x[3][5] = std::numeric_limits<float>::max();
  x[3][6] = -std::numeric_limits<float>::max();
  x[3].narrow(0, 32, 32).fill_(std::numeric_limits<float>::denorm_min());
  std::vector<int16_t> q(4 * 192, int16_t{5});
  std::vector<float> d(4 * 6), sums(4 * 6);
  q4::quantizeActivationsWide(x.data_ptr<float>(), 0, 4, 192, q.data(), d.data(), sums.data());
  const auto back = dequantizedActivations(q, d, 4, 192);
  for (int64_t i = 0; i < 4; ++i) {
    for (int64_t b = 0; b < 6; ++b) {
      SCOPED_TRACE("row " + std::to_string(i) + " block " + std::to_string(b));
      const auto block = x[i].narrow(0, b * 32, 32).to(at::kDouble);
      const double most = block.abs().max().item<double>();
      const float scale = d[static_cast<size_t>(i * 6 + b)];
      ASSERT_TRUE(std::isfinite(scale));
      int largest = 0;
      int64_t total = 0;
      for (int64_t c = 0; c < 32; ++c) {
        const int v = q[static_cast<size_t>(i * 192 + b * 32 + c)];
        largest = std::max(largest, std::abs(v));
        total += v;
      }
      // Half a step of the scale as stored (rounded to float, whose relative error 32767 values can
      // multiply to a few thousandths of a step); where the block holds only subnormals the step is
      // coarse, or zero with the block, whose values are then under 32767 times the smallest float.
      const double error = (back[i].narrow(0, b * 32, 32) - block).abs().max().item<double>();
      EXPECT_LE(error, scale > 0 ? 0.505 * scale : most);
      EXPECT_LE(most, scale > 0 ? 32767.5 * scale : 32767 * 1.5e-45);
      if (most > 1e-30) {
        EXPECT_EQ(largest, 32767);
        EXPECT_NEAR(scale, most / 32767.0, most * 1e-6);
        EXPECT_LE(error, most / 60000);
      } else if (most == 0) {
        EXPECT_EQ(largest, 0);
      }
      EXPECT_FLOAT_EQ(sums[static_cast<size_t>(i * 6 + b)], scale * static_cast<float>(total));
    }
  }
  for (const float value : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()}) {
    auto bad = at::randn({1, 64});
    bad[0][40] = value;
    std::fill(q.begin(), q.end(), int16_t{5});
    q4::quantizeActivationsWide(bad.data_ptr<float>(), 0, 1, 64, q.data(), d.data(), sums.data());
    EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(sums[0]));
    EXPECT_TRUE(std::isnan(d[1]) && std::isnan(sums[1]));
    for (int64_t c = 32; c < 64; ++c) EXPECT_EQ(q[static_cast<size_t>(c)], 0);
  }
}

// Every kernel computes the product of the dequantised weights with the quantised activations: the
// integer sums are exact, so only float32 rounding of a few terms per block remains. Shapes cover
// partial panels of rows, input rows past one kernel tile (3; six for 16-bit values, eight for the bytes
// on 512-bit registers, with every remainder of those eight) and the kernels' sum tile (128), columns
// past one panel block (1024; 512 for 16-bit values) and past one pass of the packed kernel (16384, where
// the second pass starts from the first's sums), not a multiple of 256, every group size, and whole
// pairs of panels, which the packed forms write past the caches.
void expectKernelsMultiplyExactly(const std::vector<q4::IntegerKernel>& kernels) {
  struct Case {
    int64_t inputs, rows, columns, group;
    at::ScalarType scaleType;
  } cases[] = {{1, 16, 64, 64, at::kBFloat16},    {3, 5, 96, 32, at::kHalf},         {7, 37, 1088, 64, at::kBFloat16},
               {130, 20, 160, 32, at::kFloat},    {9, 16, 2176, 128, at::kBFloat16}, {5, 33, 384, 128, at::kHalf},
               {12, 16, 1088, 64, at::kBFloat16}, {14, 7, 256, 32, at::kHalf},       {6, 40, 17472, 64, at::kBFloat16},
               {10, 64, 1088, 64, at::kBFloat16}};
  for (const auto& c : cases) {
    const auto p = randomPacked(c.rows, c.columns, c.scaleType, c.group);
    const auto m = matrixOf(p, c.group);
    const auto x = at::randn({c.inputs, c.columns});
    const int64_t blocks = c.columns / 32;
    // Every kernel's product of a against the exact one, want, in a scratch buffer of the size asked
    // for; two extra output columns on either side must stay untouched.
    const auto check = [&](const q4::QuantizedActivations& a, const at::Tensor& want, const std::string& form) {
      std::vector<unsigned char> scratch(q4::integerScratchBytes(c.columns, a.words != nullptr) + 63);
      void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) & ~uintptr_t{63});
      for (const auto kernel : kernels) {
        SCOPED_TRACE(std::string(q4::integerKernelName(kernel)) + form + " inputs " + std::to_string(c.inputs) +
                     " rows " + std::to_string(c.rows) + " columns " + std::to_string(c.columns) + " group " +
                     std::to_string(c.group));
        auto y = at::full({c.inputs, c.rows + 4}, 7.0f);
        for (int64_t r0 = 0; r0 < c.rows; r0 += 16) {
          q4::integerRows(m, a, 0, c.inputs, r0, std::min<int64_t>(16, c.rows - r0), y.data_ptr<float>() + 2,
                          c.rows + 4, aligned, kernel);
        }
        EXPECT_TRUE(at::equal(y.narrow(1, 0, 2), at::full({c.inputs, 2}, 7.0f)));
        EXPECT_TRUE(at::equal(y.narrow(1, c.rows + 2, 2), at::full({c.inputs, 2}, 7.0f)));
        const auto got = y.narrow(1, 2, c.rows).to(at::kDouble);
        const double scale = want.abs().max().item<double>();
        EXPECT_LT((got - want).abs().max().item<double>(), 1e-5 * scale + 1e-6)
            << (got - want).abs().max().item<double>() << " of " << scale;
      }
    };
    // One byte per value, then a byte and its remainder.
    for (const bool remainders : {false, true}) {
      std::vector<int8_t> q(static_cast<size_t>(c.inputs * c.columns)), rest(q.size());
      std::vector<float> d(static_cast<size_t>(c.inputs * blocks)), sums(d.size());
      q4::quantizeActivations(x.data_ptr<float>(), 0, c.inputs, c.columns, q.data(), d.data(), sums.data(),
                              remainders ? rest.data() : nullptr);
      const q4::QuantizedActivations a{q.data(), d.data(), sums.data(), c.inputs, c.columns,
                                       remainders ? rest.data() : nullptr};
      const auto want = at::matmul(dequantizedActivations(q, d, c.inputs, c.columns, remainders ? &rest : nullptr),
                                   dequantized(p, c.group).t());
      check(a, want, remainders ? " with remainders" : "");
      // The packed forms of the AVX2, AVX-VNNI and AVX512-VNNI kernels, from the same bytes, scales and
      // sums. They add the same figures in the same order, so where several run they agree bit for bit.
      at::Tensor firstPacked;
      for (const auto kernel : {q4::IntegerKernel::avx2, q4::IntegerKernel::avxvnni, q4::IntegerKernel::avx512vnni}) {
        if (remainders || !q4::havePackedIntegerProducts(kernel)) continue;
        // A packed form runs where its kernel is among those asked for, and the later ones beside it.
        if (std::find(kernels.begin(), kernels.end(), kernel) == kernels.end() && !firstPacked.defined()) continue;
        SCOPED_TRACE(std::string("packed by ") + q4::integerKernelName(kernel) + " inputs " + std::to_string(c.inputs) +
                     " rows " + std::to_string(c.rows) + " columns " + std::to_string(c.columns) + " group " +
                     std::to_string(c.group));
        std::vector<unsigned char> packed(q4::packedActivationsBytes(c.inputs, c.columns, c.group) + 63);
        std::vector<unsigned char> scratch(q4::packedScratchBytes(c.columns, c.inputs) + 63);
        const auto alignedIn = [](std::vector<unsigned char>& v) {
          return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(v.data()) + 63) & ~uintptr_t{63});
        };
        const q4::PackedActivations pa{alignedIn(packed), c.inputs, c.columns, c.group};
        // In two calls, as threads split the rows: the first ends on a group of four.
        const int64_t split = std::min<int64_t>(c.inputs, 4);
        q4::quantizeActivationsPacked(x.data_ptr<float>(), 0, split, pa, kernel);
        q4::quantizeActivationsPacked(x.data_ptr<float>(), split, c.inputs - split, pa, kernel);
        auto y = at::full({c.inputs, c.rows + 4}, 7.0f);
        // Two panels a call: the shapes' rows end in the first panel, the second or a full pair.
        for (int64_t r0 = 0; r0 < c.rows; r0 += q4::packedWeightRows) {
          q4::packedIntegerRows(m, pa, r0, std::min(q4::packedWeightRows, c.rows - r0), y.data_ptr<float>() + 2,
                                c.rows + 4, alignedIn(scratch), kernel);
        }
        EXPECT_TRUE(at::equal(y.narrow(1, 0, 2), at::full({c.inputs, 2}, 7.0f)));
        EXPECT_TRUE(at::equal(y.narrow(1, c.rows + 2, 2), at::full({c.inputs, 2}, 7.0f)));
        const auto got = y.narrow(1, 2, c.rows).to(at::kDouble);
        const double scale = want.abs().max().item<double>();
        EXPECT_LT((got - want).abs().max().item<double>(), 1e-5 * scale + 1e-6)
            << (got - want).abs().max().item<double>() << " of " << scale;
        // Whole pairs into lines of their own: the sums bypass the caches, and are the same.
        if (c.rows % q4::packedWeightRows == 0) {
          std::vector<float> lines(static_cast<size_t>(c.inputs * c.rows + 16), 7.0f);
          auto* line = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(lines.data()) + 63) & ~uintptr_t{63});
          for (int64_t r0 = 0; r0 < c.rows; r0 += q4::packedWeightRows) {
            q4::packedIntegerRows(m, pa, r0, q4::packedWeightRows, line, c.rows, alignedIn(scratch), kernel);
          }
          EXPECT_TRUE(at::equal(at::from_blob(line, {c.inputs, c.rows}), y.narrow(1, 2, c.rows)));
        }
        if (firstPacked.defined()) {
          EXPECT_TRUE(at::equal(y, firstPacked)) << (y - firstPacked).abs().max().item<float>();
        } else {
          firstPacked = y;
        }
        // A view of the rows from the second group on, as a task of half the rows takes them: the
        // same sums for those rows, and the rows before it untouched.
        if (c.inputs > q4::packedGroupRows) {
          const int64_t from = q4::packedGroupRows;
          const q4::PackedActivations rest{
              static_cast<const unsigned char*>(pa.data) + q4::packedActivationsBytes(from, c.columns, c.group),
              c.inputs - from, c.columns, c.group};
          auto z = at::full({c.inputs, c.rows + 4}, 7.0f);
          for (int64_t r0 = 0; r0 < c.rows; r0 += q4::packedWeightRows) {
            q4::packedIntegerRows(m, rest, r0, std::min(q4::packedWeightRows, c.rows - r0),
                                  z.data_ptr<float>() + from * (c.rows + 4) + 2, c.rows + 4, alignedIn(scratch),
                                  kernel);
          }
          EXPECT_TRUE(at::equal(z.narrow(0, 0, from), at::full({from, c.rows + 4}, 7.0f)));
          EXPECT_TRUE(at::equal(z.narrow(0, from, c.inputs - from), y.narrow(0, from, c.inputs - from)));
        }
      }
    }
    // Sixteen bits per value, through codes widened to 16 bits.
    std::vector<int16_t> words(static_cast<size_t>(c.inputs * c.columns));
    std::vector<float> d(static_cast<size_t>(c.inputs * blocks)), sums(d.size());
    q4::quantizeActivationsWide(x.data_ptr<float>(), 0, c.inputs, c.columns, words.data(), d.data(), sums.data());
    q4::QuantizedActivations a{nullptr, d.data(), sums.data(), c.inputs, c.columns};
    a.words = words.data();
    check(a, at::matmul(dequantizedActivations(words, d, c.inputs, c.columns), dequantized(p, c.group).t()), " sixteen bits");
  }
}

TEST(IntegerProducts, KernelsMultiplyTheQuantisedActivationsExactly) {
  std::vector<q4::IntegerKernel> kernels = {q4::IntegerKernel::scalar};
  if (q4::supported(q4::IntegerKernel::avx2)) {
    kernels.push_back(q4::IntegerKernel::avx2);
  } else {
    std::printf("note: this CPU has no AVX2; only the plain form is checked here\n");
  }
  expectKernelsMultiplyExactly(kernels);
}

// The vpdpbusd and vpdpwssd forms (AVX-VNNI, AVX512-VNNI), compiled whatever the CPU and chosen at run
// time, against the same exact products.
TEST(IntegerProducts, VnniFormsMultiplyTheQuantisedActivationsExactly) {
  std::vector<q4::IntegerKernel> kernels;
  std::string missing;
  for (auto k : {q4::IntegerKernel::avxvnni, q4::IntegerKernel::avx512vnni}) {
    if (q4::supported(k)) {
      kernels.push_back(k);
    } else {
      missing += std::string(missing.empty() ? "" : " and ") + q4::integerKernelName(k);
    }
  }
  if (kernels.empty()) GTEST_SKIP() << "this CPU has no " << missing << ": the VNNI forms cannot run here";
  if (!missing.empty()) std::printf("note: this CPU has no %s; that form is not checked here\n", missing.c_str());
  expectKernelsMultiplyExactly(kernels);
}

// Against the float32 product, the integer one differs by its quantised activations alone; the
// bfloat16 products differ by rounding both operands. With a byte and its remainder per value the
// integer product stays far inside the bfloat16 products' difference; with one byte per block value
// (the default) it differs three to four times as much (8 bits per block against bfloat16's 8-bit
// significands per value), still within the same tolerance. Bias on and off through the linear layer.
// Seeded: the figures do not depend on the tests run before.
TEST(IntegerProducts, StayWithinBFloat16ToleranceOfTheFloat32Products) {
  at::manual_seed(67);
  struct Case {
    std::vector<int64_t> shape;
    int64_t rows, group;
    at::ScalarType scaleType;
    bool bias;
  } cases[] = {{{17, 96}, 40, 32, at::kBFloat16, true},      {{3, 61, 160}, 70, 32, at::kHalf, false},
               {{257, 384}, 33, 64, at::kBFloat16, false},   {{33, 1088}, 100, 64, at::kFloat, true},
               {{2, 150, 640}, 48, 128, at::kBFloat16, true}, {{301, 2176}, 24, 128, at::kBFloat16, false}};
  for (const auto& c : cases) {
    const int64_t k = c.shape.back();
    SCOPED_TRACE("columns " + std::to_string(k) + " rows " + std::to_string(c.rows) + " group " +
                 std::to_string(c.group));
    const auto p = randomPacked(c.rows, k, c.scaleType, c.group);
    Linear layer;
    layer.weight = p.w;
    layer.scales = p.scales;
    layer.biases = p.biases;
    layer.groupSize = c.group;
    if (c.bias) layer.bias = at::randn({c.rows});
    // Activations with a spread of block magnitudes, as the residual stream has.
    const auto x = at::randn(c.shape) * at::exp(at::randn({k}) * 0.7);
    const auto w = dequantized(p, c.group);
    auto exact = at::matmul(x.to(at::kDouble), w.t());
    if (c.bias) exact += layer.bias.to(at::kDouble);
    const auto bfloat16 = at::matmul(x.to(at::kBFloat16).to(at::kDouble), w.to(at::kBFloat16).to(at::kDouble).t()) +
                          (c.bias ? layer.bias.to(at::kDouble) : at::zeros({c.rows}, at::kDouble));
    auto integer = quantizedMatmulInteger(x, p.w, p.scales, p.biases, c.group, 4, IntegerActivations::twoBytes);
    auto oneByte = quantizedMatmulInteger(x, p.w, p.scales, p.biases, c.group);
    auto wide = quantizedMatmulInteger(x, p.w, p.scales, p.biases, c.group, 4, IntegerActivations::sixteenBits);
    if (c.bias) {
      integer = integer + layer.bias;
      oneByte = oneByte + layer.bias;
      wide = wide + layer.bias;
    }
    const auto float32 = layer(x);
    const double bfloat16Error = relativeL2(bfloat16, exact);
    const double integerError = relativeL2(integer, exact);
    const double oneByteError = relativeL2(oneByte, exact);
    std::printf("columns %lld group %lld: relative L2 against float64, float32 %.2e, bfloat16 %.2e, integer %.2e "
                "(one byte %.2e); cosine integer %.8f\n",
                static_cast<long long>(k), static_cast<long long>(c.group), relativeL2(float32, exact), bfloat16Error,
                integerError, oneByteError, cosine(integer, exact));
    EXPECT_LT(relativeL2(float32, exact), 1e-5);
    EXPECT_LT(bfloat16Error, 1e-2);
    EXPECT_LT(integerError, 0.05 * bfloat16Error);
    EXPECT_GT(cosine(integer, exact), 0.9999999);
    EXPECT_LT(oneByteError, 1e-2);
    EXPECT_LT(oneByteError, 5.0 * bfloat16Error);
    EXPECT_GT(cosine(oneByte, exact), 0.9999);
    const double wideError = relativeL2(wide, exact);
    std::printf("  sixteen bits relative L2 %.2e\n", wideError);
    EXPECT_LT(wideError, 0.05 * bfloat16Error);
    EXPECT_GT(cosine(wide, exact), 0.9999999);
    // The layer at the model's precision multiplies through integer products where the CPU has them and
    // either lacks native bfloat16 products or multiplies bytes on 512-bit registers (without AMX), or
    // where a kind of them is named: one byte per activation by default, a byte and its remainder with
    // VARDEL_WORKER_INTEGER_PRODUCTS=two-bytes (or 1), 16 bits with =sixteen-bits; =bfloat16 takes
    // native bfloat16 products, and =0 float32 ones where bfloat16 is not native (native bfloat16 ones
    // where it is). float32 products stay selectable.
    const auto chosen = layer(x, ProductPrecision::bfloat16);
    EXPECT_TRUE(at::equal(layer(x, ProductPrecision::float32), float32));
    // VARDEL_WORKER_INTEGER_KERNEL names the kernel where the CPU runs it (its own CTest entry, avx2).
    const char* kernelAsked = std::getenv("VARDEL_WORKER_INTEGER_KERNEL");
    if (kernelAsked != nullptr && std::string_view(kernelAsked) == "avx2" && q4::supported(q4::IntegerKernel::avx2)) {
      EXPECT_EQ(q4::bestIntegerKernel(), q4::IntegerKernel::avx2);
      EXPECT_STREQ(integerProductKernel(), "avx2");
    }
    const char* asked = std::getenv("VARDEL_WORKER_INTEGER_PRODUCTS");
    const std::string_view setting = asked != nullptr ? asked : "";
    const bool named = setting == "one-byte" || setting == "two-bytes" || setting == "1" || setting == "sixteen-bits";
    const bool bytesOutrun = q4::bestIntegerKernel() == q4::IntegerKernel::avx512vnni && !haveAmxBFloat16();
    const bool float32Asked = setting == "0" || setting == "float32" || !haveIntegerProducts();
    if (float32Asked && !haveFastBFloat16Gemm()) {
      EXPECT_EQ(modelPrecisionRoad(), ModelPrecisionRoad::float32);
      EXPECT_TRUE(at::equal(chosen, float32));
    } else if (haveFastBFloat16Gemm() && (float32Asked || (!named && (setting == "bfloat16" || !bytesOutrun)))) {
      EXPECT_EQ(modelPrecisionRoad(), ModelPrecisionRoad::bfloat16);
    } else {
      EXPECT_EQ(modelPrecisionRoad(), ModelPrecisionRoad::integer);
      const auto& want = setting == "sixteen-bits"                 ? wide
                         : setting == "two-bytes" || setting == "1" ? integer
                                                                    : oneByte;
      EXPECT_TRUE(at::equal(chosen, want));
      EXPECT_FALSE(at::equal(chosen, float32));
    }
  }
}

// Input rows past one chunk of the parallel loop (2048) and past several tiles (512), over two weights
// of one input: each output row is the product of its own quantised input row.
TEST(IntegerProducts, ManyInputRowsSpanChunksAndTiles) {
  const int64_t inputs = 2600;
  const int64_t k = 96;
  const auto x = at::randn({inputs, k});
  const std::vector<Packed> weights = {randomPacked(35, k, at::kBFloat16, 32), randomPacked(16, k, at::kHalf, 32)};
  for (const auto activations :
       {IntegerActivations::oneByte, IntegerActivations::twoBytes, IntegerActivations::sixteenBits}) {
    const bool remainders = activations == IntegerActivations::twoBytes;
    const bool wide = activations == IntegerActivations::sixteenBits;
    SCOPED_TRACE(wide ? "sixteen bits" : remainders ? "two bytes" : "one byte");
    std::vector<int8_t> q(static_cast<size_t>(inputs * k)), rest(q.size());
    std::vector<int16_t> words(q.size());
    std::vector<float> d(static_cast<size_t>(inputs * k / 32)), sums(d.size());
    if (wide) {
      q4::quantizeActivationsWide(x.data_ptr<float>(), 0, inputs, k, words.data(), d.data(), sums.data());
    } else {
      q4::quantizeActivations(x.data_ptr<float>(), 0, inputs, k, q.data(), d.data(), sums.data(),
                              remainders ? rest.data() : nullptr);
    }
    const auto quantised = wide ? dequantizedActivations(words, d, inputs, k)
                                : dequantizedActivations(q, d, inputs, k, remainders ? &rest : nullptr);
    const auto got = quantizedMatmulsInteger(x.view({2, 1300, k}),
                                             {{weights[0].w, weights[0].scales, weights[0].biases},
                                              {weights[1].w, weights[1].scales, weights[1].biases}},
                                             32, activations);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto want = at::matmul(quantised, dequantized(weights[i], 32).t());
      ASSERT_EQ(got[i].sizes(), (at::IntArrayRef{2, 1300, weights[i].w.size(0)}));
      const auto flat = got[i].reshape({inputs, -1}).to(at::kDouble);
      EXPECT_LT((flat - want).abs().max().item<double>(), 1e-5 * want.abs().max().item<double>()) << "weight " << i;
      // The single-weight product is the same computation.
      EXPECT_TRUE(at::equal(got[i], quantizedMatmulInteger(x.view({2, 1300, k}), weights[i].w, weights[i].scales,
                                                           weights[i].biases, 32, 4, activations)));
    }
  }
}

// Rows of many columns come in several chunks of packed rows (on AVX512-VNNI each chunk is packed
// while the one before it is multiplied): every output row is the same as when its rows are
// multiplied alone, in one chunk, whichever chunk and half of a chunk it was in, and close to the
// float32 products. Three chunks of 4096 columns, so that the first of the two buffers the chunks are
// packed into is packed again; two weights of one input, the first ending in a partial pair of panels.
TEST(IntegerProducts, RowsInSeveralChunksKeepTheirOwnProducts) {
  c10::InferenceMode guard;
  at::manual_seed(83);
  const int64_t inputs = 3200, k = 4096, slice = 500;
  const auto x = at::randn({inputs, k}) * at::exp(at::randn({k}) * 0.7);
  const std::vector<Packed> weights = {randomPacked(40, k, at::kBFloat16, 64), randomPacked(32, k, at::kBFloat16, 64)};
  const auto got = quantizedMatmulsInteger(
      x, {{weights[0].w, weights[0].scales, weights[0].biases}, {weights[1].w, weights[1].scales, weights[1].biases}});
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("weight " + std::to_string(i));
    EXPECT_TRUE(at::equal(got[i], quantizedMatmulInteger(x, weights[i].w, weights[i].scales, weights[i].biases)));
    for (int64_t first = 0; first < inputs; first += slice) {
      const int64_t rows = std::min(slice, inputs - first);
      SCOPED_TRACE("rows from " + std::to_string(first));
      const auto alone = quantizedMatmulInteger(x.narrow(0, first, rows).contiguous(), weights[i].w, weights[i].scales,
                                                weights[i].biases);
      EXPECT_TRUE(at::equal(got[i].narrow(0, first, rows), alone));
    }
    const auto float32 = quantizedMatmul(x, weights[i].w, weights[i].scales, weights[i].biases);
    EXPECT_LT(relativeL2(got[i], float32.to(at::kDouble)), 1e-2);
  }
  // On one thread each loop is one call over all its tasks, pairs and packing alike.
  const int threads = RowPool::threads();
  RowPool::setThreads(1);
  const auto one = quantizedMatmulsInteger(
      x, {{weights[0].w, weights[0].scales, weights[0].biases}, {weights[1].w, weights[1].scales, weights[1].biases}});
  RowPool::setThreads(threads);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(at::equal(one[i], got[i])) << "weight " << i;
}

TEST(IntegerProducts, FewRowsAndNonFiniteInputs) {
  // Up to 16 input rows take the float32 products, which read the weights once for all of them.
  const auto p = randomPacked(40, 256, at::kBFloat16, 64);
  const auto few = at::randn({16, 256});
  EXPECT_TRUE(at::equal(quantizedMatmulInteger(few, p.w, p.scales, p.biases), quantizedMatmul(few, p.w, p.scales, p.biases)));
  // An infinite input spoils the outputs it reaches instead of disappearing into a finite scale.
  auto x = at::randn({20, 256});
  x[3][100] = std::numeric_limits<float>::infinity();
  const auto y = quantizedMatmulInteger(x, p.w, p.scales, p.biases);
  EXPECT_FALSE(at::isfinite(y[3]).any().item<bool>());
  EXPECT_TRUE(at::isfinite(y.narrow(0, 4, 16)).all().item<bool>());
  EXPECT_THROW(quantizedMatmulInteger(at::randn({20, 128}), p.w, p.scales, p.biases), std::invalid_argument);
  // Every form: an infinity and a NaN spoil only their own output rows, a row of zeros gives the
  // weights' product with zeros (exactly zero), a row of huge values stays finite and close to float32;
  // a weight whose columns are no whole number of groups (40 columns, groups of 32) is refused.
  const auto ragged = randomPacked(8, 40, at::kBFloat16, 32);
  for (const auto activations :
       {IntegerActivations::oneByte, IntegerActivations::twoBytes, IntegerActivations::sixteenBits}) {
    SCOPED_TRACE(static_cast<int>(activations));
    auto hostile = at::randn({24, 256});
    hostile[1][7] = std::numeric_limits<float>::infinity();
    hostile[2][200] = std::numeric_limits<float>::quiet_NaN();
    hostile[4].zero_();
    hostile[5].mul_(1e30);
    hostile[6].mul_(1e-41);  // subnormal, with a zero among them
    hostile[6][9] = 0.0f;
    const auto got = quantizedMatmulInteger(hostile, p.w, p.scales, p.biases, 64, 4, activations);
    EXPECT_FALSE(at::isfinite(got[1]).any().item<bool>());
    EXPECT_FALSE(at::isfinite(got[2]).any().item<bool>());
    EXPECT_TRUE(at::equal(got[4], at::zeros({40})));
    EXPECT_TRUE(at::isfinite(got.narrow(0, 3, 1)).all().item<bool>());
    EXPECT_TRUE(at::isfinite(got.narrow(0, 4, 20)).all().item<bool>());
    const auto float32 = quantizedMatmul(hostile, p.w, p.scales, p.biases);
    EXPECT_LT(relativeL2(got[5], float32[5].to(at::kDouble)), 2e-2);
    EXPECT_LT(relativeL2(got.narrow(0, 7, 17), float32.narrow(0, 7, 17).to(at::kDouble)), 2e-2);
    EXPECT_THROW(quantizedMatmulInteger(at::randn({20, 40}), ragged.w, ragged.scales, ragged.biases, 32, 4, activations),
                 std::invalid_argument);
  }
}

// The accuracy rule of the default road, at every released layer shape (Z-Image's transformer, klein
// 4B's double- and single-stream blocks, the Qwen3 4B text encoder): random dense bfloat16 weights,
// quantised as the converter does, multiply 64 rows of activations with a spread of magnitudes, and
// the integer products of one byte per activation differ from the float32 products on the same 4-bit
// weights by at most a tenth of what the 4-bit weights differ from the dense ones. Seeded.
TEST(IntegerProducts, OneByteCostsATenthOfTheQuantisationAtTheReleasedShapes) {
  if (!haveIntegerProducts()) GTEST_SKIP() << "this CPU has no integer products (AVX2)";
  c10::InferenceMode guard;
  at::manual_seed(79);
  struct Shape {
    const char* layer;
    int64_t out, in;
  } shapes[] = {{"Z-Image attention", 3840, 3840},          {"Z-Image feed-forward in", 10240, 3840},
                {"Z-Image feed-forward out", 3840, 10240},   {"klein 4B attention", 3072, 3072},
                {"klein 4B feed-forward in", 18432, 3072},   {"klein 4B feed-forward out", 3072, 9216},
                {"klein 4B single-stream in", 27648, 3072},  {"klein 4B single-stream out", 3072, 12288},
                {"text encoder query", 4096, 2560},          {"text encoder key and value", 1024, 2560},
                {"text encoder output", 2560, 4096},         {"text encoder gate and up", 9728, 2560},
                {"text encoder down", 2560, 9728}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.layer);
    const auto dense = (at::randn({shape.out, shape.in}) / std::sqrt(static_cast<double>(shape.in))).to(at::kBFloat16);
    const QuantizedWeight q = quantize(dense, 64, 4);
    const auto x = at::randn({64, shape.in}) * at::exp(at::randn({shape.in}) * 0.7);
    const auto unquantised = matmulTransposed(x, dense.to(at::kFloat));
    const auto float32 = quantizedMatmul(x, q.weight, q.scales, q.biases);
    const auto integer = quantizedMatmulInteger(x, q.weight, q.scales, q.biases);
    const double quantisation = relativeL2(float32, unquantised.to(at::kDouble));
    const double products = relativeL2(integer, float32.to(at::kDouble));
    std::printf("%s [%lld x %lld]: one byte per activation against float32 %.2e, the 4-bit weights against the "
                "dense ones %.2e (%.1f times as much)\n",
                shape.layer, static_cast<long long>(shape.out), static_cast<long long>(shape.in), products,
                quantisation, quantisation / products);
    EXPECT_GT(quantisation, 0.01);
    EXPECT_GT(products, 0.0);
    EXPECT_LE(products, 0.1 * quantisation);
  }
}

}  // namespace
}  // namespace lumagen
