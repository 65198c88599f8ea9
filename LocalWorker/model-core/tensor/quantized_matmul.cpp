#include "LocalWorker/model-core/tensor/quantized_matmul.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"
#include "LocalWorker/model-core/tensor/q4_integer_kernels.h"
#include "LocalWorker/model-core/tensor/q4_kernels.h"
#include "LocalWorker/model-core/tensor/row_pool.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

namespace {

// Inputs with at most this many rows use the fused kernel; more go through dequantised panels and BLAS.
constexpr int64_t fusedRowLimit = 16;

// Weight rows per chunk of a parallel loop: at least 64 Ki weights, so that a small matrix stays on
// the calling thread (starting a team of threads costs more than its whole product, and far more on a
// busy machine, where the team waits for threads the operating system has not scheduled).
int64_t rowGrain(int64_t columns) { return std::max<int64_t>(16, (int64_t{1} << 16) / std::max<int64_t>(columns, 1)); }

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("quantized: " + what); }

std::string shapeText(const at::Tensor& t) {
  std::string s = "[";
  for (int64_t i = 0; i < t.dim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(t.size(i));
  }
  return s + "]";
}

q4::ScaleType scaleTypeOf(const at::Tensor& t) {
  switch (t.scalar_type()) {
    case at::kBFloat16: return q4::ScaleType::bfloat16;
    case at::kHalf: return q4::ScaleType::float16;
    case at::kFloat: return q4::ScaleType::float32;
    default: fail(std::string("scales and biases must be bfloat16, float16 or float32, got ") +
                  std::string(c10::toString(t.scalar_type())));
  }
}

// Checks the triplet and returns it as a contiguous packed matrix (the tensors keep the memory alive).
struct CheckedPacked {
  at::Tensor weight, scales, biases;
  q4::PackedMatrix matrix;
};

CheckedPacked checkPacked(const at::Tensor& w, const at::Tensor& scales, const at::Tensor& biases, int64_t groupSize,
                          int64_t bits) {
  if (bits != 4) fail("only 4-bit quantisation is supported, got " + std::to_string(bits));
  if (groupSize != 32 && groupSize != 64 && groupSize != 128) fail("group size must be 32, 64 or 128");
  if (w.scalar_type() != at::kInt) fail("packed weight must be int32 (uint32 words)");
  if (w.dim() != 2 || scales.dim() != 2) fail("packed weight and scales must be matrices");
  const int64_t rows = w.size(0);
  const int64_t columns = w.size(1) * 8;
  if (columns % groupSize != 0 || scales.size(0) != rows || scales.size(1) != columns / groupSize ||
      !biases.sizes().equals(scales.sizes())) {
    fail("weight " + shapeText(w) + ", scales " + shapeText(scales) + " and biases " + shapeText(biases) +
         " do not fit group size " + std::to_string(groupSize));
  }
  if (scales.scalar_type() != biases.scalar_type()) fail("scales and biases differ in dtype");
  CheckedPacked p{w.contiguous(), scales.contiguous(), biases.contiguous(), {}};
  p.matrix.weight = reinterpret_cast<const uint32_t*>(p.weight.data_ptr<int32_t>());
  p.matrix.scales = p.scales.data_ptr();
  p.matrix.biases = p.biases.data_ptr();
  p.matrix.scaleType = scaleTypeOf(p.scales);
  p.matrix.rows = rows;
  p.matrix.columns = columns;
  p.matrix.groupSize = groupSize;
  return p;
}

// bfloat16 inputs with AVX512-BF16: the inputs stay bfloat16 and the products run on vdpbf16ps.
void fusedProductBFloat16(const q4::PackedMatrix& m, const uint16_t* x, int64_t inputRows, float* y) {
  std::vector<uint16_t> permuted(static_cast<size_t>(inputRows * m.columns));
  std::vector<float> sums(static_cast<size_t>(inputRows * (m.columns / 64)));
  q4::prepareInputsBFloat16(x, inputRows, m.columns, permuted.data(), sums.data());
  RowPool::forRows(m.rows, rowGrain(m.columns), [&](int64_t begin, int64_t end) {
    q4::fusedRowsBFloat16(m, permuted.data(), sums.data(), inputRows, begin, end - begin, y, m.rows);
  });
}

// A per-thread buffer for dequantised panels, kept for the thread's life and grown as needed: a fresh
// 64 MiB allocation per product costs its page faults and zeroed pages on every call. slot 0 holds
// float32 panels, slot 1 bfloat16 ones, slot 2 the integer products' expanded codes.
void* panelScratch(int slot, size_t bytes) {
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
  };
  thread_local Block blocks[3];
  Block& b = blocks[slot];
  if (b.size < bytes) {
    b.data.reset();
    b.data.reset(new unsigned char[bytes + 64]);
    b.size = bytes;
  }
  // 64-byte alignment for the vector stores.
  auto address = reinterpret_cast<uintptr_t>(b.data.get());
  return reinterpret_cast<void*>((address + 63) & ~uintptr_t{63});
}

