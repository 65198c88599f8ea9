#include "LocalWorker/model-core/tensor/q4_kernels.h"

#include <omp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "LocalWorker/model-core/tensor/row_pool.h"

namespace lumagen {
namespace {

using q4::InstructionSet;
using q4::ScaleType;

std::vector<InstructionSet> supportedSets() {
  std::vector<InstructionSet> sets;
  for (auto isa : {InstructionSet::scalar, InstructionSet::avx2, InstructionSet::avx512}) {
    if (q4::supported(isa)) sets.push_back(isa);
  }
  return sets;
}

uint16_t halfBits(float f) {
  // Truncated to half precision; the values used here are normal halves. The reference reads the
  // stored bits back, so the rounding does not matter.
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  const uint32_t sign = (u >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((u >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = (u >> 13) & 0x3FFu;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | mantissa);
}

// A random packed matrix with its scales and biases stored as the given type, and the exact value of
// every scale and bias as the kernels see them.
struct Matrix {
  std::vector<uint32_t> words;
  std::vector<uint16_t> scales16, biases16;
  std::vector<float> scales32, biases32;
  std::vector<double> scale, bias;
  q4::PackedMatrix packed;

  Matrix(int64_t rows, int64_t columns, ScaleType type, uint32_t seed) {
    std::mt19937 rng(seed);
    words.resize(static_cast<size_t>(rows * columns / 8));
    for (auto& w : words) w = rng();
    const size_t groups = static_cast<size_t>(rows * columns / 64);
    std::uniform_real_distribution<float> scaleDist(0.001f, 0.02f), biasDist(-0.1f, 0.0f);
    for (size_t g = 0; g < groups; ++g) {
      const float s = scaleDist(rng), b = biasDist(rng);
      if (type == ScaleType::float32) {
        scales32.push_back(s);
        biases32.push_back(b);
        scale.push_back(s);
        bias.push_back(b);
      } else if (type == ScaleType::float16) {
        scales16.push_back(halfBits(s));
        biases16.push_back(halfBits(b));
        scale.push_back(q4::halfToFloat(scales16.back()));
        bias.push_back(q4::halfToFloat(biases16.back()));
      } else {
        uint32_t us, ub;
        std::memcpy(&us, &s, 4);
        std::memcpy(&ub, &b, 4);
        scales16.push_back(static_cast<uint16_t>(us >> 16));
        biases16.push_back(static_cast<uint16_t>(ub >> 16));
        us = static_cast<uint32_t>(scales16.back()) << 16;
        ub = static_cast<uint32_t>(biases16.back()) << 16;
        float fs, fb;
        std::memcpy(&fs, &us, 4);
        std::memcpy(&fb, &ub, 4);
        scale.push_back(fs);
        bias.push_back(fb);
      }
    }
    packed.weight = words.data();
    packed.scales = type == ScaleType::float32 ? static_cast<const void*>(scales32.data()) : scales16.data();
    packed.biases = type == ScaleType::float32 ? static_cast<const void*>(biases32.data()) : biases16.data();
    packed.scaleType = type;
    packed.rows = rows;
    packed.columns = columns;
    packed.groupSize = 64;
  }

  // Straight from the packing rule: code c of column k is nibble k % 8 of word k / 8, lowest first.
  double value(int64_t row, int64_t column) const {
    const uint32_t word = words[static_cast<size_t>(row * (packed.columns / 8) + column / 8)];
    const uint32_t code = (word >> (4 * (column % 8))) & 15u;
    const size_t g = static_cast<size_t>(row * (packed.columns / 64) + column / 64);
    return scale[g] * code + bias[g];
  }
};

const char* typeName(ScaleType t) {
  return t == ScaleType::bfloat16 ? "bf16" : t == ScaleType::float16 ? "f16" : "f32";
}

TEST(Q4Kernels, FusedRowsMatchTheDequantisedProductInEveryInstructionSet) {
  // Rows not a multiple of the four-row blocks; group counts odd (an unpaired last group), below one
  // block of sixteen and past it with a partial block; inputs 1 (the single-input kernel) and counts
  // that leave partial blocks of four inputs.
  struct Case {
    int64_t inputs, rows, columns;
  } cases[] = {{1, 13, 576}, {1, 37, 1344}, {1, 8, 64}, {2, 9, 1344}, {3, 5, 2560}, {5, 7, 576}, {16, 6, 128}};
  for (auto type : {ScaleType::bfloat16, ScaleType::float16, ScaleType::float32}) {
    for (const auto& c : cases) {
      const Matrix m(c.rows, c.columns, type, static_cast<uint32_t>(c.rows * 7 + c.columns));
      std::mt19937 rng(42);
      std::normal_distribution<float> normal;
      std::vector<float> x(static_cast<size_t>(c.inputs * c.columns));
      for (auto& v : x) v = normal(rng);
      std::vector<double> want(static_cast<size_t>(c.inputs * c.rows), 0.0);
      for (int64_t i = 0; i < c.inputs; ++i) {
        for (int64_t r = 0; r < c.rows; ++r) {
          double sum = 0.0;
          for (int64_t k = 0; k < c.columns; ++k) sum += x[static_cast<size_t>(i * c.columns + k)] * m.value(r, k);
          want[static_cast<size_t>(i * c.rows + r)] = sum;
        }
      }
      for (auto isa : supportedSets()) {
        std::vector<float> permuted(x.size()), sums(static_cast<size_t>(c.inputs * c.columns / 64));
        q4::prepareInputs(x.data(), c.inputs, c.columns, 64, permuted.data(), sums.data(), isa);
        // Two calls over a split of the rows, as the row pool makes them; y has a wider row stride.
        const int64_t ldy = c.rows + 3;
        std::vector<float> y(static_cast<size_t>(c.inputs * ldy), -1234.0f);
        const int64_t split = c.rows / 2 + 1;
        q4::fusedRows(m.packed, permuted.data(), sums.data(), c.inputs, 0, split, y.data(), ldy, isa);
        q4::fusedRows(m.packed, permuted.data(), sums.data(), c.inputs, split, c.rows - split, y.data(), ldy, isa);
        double worst = 0.0;
        for (int64_t i = 0; i < c.inputs; ++i) {
          for (int64_t r = 0; r < c.rows; ++r) {
            const double w = want[static_cast<size_t>(i * c.rows + r)];
            worst = std::max(worst, std::abs(y[static_cast<size_t>(i * ldy + r)] - w) / (1e-3 + 1e-4 * std::abs(w)));
          }
          for (int64_t r = c.rows; r < ldy; ++r) EXPECT_EQ(y[static_cast<size_t>(i * ldy + r)], -1234.0f);
        }
        EXPECT_LE(worst, 1.0) << q4::instructionSetName(isa) << " " << typeName(type) << " inputs " << c.inputs
                              << " rows " << c.rows << " columns " << c.columns;
      }
    }
  }
}

TEST(Q4Kernels, BFloat16InputsGiveTheFloat32Result) {
  if (!q4::haveBFloat16Dot()) GTEST_SKIP() << "this CPU has no AVX512-BF16";
  // Inputs exactly representable in bfloat16; the same cases as the float32 kernels, odd group counts
  // (the unpaired group) and partial blocks of rows and inputs included.
  struct Case {
    int64_t inputs, rows, columns;
  } cases[] = {{1, 13, 576}, {1, 37, 1344}, {2, 9, 1344}, {3, 5, 2560}, {5, 7, 576}, {16, 6, 128}};
  for (auto type : {ScaleType::bfloat16, ScaleType::float16}) {
    for (const auto& c : cases) {
      const Matrix m(c.rows, c.columns, type, static_cast<uint32_t>(c.rows + c.columns));
      std::mt19937 rng(7);
      std::normal_distribution<float> normal;
      std::vector<uint16_t> xb(static_cast<size_t>(c.inputs * c.columns));
      std::vector<float> x(xb.size());
      for (size_t j = 0; j < xb.size(); ++j) {
        const float v = normal(rng);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        xb[j] = static_cast<uint16_t>(u >> 16);
        u = static_cast<uint32_t>(xb[j]) << 16;
        std::memcpy(&x[j], &u, 4);
      }
      std::vector<uint16_t> permuted(xb.size());
      std::vector<float> sums(static_cast<size_t>(c.inputs * c.columns / 64));
      q4::prepareInputsBFloat16(xb.data(), c.inputs, c.columns, permuted.data(), sums.data());
      std::vector<float> y(static_cast<size_t>(c.inputs * c.rows));
      q4::fusedRowsBFloat16(m.packed, permuted.data(), sums.data(), c.inputs, 0, c.rows, y.data(), c.rows);
      double worst = 0.0;
      for (int64_t i = 0; i < c.inputs; ++i) {
        for (int64_t r = 0; r < c.rows; ++r) {
          double want = 0.0;
          for (int64_t k = 0; k < c.columns; ++k) want += x[static_cast<size_t>(i * c.columns + k)] * m.value(r, k);
          worst = std::max(worst, std::abs(y[static_cast<size_t>(i * c.rows + r)] - want) / (1e-3 + 1e-4 * std::abs(want)));
        }
      }
      EXPECT_LE(worst, 1.0) << typeName(type) << " inputs " << c.inputs << " rows " << c.rows << " columns "
                            << c.columns;
    }
  }
}

TEST(Q4Kernels, DequantisedRowsAgreeAcrossInstructionSets) {
  for (auto type : {ScaleType::bfloat16, ScaleType::float16, ScaleType::float32}) {
    const Matrix m(5, 1344, type, 7);
    const int64_t columns = m.packed.columns;
    for (auto isa : supportedSets()) {
      const std::string what = std::string(q4::instructionSetName(isa)) + " " + typeName(type);
      std::vector<float> f(static_cast<size_t>(3 * columns));
      q4::dequantizeRows(m.packed, 1, 3, f.data(), isa);
      // bfloat16 rows into a buffer with a wider stride: the gap between rows stays untouched.
      const int64_t ld = columns + 8;
      std::vector<uint16_t> b(static_cast<size_t>(3 * ld), 0xABCD);
      q4::dequantizeRowsBFloat16(m.packed, 1, 3, b.data(), ld, isa);
      for (int64_t r = 0; r < 3; ++r) {
        for (int64_t k = 0; k < columns; ++k) {
          const double want = m.value(1 + r, k);
          const float got = f[static_cast<size_t>(r * columns + k)];
          ASSERT_NEAR(got, want, 1e-6 + 1e-6 * std::abs(want)) << what << " row " << r << " column " << k;
          const uint32_t bits = static_cast<uint32_t>(b[static_cast<size_t>(r * ld + k)]) << 16;
          float rounded;
          std::memcpy(&rounded, &bits, 4);
          // Nearest bfloat16: within half a bfloat16 step (2^-8 relative) of the exact value.
          ASSERT_LE(std::abs(rounded - want), std::abs(want) * (1.0 / 256) + 1e-12) << what << " column " << k;
        }
        for (int64_t k = columns; k < ld; ++k) EXPECT_EQ(b[static_cast<size_t>(r * ld + k)], 0xABCD) << what;
      }
    }
  }
}

TEST(RowPool, CoversEveryRowOnceAlsoNestedAndFromTwoCallers) {
  RowPool::setThreads(4);
  EXPECT_EQ(RowPool::threads(), 4);
  for (int64_t count : {1, 15, 16, 17, 1000, 10007}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
    RowPool::forRows(count, 16, [&](int64_t begin, int64_t end) {
      ASSERT_LT(begin, end);
      for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    });
    for (int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << count << " " << i;
  }
  // A run inside a run, and two threads calling at once: each still covers its range exactly once.
  std::atomic<int64_t> total{0};
  auto twoLevels = [&] {
    RowPool::forRows(64, 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        RowPool::forRows(100, 10, [&](int64_t b, int64_t e) { total.fetch_add(e - b); });
      }
    });
  };
  std::thread other(twoLevels);
  twoLevels();
  other.join();
  EXPECT_EQ(total.load(), 2 * 64 * 100);

  // The pool is OpenMP's, the one ATen runs on: the row loops run as an OpenMP team, not on threads
  // of their own.
  std::mutex lock;
  std::set<int> members;
  bool allInTeam = true;
  RowPool::forRows(4096, 1, [&](int64_t, int64_t) {
    {
      std::lock_guard guard(lock);
      members.insert(omp_get_thread_num());
      allInTeam = allInTeam && omp_in_parallel();
    }
    // Long enough chunks that the other threads arrive before the caller has taken them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_TRUE(allInTeam);
  EXPECT_GT(members.size(), 1u);
  EXPECT_LE(*members.rbegin(), 3);  // four threads, the caller included
  RowPool::setThreads(0);
}

// Chunks shrink towards the end of a loop, down to the grain, so that no member of the team is left
// waiting for a large last chunk of another; before that they are of one size.
TEST(RowPool, ChunksShrinkToTheGrainTowardsTheEnd) {
  RowPool::setThreads(4);
  for (const auto& [count, grain] : {std::pair<int64_t, int64_t>{240, 1}, {10007, 16}, {100, 30}}) {
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    RowPool::forRows(count, grain, [&](int64_t begin, int64_t end) {
      std::lock_guard guard(lock);
      chunks.emplace_back(begin, end);
    });
    std::sort(chunks.begin(), chunks.end());
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().first, 0);
    EXPECT_EQ(chunks.back().second, count);
    const int64_t first = chunks.front().second - chunks.front().first;
    EXPECT_LE(first, std::max(grain, (count + 31) / 32)) << count;  // eight chunks for each of four threads
    for (size_t i = 1; i < chunks.size(); ++i) {
      ASSERT_EQ(chunks[i].first, chunks[i - 1].second) << count;
      const int64_t size = chunks[i].second - chunks[i].first;
      if (i + 1 < chunks.size()) {
        EXPECT_LE(size, chunks[i - 1].second - chunks[i - 1].first) << count << " chunk " << i;
        EXPECT_GE(size, grain) << count << " chunk " << i;
      }
    }
    const int64_t last = chunks.back().second - chunks.back().first;
    EXPECT_LE(last, grain) << count;
    if (first > grain) {
      EXPECT_LT(last, first) << count;
    }
  }
  RowPool::setThreads(0);
}

// A chunk that throws ends the loop on the caller with that exception, and the team is left whole:
// out of a parallel region an exception would end the process, and a kernel whose allocation fails
// must end the job with the failure.
TEST(RowPool, AnExceptionInAChunkReachesTheCallerAndThePoolGoesOn) {
  RowPool::setThreads(4);
  for (int64_t failing : {0, 517, 4095}) {
    std::atomic<int64_t> ran{0};
    bool caught = false;
    try {
      RowPool::forRows(4096, 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
          if (i == failing) throw std::bad_alloc();
          ran.fetch_add(1);
        }
      });
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    EXPECT_TRUE(caught) << failing;
    EXPECT_LT(ran.load(), 4096) << failing;
  }
  // The first exception's own type and text, when two chunks throw.
  try {
    RowPool::forRows(64, 1, [&](int64_t begin, int64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      throw std::runtime_error("chunk " + std::to_string(begin));
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("chunk ", 0), 0u) << e.what();
  }
  // The pool still runs every row after the failures.
  std::vector<std::atomic<int>> hits(1000);
  RowPool::forRows(1000, 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
  });
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  RowPool::setThreads(0);
}

// Untold, the pool takes OpenMP's own setting (what a sanitizer run or a user limits it to), and the
// online processors when that is absent or not a count.
TEST(RowPool, DefaultThreadsFollowOmpNumThreads) {
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const int processors = online > 0 ? static_cast<int>(online) : 1;
  const std::pair<const char*, int> cases[] = {
      {"3", 3}, {"1", 1}, {"0", processors}, {"-2", processors}, {"4x", processors}, {"", processors}};
  for (const auto& [value, want] : cases) {
    setenv("OMP_NUM_THREADS", value, 1);
    EXPECT_EQ(RowPool::defaultThreads(), want) << "OMP_NUM_THREADS=\"" << value << "\"";
  }
  unsetenv("OMP_NUM_THREADS");
  EXPECT_EQ(RowPool::defaultThreads(), processors);
  setenv("OMP_NUM_THREADS", "2", 1);
  RowPool::setThreads(0);
  EXPECT_EQ(RowPool::threads(), 2);
  if (before) setenv("OMP_NUM_THREADS", saved.c_str(), 1); else unsetenv("OMP_NUM_THREADS");
  RowPool::setThreads(0);
}

}  // namespace
}  // namespace lumagen