// Weight rows per dequantised panel: at most about 64 MiB of them, a multiple of 64 rows, and the rows
// shared evenly among the panels (a small last panel makes a slow GEMM). The GEMM packs the panel into
// its own cache blocks, so the panel need not fit a cache; larger panels mean fewer GEMM calls, each
// of which starts and joins all threads (costly whenever another process holds a core: 32 MiB panels
// measured clearly slower than 64 MiB ones on a busy machine, 128 MiB no faster).
int64_t panelRows(int64_t rows, int64_t columns, size_t elementBytes) {
  const int64_t most = std::max<int64_t>(64, (int64_t{64} << 20) / static_cast<int64_t>(elementBytes) / columns / 64 * 64);
  const int64_t panels = (rows + most - 1) / most;
  const int64_t even = ((rows + panels - 1) / panels + 63) / 64 * 64;
  return std::min<int64_t>(rows, std::min(most, even));
}

void fusedProduct(const q4::PackedMatrix& m, const float* x, int64_t inputRows, float* y) {
  std::vector<float> permuted(static_cast<size_t>(inputRows * m.columns));
  std::vector<float> sums(static_cast<size_t>(inputRows * (m.columns / m.groupSize)));
  q4::prepareInputs(x, inputRows, m.columns, m.groupSize, permuted.data(), sums.data());
  RowPool::forRows(m.rows, rowGrain(m.columns), [&](int64_t begin, int64_t end) {
    q4::fusedRows(m, permuted.data(), sums.data(), inputRows, begin, end - begin, y, m.rows);
  });
}

// Weight rows per tile of the tiled product, a multiple of 16. Each tile's GEMM packs all of x again, so
// tiles are as tall as 256 rows (two multiply-adds per packed input value and row), but no taller than
// gives each thread four tiles to balance, and their float32 buffer stays within 4 MiB.
int64_t tileRows(int64_t rows, int64_t columns) {
  const int64_t balanced = (rows + 4 * RowPool::threads() - 1) / (4 * RowPool::threads());
  const int64_t buffered = (int64_t{1} << 20) / std::max<int64_t>(columns, 1);
  return std::max<int64_t>(16, std::min({int64_t{256}, balanced, buffered}) / 16 * 16);
}

// Many input rows with oneDNN present: each thread takes tiles of weight rows from the row pool,
// dequantises one into its own cache-sized buffer and multiplies it on its own (oneDNN's GEMM inside a
// parallel region runs on the calling thread) straight into the tile's output columns. No thread waits
// for a team between the dequantising and the product, and a thread the operating system preempts
// holds up only its current tile, where one multi-threaded GEMM per panel waits for its slowest thread.
void tiledProduct(const q4::PackedMatrix& m, const float* x, int64_t inputRows, float* y) {
  const int64_t k = m.columns;
  const int64_t n = m.rows;
  const int64_t tile = std::min(n, tileRows(n, k));
  const int64_t tiles = (n + tile - 1) / tile;
  std::atomic<bool> failed{false};
  RowPool::forRows(tiles, 1, [&](int64_t begin, int64_t end) {
    float* buffer = static_cast<float*>(panelScratch(0, static_cast<size_t>(tile * k) * sizeof(float)));
    for (int64_t t = begin; t < end; ++t) {
      const int64_t row0 = t * tile;
      const int64_t count = std::min(tile, n - row0);
      q4::dequantizeRows(m, row0, count, buffer);
      if (!blas::sgemmRowMajor('N', 'T', inputRows, count, k, 1.0f, x, k, buffer, k, 0.0f, y + row0, n)) {
        failed = true;
      }
    }
  });
  if (failed) throw std::runtime_error("quantized: oneDNN refused a GEMM of a weight tile");
}

// Many input rows: panels of weight rows are dequantised by all threads, then multiplied by one GEMM
// call: oneDNN's, which runs on the same OpenMP threads (OpenBLAS's own threads would spin against them
// between the two phases), else the BLAS. No GEMM call is made from inside a parallel region.
void panelProduct(const q4::PackedMatrix& m, const float* x, int64_t inputRows, float* y) {
  const int64_t k = m.columns;
  const int64_t n = m.rows;
  const int64_t panel = panelRows(n, k, sizeof(float));
  float* buffer = static_cast<float*>(panelScratch(0, static_cast<size_t>(panel * k) * sizeof(float)));
  for (int64_t row0 = 0; row0 < n; row0 += panel) {
    const int64_t count = std::min(panel, n - row0);
    at::parallel_for(0, count, rowGrain(k), [&](int64_t begin, int64_t end) {
      q4::dequantizeRows(m, row0 + begin, end - begin, buffer + begin * k);
    });
    // Row-major y[:, row0:row0+count] = x (inputRows x k) * panel^T, i.e. column-major
    // y^T = panel (count x k, read transposed) * x^T, written straight into the output columns.
    if (!blas::sgemmRowMajor('N', 'T', inputRows, count, k, 1.0f, x, k, buffer, k, 0.0f, y + row0, n) &&
        !blas::sgemm('T', 'N', static_cast<int>(count), static_cast<int>(inputRows), static_cast<int>(k), 1.0f,
                     buffer, static_cast<int>(k), x, static_cast<int>(k), 0.0f, y + row0,
                     static_cast<int>(n))) {
      auto wt = at::from_blob(buffer, {count, k}, at::kFloat);
      auto xt = at::from_blob(const_cast<float*>(x), {inputRows, k}, at::kFloat);
      auto yt = at::from_blob(y, {inputRows, n}, at::kFloat);
      yt.narrow(1, row0, count).copy_(at::mm(xt, wt.t()));
    }
  }
}

// Weight rows per tile of the bfloat16 product, a multiple of 16: up to 256 rows (narrower tiles ran the
// GEMM at half the rate where K is 10240), with the tile count rounded up to a multiple of the threads
// so that no thread is left with one tile more than the others, and an 8 MiB dequantised buffer.
int64_t bfloat16TileRows(int64_t rows, int64_t columns) {
  const int64_t threads = std::max(1, RowPool::threads());
  const int64_t buffered = std::max<int64_t>(16, (int64_t{4} << 20) / std::max<int64_t>(columns, 1) / 16 * 16);
  const int64_t widest = std::min<int64_t>(256, buffered);
  const int64_t tiles = ((rows + widest - 1) / widest + threads - 1) / threads * threads;
  return std::min(widest, std::max<int64_t>(16, ((rows + tiles - 1) / tiles + 15) / 16 * 16));
}

// One product of the bfloat16 tiled loop: a packed weight and its float32 output y [rows, n].
struct TiledOutput {
  const q4::PackedMatrix* m = nullptr;
  float* y = nullptr;
  int64_t tile = 0, tiles = 0;
};

// bfloat16 inputs: tiles of weight rows dequantised to bfloat16 per thread, each multiplied on that
// thread by oneDNN's bfloat16 GEMM (float32 sums and result; inside a parallel region it runs on the
// calling thread alone) into the tile's output columns, as in tiledProduct. Several weights over the
// same x share one loop, so that the threads wait for each other once. Without oneDNN's GEMM, ATen's
// bfloat16 matmul multiplies each tile.
void bfloat16PanelProducts(std::vector<TiledOutput> outputs, const at::Tensor& x) {
  const int64_t k = x.size(1);
  const int64_t rows = x.size(0);
  int64_t tiles = 0;
  int64_t widest = 0;
  for (auto& o : outputs) {
    o.tile = std::min(o.m->rows, bfloat16TileRows(o.m->rows, k));
    o.tiles = o.tile > 0 ? (o.m->rows + o.tile - 1) / o.tile : 0;
    tiles += o.tiles;
    widest = std::max(widest, o.tile);
  }
  const auto* input = reinterpret_cast<const uint16_t*>(x.data_ptr<at::BFloat16>());
  const bool oneDnn = blas::haveRowMajorBFloat16Gemm();
  RowPool::forRows(tiles, 1, [&](int64_t begin, int64_t end) {
    c10::InferenceMode guard;
    auto* bits = static_cast<uint16_t*>(panelScratch(1, static_cast<size_t>(widest * k) * sizeof(uint16_t)));
    for (int64_t t = begin; t < end; ++t) {
      int64_t index = t;
      size_t p = 0;
      while (index >= outputs[p].tiles) index -= outputs[p++].tiles;
      const TiledOutput& o = outputs[p];
      const int64_t n = o.m->rows;
      const int64_t row0 = index * o.tile;
      const int64_t count = std::min(o.tile, n - row0);
      q4::dequantizeRowsBFloat16(*o.m, row0, count, bits, k);
      if (oneDnn &&
          blas::gemmBFloat16RowMajor('N', 'T', rows, count, k, 1.0f, input, k, bits, k, 0.0f, o.y + row0, n)) {
        continue;
      }
      const auto w = at::from_blob(bits, {count, k}, at::kBFloat16);
      at::from_blob(o.y + row0, {rows, count}, {n, 1}, at::kFloat).copy_(at::mm(x, w.t()));
    }
  });
}

void bfloat16PanelProduct(const q4::PackedMatrix& m, const at::Tensor& x, float* y) {
  bfloat16PanelProducts({TiledOutput{&m, y}}, x);
}

// Input rows per tile of the integer products: each tile reads every weight once (sixteen rows at a
// time, expanded into a per-thread panel that all the tile's rows then pass), and all threads work on
// the same tile, whose quantised rows (5 MiB at 10240 columns) stay in the shared cache while the
// weights stream past. Each tile expands every weight again: tiles of 256 rows spent 8 % of a Z-Image
// step at 512 x 512 (1088 rows, six tiles) on expanding weights, 512 halve that.
constexpr int64_t integerInputTile = 512;
// Weight rows per task of the integer products: one panel.
constexpr int64_t integerPanelRows = 16;

// One product of the integer loop: a packed weight and its float32 output y [inputRows, rows].
struct IntegerOutput {
  const q4::PackedMatrix* m = nullptr;
  float* y = nullptr;
  int64_t panels = 0;
};

// x [inputRows, k] float32 quantised per block of 32 and multiplied by each weight, a chunk of input
// rows at a time: the chunk's rows are quantised by all threads, then one parallel loop over (input
// tile, weight, panel), tiles outermost, multiplies them. A chunk of four tiles holds the threads up
// at two barriers per 2048 input rows (each costly where other processes hold cores), and its buffer
// (a byte per value) is at most a quarter of the float32 input's.
void integerProducts(std::vector<IntegerOutput> outputs, const float* x, int64_t inputRows, int64_t k,
                     IntegerActivations activations) {
  const int64_t blocks = k / q4::activationBlock;
  // Chunks and tiles of even sizes: a small last tile would cost a whole pass over the weights.
  const int64_t chunks = (inputRows + 4 * integerInputTile - 1) / (4 * integerInputTile);
  const int64_t chunkRows = (inputRows + chunks - 1) / chunks;
  auto values = at::empty({activations == IntegerActivations::sixteenBits ? 0 : chunkRows, k}, at::kChar);
  auto scales = at::empty({chunkRows, blocks}, at::kFloat);
  auto sums = at::empty({chunkRows, blocks}, at::kFloat);
  const bool twoBytes = activations == IntegerActivations::twoBytes;
  const bool wide = activations == IntegerActivations::sixteenBits;
  auto remainders = twoBytes ? at::empty({chunkRows, k}, at::kChar) : at::Tensor();
  auto words = wide ? at::empty({chunkRows, k}, at::kShort) : at::Tensor();
  auto* q = values.data_ptr<int8_t>();
  int16_t* v = wide ? words.data_ptr<int16_t>() : nullptr;
  int8_t* r = twoBytes ? remainders.data_ptr<int8_t>() : nullptr;
  float* d = scales.data_ptr<float>();
  float* t = sums.data_ptr<float>();
  int64_t panels = 0;
  for (auto& o : outputs) {
    o.panels = (o.m->rows + integerPanelRows - 1) / integerPanelRows;
    panels += o.panels;
  }
  const size_t scratchBytes = q4::integerScratchBytes(k, wide);
  for (int64_t input0 = 0; input0 < inputRows; input0 += chunkRows) {
    const int64_t rows = std::min(chunkRows, inputRows - input0);
    const float* chunk = x + input0 * k;
    RowPool::forRows(rows, std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(k, 1)),
                     [&](int64_t begin, int64_t end) {
                       if (wide) {
                         q4::quantizeActivationsWide(chunk, begin, end - begin, k, v, d, t);
                       } else {
                         q4::quantizeActivations(chunk, begin, end - begin, k, q, d, t, r);
                       }
                     });
    const q4::QuantizedActivations a{q, d, t, rows, k, r, v};
    const int64_t tiles = (rows + integerInputTile - 1) / integerInputTile;
    const int64_t tileRows = (rows + tiles - 1) / tiles;
    RowPool::forRows(tiles * panels, 1, [&](int64_t begin, int64_t end) {
      void* scratch = panelScratch(2, scratchBytes);
      for (int64_t task = begin; task < end; ++task) {
        const int64_t tile = task / panels;
        int64_t panel = task % panels;
        size_t p = 0;
        while (panel >= outputs[p].panels) panel -= outputs[p++].panels;
        const IntegerOutput& o = outputs[p];
        const int64_t row0 = panel * integerPanelRows;
        const int64_t first = tile * tileRows;
        q4::integerRows(*o.m, a, first, std::min(tileRows, rows - first), row0,
                        std::min(integerPanelRows, o.m->rows - row0), o.y + input0 * o.m->rows, o.m->rows, scratch);
      }
    });
  }
}

// Bytes of packed activations per chunk of the packed integer products: every panel of weights passes
// all the chunk's rows, which therefore stay in the shared cache only while they are a fraction of it
// (a chunk of 11 MiB, 1088 rows of 10240 columns, ran the kernel at two thirds of the rate of one of
// 4 MiB on a loaded machine); each chunk expands every panel's codes again, and ends in a wait for the
// loop's last pairs. Those 1088 rows in two chunks of 6 MiB rather than three of 4 took 2.5 % less
// time on eight threads with a 32 MiB shared cache, and a Z-Image step at 512 x 512 2 % less.
constexpr int64_t packedChunkBytes = int64_t{6} << 20;
constexpr int64_t packedChunkMinRows = 256;
// Input rows of a chunk from which each pair of panels passes them in two halves. Expanding a pair
// costs about as much as passing 35 rows by it, and a claim that splits a pair expands it twice.
constexpr int64_t packedSplitMinRows = 512;
// Input rows of a unit of the packing's tasks, two packed groups of four; a chunk is whole units.
constexpr int64_t packedUnitRows = 8;
// Units a task packs where the next chunk is packed in a loop of products.
constexpr int64_t packedUnitsPerTask = 4;

// One byte per activation through the packed forms (AVX2 or either VNNI): the input rows in chunks,
// each quantised and packed, then one parallel loop per chunk over the weights' rows in pairs of
// panels (32 rows), each thread expanding a pair and passing all the chunk's rows by it. The next
// chunk is packed in the same loop, into a second buffer, by tasks after the products': threads that
// find no pair left pack rows rather than wait for the last pairs. One barrier per chunk, and one for
// the first chunk's packing.
void packedIntegerProducts(std::vector<IntegerOutput> outputs, const float* x, int64_t inputRows, int64_t k,
                           int64_t groupSize) {
  const int64_t most = std::max(packedChunkMinRows, packedChunkBytes / std::max<int64_t>(k, 1));
  const int64_t chunks = (inputRows + most - 1) / most;
  const int64_t chunkRows = ((inputRows + chunks - 1) / chunks + packedUnitRows - 1) / packedUnitRows * packedUnitRows;
  // Two buffers of packed rows where there are several chunks, each starting on a line.
  const int64_t stride = (static_cast<int64_t>(q4::packedActivationsBytes(chunkRows, k, groupSize)) + 63) / 64 * 64;
  const int64_t buffers = chunks > 1 ? 2 : 1;
  auto packedBuffer = at::empty({buffers * stride + 64}, at::kByte);
  auto* base =
      reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(packedBuffer.data_ptr()) + 63) & ~uintptr_t{63});
  const auto bufferAt = [&](int64_t chunk) { return static_cast<void*>(base + (chunk % buffers) * stride); };
  int64_t panels = 0;
  for (auto& o : outputs) {
    o.panels = (o.m->rows + q4::packedWeightRows - 1) / q4::packedWeightRows;
    panels += o.panels;
  }
  const size_t scratchBytes = q4::packedScratchBytes(k, chunkRows);
  // The first chunk is packed alone, in tasks of packGrain units.
  const int64_t packGrain = std::max<int64_t>(1, (int64_t{1} << 12) / std::max<int64_t>(k, 1));
  const auto chunkOf = [&](int64_t chunk) {
    const int64_t input0 = chunk * chunkRows;
    return q4::PackedActivations{bufferAt(chunk), std::min(chunkRows, inputRows - input0), k, groupSize};
  };
  // Units [begin, end) of a chunk packed.
  const auto pack = [&](int64_t chunk, int64_t begin, int64_t end) {
    const q4::PackedActivations a = chunkOf(chunk);
    const int64_t first = begin * packedUnitRows;
    q4::quantizeActivationsPacked(x + chunk * chunkRows * k, first, std::min(end * packedUnitRows, a.rows) - first, a);
  };
  const auto unitsOf = [&](int64_t chunk) { return (chunkOf(chunk).rows + packedUnitRows - 1) / packedUnitRows; };
  RowPool::forRows(unitsOf(0), packGrain, [&](int64_t begin, int64_t end) { pack(0, begin, end); });
  for (int64_t chunk = 0; chunk < chunks; ++chunk) {
    const int64_t input0 = chunk * chunkRows;
    const q4::PackedActivations a = chunkOf(chunk);
    const int64_t rows = a.rows;
    // Where the chunk has many rows, each pair of panels is two tasks, one for each half of the rows (in
    // whole packed groups). A claim that holds both halves passes all the rows by the pair after one
    // expansion of its codes; the loop's last claims, of one task, take half as long, so the team waits
    // less for the last. With few rows the expansion outweighs that wait, and a pair is one task.
    const int64_t parts = rows >= packedSplitMinRows ? 2 : 1;
    const int64_t half =
        parts == 1 ? rows : (rows + 2 * q4::packedGroupRows - 1) / (2 * q4::packedGroupRows) * q4::packedGroupRows;
    const int64_t products = parts * panels;
    // The next chunk's packing, after the products, in tasks of 32 rows: few enough beside the products
    // that the loop's last claims of pairs stay of one task.
    const int64_t packUnits = chunk + 1 < chunks ? unitsOf(chunk + 1) : 0;
    const int64_t packs = (packUnits + packedUnitsPerTask - 1) / packedUnitsPerTask;
    RowPool::forRows(products + packs, 1, [&](int64_t begin, int64_t end) {
      for (int64_t task = std::max(begin, products); task < end; ++task) {
        const int64_t first = (task - products) * packedUnitsPerTask;
        pack(chunk + 1, first, std::min(packUnits, first + packedUnitsPerTask));
      }
      if (begin >= products) return;
      end = std::min(end, products);
      void* scratch = panelScratch(2, scratchBytes);
      for (int64_t task = begin; task < end;) {
        int64_t panel = task / parts;
        const int64_t first = task % parts == 0 ? 0 : half;
        const int64_t last = end >= parts * (panel + 1) ? rows : std::min(rows, half);
        task = std::min(end, parts * (panel + 1));
        if (last <= first) continue;
        size_t p = 0;
        while (panel >= outputs[p].panels) panel -= outputs[p++].panels;
        const IntegerOutput& o = outputs[p];
        const int64_t row0 = panel * q4::packedWeightRows;
        const q4::PackedActivations part{
            static_cast<const unsigned char*>(a.data) + q4::packedActivationsBytes(first, k, groupSize), last - first,
            k, groupSize};
        q4::packedIntegerRows(*o.m, part, row0, std::min(q4::packedWeightRows, o.m->rows - row0),
                              o.y + (input0 + first) * o.m->rows, o.m->rows, scratch);
      }
    });
  }
}

// The float32 result in the result type. Small results are narrowed on the calling thread: a parallel
// region costs more than the work for a few thousand values.
at::Tensor narrowed(const at::Tensor& y, at::ScalarType type) {
  if (type == at::kFloat) return y;
  if (type != at::kBFloat16 || y.numel() > (int64_t{1} << 20)) return y.to(type);
  auto out = at::empty(y.sizes(), at::kBFloat16);
  const float* src = y.data_ptr<float>();
  auto* dst = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  for (int64_t i = 0; i < y.numel(); ++i) dst[i] = KleinQ4Quantizer::bfloat16Bits(src[i]);
  return out;
}

}  // namespace

QuantizedWeight quantize(const at::Tensor& w, int64_t groupSize, int64_t bits) {
  c10::InferenceMode guard;
  if (bits != 4 || groupSize != KleinQ4Quantizer::groupSize) fail("quantize supports 4 bits with group size 64");
  if (w.dim() != 2 || w.size(1) % groupSize != 0) fail("quantize needs a matrix whose columns are a multiple of 64");
  const int64_t rows = w.size(0);
  const int64_t columns = w.size(1);
  const int64_t groups = rows * columns / groupSize;
  QuantizedWeight out;
  out.weight = at::empty({rows, columns / 8}, at::kInt);
  auto* words = reinterpret_cast<uint32_t*>(out.weight.data_ptr<int32_t>());
  if (w.scalar_type() == at::kBFloat16) {
    auto src = w.contiguous();
    out.scales = at::empty({rows, columns / groupSize}, at::kBFloat16);
    out.biases = at::empty({rows, columns / groupSize}, at::kBFloat16);
    const auto* bits16 = reinterpret_cast<const uint16_t*>(src.data_ptr<at::BFloat16>());
    auto* s = reinterpret_cast<uint16_t*>(out.scales.data_ptr<at::BFloat16>());
    auto* b = reinterpret_cast<uint16_t*>(out.biases.data_ptr<at::BFloat16>());
    at::parallel_for(0, groups, 256, [&](int64_t begin, int64_t end) {
      KleinQ4Quantizer::quantize(bits16 + begin * groupSize, end - begin, words + begin * 8, s + begin, b + begin);
    });
  } else if (w.scalar_type() == at::kFloat) {
    auto src = w.contiguous();
    out.scales = at::empty({rows, columns / groupSize}, at::kFloat);
    out.biases = at::empty({rows, columns / groupSize}, at::kFloat);
    const float* values = src.data_ptr<float>();
    float* s = out.scales.data_ptr<float>();
    float* b = out.biases.data_ptr<float>();
    at::parallel_for(0, groups, 256, [&](int64_t begin, int64_t end) {
      for (int64_t g = begin; g < end; ++g) {
        KleinQ4Quantizer::quantizeGroup(values + g * groupSize, words + g * 8, s[g], b[g]);
      }
    });
  } else {
    fail("quantize takes float32 or bfloat16");
  }
  return out;
}

at::Tensor dequantize(const at::Tensor& w, const at::Tensor& scales, const at::Tensor& biases, int64_t groupSize,
                      int64_t bits, std::optional<at::ScalarType> dtype) {
  c10::InferenceMode guard;
  const CheckedPacked p = checkPacked(w, scales, biases, groupSize, bits);
  auto out = at::empty({p.matrix.rows, p.matrix.columns}, at::kFloat);
  float* dst = out.data_ptr<float>();
  at::parallel_for(0, p.matrix.rows, rowGrain(p.matrix.columns), [&](int64_t begin, int64_t end) {
    q4::dequantizeRows(p.matrix, begin, end - begin, dst + begin * p.matrix.columns);
  });
  return out.to(dtype.value_or(scales.scalar_type()));
}

namespace {

CheckedPacked checkedProduct(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                                   const at::Tensor& biases, int64_t groupSize, int64_t bits) {
  CheckedPacked p = checkPacked(w, scales, biases, groupSize, bits);
  const int64_t k = p.matrix.columns;
  if (x.dim() < 1 || x.size(-1) != k) {
    fail("input " + shapeText(x) + " does not match a weight of " + std::to_string(k) + " input features");
  }
  if (!at::isFloatingType(x.scalar_type())) fail("input must be floating point");
  return p;
}

// x [..., k] times the transposed weight into float32 [rows, n]. bfloat16Panels: many rows multiply
// through bfloat16 tiles (only where ATen multiplies bfloat16 fast; elsewhere float32 tiles and oneDNN's
// sgemm are many times faster than its scalar bfloat16 loop); bfloat16Fused: a few rows go through the
// fused kernel with bfloat16 inputs.
at::Tensor float32Product(const q4::PackedMatrix& m, const at::Tensor& x, bool bfloat16Panels, bool bfloat16Fused) {
  const int64_t k = m.columns;
  const int64_t n = m.rows;
  const int64_t inputRows = k > 0 ? x.numel() / k : x.numel() / std::max<int64_t>(1, x.size(-1));
  if (bfloat16Panels && inputRows > fusedRowLimit && n > 0 && haveFastBFloat16Gemm()) {
    const auto xb = x.reshape({-1, k}).to(at::kBFloat16).contiguous();
    auto y = at::empty({inputRows, n}, at::kFloat);
    bfloat16PanelProduct(m, xb, y.data_ptr<float>());
    return y;
  }
  if (bfloat16Fused && inputRows <= fusedRowLimit && m.groupSize == 64 && n > 0 && q4::haveBFloat16Dot()) {
    const auto xb = x.reshape({-1, k}).to(at::kBFloat16).contiguous();
    auto y = at::empty({inputRows, n}, at::kFloat);
    if (inputRows > 0) {
      fusedProductBFloat16(m, reinterpret_cast<const uint16_t*>(xb.data_ptr<at::BFloat16>()), inputRows,
                           y.data_ptr<float>());
    }
    return y;
  }
  // Asked for bfloat16 inputs without the kernel that reads them: their float32 values.
  auto x2 = (bfloat16Fused ? x.to(at::kBFloat16) : x).reshape({-1, k}).to(at::kFloat).contiguous();
  auto y = at::empty({inputRows, n}, at::kFloat);
  if (inputRows > 0 && n > 0) {
    if (inputRows <= fusedRowLimit) {
      fusedProduct(m, x2.data_ptr<float>(), inputRows, y.data_ptr<float>());
    } else if (blas::haveRowMajorSgemm()) {
      tiledProduct(m, x2.data_ptr<float>(), inputRows, y.data_ptr<float>());
    } else {
      panelProduct(m, x2.data_ptr<float>(), inputRows, y.data_ptr<float>());
    }
  }
  return y;
}

// Many rows through the integer products, a few through the fused float32 kernel (which reads the
// weights once for all of them, where expanding them into panels would cost as much as the products).
std::vector<at::Tensor> integerOrFused(const at::Tensor& x, const std::vector<const q4::PackedMatrix*>& packed,
                                       IntegerActivations activations) {
  const int64_t k = x.dim() > 0 ? x.size(-1) : 0;
  const int64_t inputRows = k > 0 ? x.numel() / k : 0;
  std::vector<at::Tensor> out;
  if (inputRows <= fusedRowLimit || !haveIntegerProducts()) {
    for (const auto* m : packed) out.push_back(float32Product(*m, x, false, false));
    return out;
  }
  const auto x2 = x.reshape({-1, k}).to(at::kFloat).contiguous();
  std::vector<IntegerOutput> outputs;
  for (const auto* m : packed) {
    out.push_back(at::empty({inputRows, m->rows}, at::kFloat));
    if (m->rows > 0) outputs.push_back(IntegerOutput{m, out.back().data_ptr<float>()});
  }
  if (outputs.empty()) return out;
  const int64_t groupSize = outputs.front().m->groupSize;
  const bool oneGroupSize = std::all_of(outputs.begin(), outputs.end(),
                                        [&](const IntegerOutput& o) { return o.m->groupSize == groupSize; });
  if (activations == IntegerActivations::oneByte && oneGroupSize && q4::havePackedIntegerProducts()) {
    packedIntegerProducts(outputs, x2.data_ptr<float>(), inputRows, k, groupSize);
  } else {
    integerProducts(outputs, x2.data_ptr<float>(), inputRows, k, activations);
  }
  return out;
}

std::vector<int64_t> productShape(const at::Tensor& x, int64_t n) {
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  shape.back() = n;
  return shape;
}

}  // namespace

at::Tensor quantizedMatmul(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                           const at::Tensor& biases, int64_t groupSize, int64_t bits) {
  c10::InferenceMode guard;
  const CheckedPacked p = checkedProduct(x, w, scales, biases, groupSize, bits);
  const auto resultType = at::promote_types(x.scalar_type(), scales.scalar_type());
  const auto y = float32Product(p.matrix, x, resultType == at::kBFloat16, x.scalar_type() == at::kBFloat16);
  return narrowed(y, resultType).view(productShape(x, p.matrix.rows));
}

at::Tensor quantizedMatmulBFloat16(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                                   const at::Tensor& biases, int64_t groupSize, int64_t bits) {
  c10::InferenceMode guard;
  const CheckedPacked p = checkedProduct(x, w, scales, biases, groupSize, bits);
  if (haveFastBFloat16Gemm()) {
    return float32Product(p.matrix, x, true, true).view(productShape(x, p.matrix.rows));
  }
  // No fast bfloat16 GEMM: float32 products.
  return float32Product(p.matrix, x, false, false).view(productShape(x, p.matrix.rows));
}

std::vector<at::Tensor> quantizedMatmulsBFloat16(const at::Tensor& x, const std::vector<QuantizedWeight>& weights,
                                                 int64_t groupSize) {
  c10::InferenceMode guard;
  std::vector<CheckedPacked> packed;
  for (const auto& w : weights) packed.push_back(checkedProduct(x, w.weight, w.scales, w.biases, groupSize, 4));
  const int64_t k = x.dim() > 0 ? x.size(-1) : 0;
  const int64_t inputRows = k > 0 ? x.numel() / k : 0;
  std::vector<at::Tensor> out;
  if (!haveFastBFloat16Gemm() || inputRows <= fusedRowLimit) {
    for (const auto& w : weights) out.push_back(quantizedMatmulBFloat16(x, w.weight, w.scales, w.biases, groupSize, 4));
    return out;
  }
  const auto xb = x.reshape({-1, k}).to(at::kBFloat16).contiguous();
  std::vector<TiledOutput> outputs;
  for (const auto& p : packed) {
    out.push_back(at::empty({inputRows, p.matrix.rows}, at::kFloat));
    if (p.matrix.rows > 0) outputs.push_back(TiledOutput{&p.matrix, out.back().data_ptr<float>()});
  }
  bfloat16PanelProducts(outputs, xb);
  for (size_t i = 0; i < out.size(); ++i) out[i] = out[i].view(productShape(x, packed[i].matrix.rows));
  return out;
}

bool haveIntegerProducts() { return q4::bestIntegerKernel() != q4::IntegerKernel::scalar; }

const char* integerProductKernel() { return q4::integerKernelName(q4::bestIntegerKernel()); }

at::Tensor quantizedMatmulInteger(const at::Tensor& x, const at::Tensor& w, const at::Tensor& scales,
                                  const at::Tensor& biases, int64_t groupSize, int64_t bits,
                                  IntegerActivations activations) {
  c10::InferenceMode guard;
  const CheckedPacked p = checkedProduct(x, w, scales, biases, groupSize, bits);
  return integerOrFused(x, {&p.matrix}, activations).front().view(productShape(x, p.matrix.rows));
}

std::vector<at::Tensor> quantizedMatmulsInteger(const at::Tensor& x, const std::vector<QuantizedWeight>& weights,
                                                int64_t groupSize, IntegerActivations activations) {
  c10::InferenceMode guard;
  std::vector<CheckedPacked> packed;
  std::vector<const q4::PackedMatrix*> matrices;
  for (const auto& w : weights) packed.push_back(checkedProduct(x, w.weight, w.scales, w.biases, groupSize, 4));
  for (const auto& p : packed) matrices.push_back(&p.matrix);
  auto out = integerOrFused(x, matrices, activations);
  for (size_t i = 0; i < out.size(); ++i) out[i] = out[i].view(productShape(x, packed[i].matrix.rows));
  return out;
}

at::Tensor quantizedEmbedding(const at::Tensor& ids, const at::Tensor& w, const at::Tensor& scales,
                              const at::Tensor& biases, int64_t groupSize, int64_t bits) {
  c10::InferenceMode guard;
  if (at::isFloatingType(ids.scalar_type())) fail("token ids must be integers");
  auto flat = ids.reshape({-1}).to(at::kLong);
  if (flat.numel() > 0) {
    const int64_t lo = flat.min().item<int64_t>();
    const int64_t hi = flat.max().item<int64_t>();
    if (lo < 0 || hi >= w.size(0)) {
      fail("token id out of range 0..." + std::to_string(w.size(0) - 1));
    }
  }
  auto rows = dequantize(w.index_select(0, flat), scales.index_select(0, flat), biases.index_select(0, flat),
                         groupSize, bits);
  std::vector<int64_t> shape(ids.sizes().begin(), ids.sizes().end());
  shape.push_back(rows.size(1));
  return rows.view(shape);
}

}  // namespace lumagen
