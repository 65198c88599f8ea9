#pragma once
// Element-wise steps of SeedVR2 in bfloat16 precision, fused so that each step reads and writes its
// tensors once (ATen's group norm, bfloat16 conversion, SiLU, products and mixed-type sums take a pass
// each and cost more than the bfloat16 convolutions and matrix products between them). They use
// AVX-512 (F, BW, VL, DQ) and are called only where haveFastBFloat16Gemm() holds, which implies it;
// where the CPU also has AVX512-BF16 they round with its conversion, which gives the same bfloat16
// values except that float32 subnormals become zero.

#include <ATen/ATen.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace lumagen {

struct SeedVR2Kernels {
  // The VAE's steps, on channels-last feature maps.

  // Group normalisation of x [B, C, H, W] (float32 or bfloat16, any layout) in `groups` groups of C /
  // groups consecutive channels, statistics over every position and channel of a group (in double),
  // then times weight plus bias (float32 [C]); the result rounded to bfloat16 (nearest, ties to even)
  // and with silu, x * sigmoid(x) of the rounded value rounded again. bfloat16 [B, C, H, W],
  // channels-last.
  //
  // The statistics come from `known` when given (the channel sums of x that a fused sum made; they
  // must be of x's sizes), which saves the normalisation its first pass over x.
  struct ChannelSums;
  static at::Tensor groupNormToBFloat16(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                        int64_t groups, double epsilon, bool silu, const ChannelSums* known = nullptr);

  // Per-channel float32 sums and sums of squares of a feature map [B, C, H, W] over chunks of 256
  // positions, chunk k of image n at (n * chunks + k) * C + c: the partial sums the group normalisation
  // adds up in double. Empty until a fused sum fills it.
  struct ChannelSums {
    int64_t batch = 0, channels = 0, positions = 0;
    std::vector<double> sums, squares;
    bool empty() const { return sums.empty(); }
  };

  // a + b in float32, channels-last; a and b float32 or bfloat16 [B, C, H, W] of the same sizes. With
  // `sums`, the result's channel sums are filled in the same pass, exactly as the group normalisation
  // would sum the result itself.
  static at::Tensor sum(const at::Tensor& a, const at::Tensor& b, ChannelSums* sums = nullptr);

  // A 3 x 3 convolution (stride 1, zero padding 1) to a few output channels, as the decoder's last one
  // (128 channels to 3), where oneDNN's float32 kernels run at a fraction of their speed: x [B, C, H,
  // W] float32 or bfloat16, weight [O, C, 3, 3] and bias [O] in float32, float32 sums; float32 [B, O,
  // H, W], contiguous.
  static at::Tensor narrowConvolution(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

  // x [B, C, H, W] (float32 or bfloat16) rounded to bfloat16 with a row and a column of zeros below
  // and to the right, as the downsamplers' strided convolutions read it: bfloat16 [B, C, H + 1, W + 1],
  // channels-last.
  static at::Tensor padBFloat16(const at::Tensor& x);

  // The upsamplers' 1 x 1 convolution of x [B, Cin, H, W] to 4 C channels (weight [4 C, Cin] or [4 C,
  // Cin, 1, 1] in bfloat16, bias [4 C]) as one oneDNN GEMM, plus bias, rounded to bfloat16, with
  // output channel (i * 2 + j) * C + c of each position put at row offset i, column offset j, channel
  // c: bfloat16 [B, C, 2 H, 2 W], channels-last.
  static at::Tensor upsampleBFloat16(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

  // The transformer's gated feed-forward step: SiLU(gate) * value in float32 of gate and value (both
  // bfloat16 or both float32, the same sizes), rounded once to bfloat16.
  static at::Tensor gatedProduct(const at::Tensor& gate, const at::Tensor& value);
  // The same of the two halves of each row of x [M, 2 H] (gate first, then value): bfloat16 [M, H].
  static at::Tensor gatedHalves(const at::Tensor& x);

  // The transformer's conversion of attention operands and results, rounded to bfloat16 (nearest,
  // ties to even) from float32 or copied from bfloat16: rows of x [N, W] (unit last stride) gathered,
  // out row i = x row rows[i].
  static at::Tensor gatherBFloat16(const at::Tensor& x, const std::vector<int32_t>& rows);

  // The transformer's large products.

  // A 4-bit weight [rows, columns / 8] (MLX packing, groups of 64, bfloat16 scales and biases)
  // dequantised to bfloat16 [rows, columns] on all threads.
  // With `into` (contiguous bfloat16 [rows, columns], a view of a larger tensor's rows for example),
  // the values are written there and it is returned.
  static at::Tensor dequantizeBFloat16(const at::Tensor& weight, const at::Tensor& scales, const at::Tensor& biases,
                                       const at::Tensor& into = {});
  // x [M, K] times the transpose of w [N, K], both bfloat16, into out (float32 [M, N] with unit column
  // stride, any row stride): one oneDNN GEMM on all threads, float32 sums.
  static void productBFloat16(const at::Tensor& x, const at::Tensor& w, at::Tensor& out);
  static at::Tensor productBFloat16(const at::Tensor& x, const at::Tensor& w);

  // The transformer's modulated normalisation of float32 rows x [..., D]: x * rsqrt(mean(x^2) +
  // epsilon) * scale + shift (scale and shift D values each), rounded to bfloat16 [..., D]. With an
  // order (one entry per row), out row i is that of x row (*order)[i].
  static at::Tensor modulatedNormToBFloat16(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                                            float epsilon, const std::vector<int32_t>* order = nullptr);
  // The gated residual x + (y + bias) * gate of float32 rows x and y [..., D] of the same sizes, gate
  // and (when given) bias D values each: float32 [..., D].
  static at::Tensor gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate,
                                  const at::Tensor& bias = {});
  // Both in one pass: (r = gatedResidual(x, y, gate, bias), modulatedNormToBFloat16(r, scale, shift,
  // epsilon)), each row normalised while it is in the caches.
  static std::pair<at::Tensor, at::Tensor> gatedResidualNormToBFloat16(const at::Tensor& x, const at::Tensor& y,
                                                                       const at::Tensor& gate, const at::Tensor& bias,
                                                                       const at::Tensor& scale, const at::Tensor& shift,
                                                                       float epsilon);

  // The attention of one sequence and head on the CPU's matrix units (AMX-BF16), on the calling
  // thread: bfloat16 queries, keys and values, attention weights rounded to bfloat16, scores and sums
  // float32. Sequence row r is a video row for r < videoRows, else text row r - videoRows.
  template <typename T>
  struct Rows {
    T* video;
    int64_t videoStride;
    T* text;
    int64_t textStride;
    int64_t videoRows;
    T* row(int64_t r) const { return r < videoRows ? video + r * videoStride : text + (r - videoRows) * textStride; }
  };
  using InputRows = Rows<const uint16_t>;  // bfloat16 bits
  using FloatRows = Rows<const float>;
  using OutputRows = Rows<float>;
  // softmax(scale q k^T) v of one head of many rows on the matrix units, on all threads: q [Lq, D], k
  // and v [Lk, D] (D a multiple of 32) rounded to bfloat16, as are the attention weights; float32
  // [Lq, D].
  static at::Tensor matrixAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale);
  // Whether this CPU has the AVX-512 subsets (F, BW, VL, DQ) the kernels here are compiled for.
  static bool haveAvx512();
  // Whether this CPU has AMX-BF16 and the system lets this process use it.
  static bool haveMatrixAttention();
  // One thread's workspace for sequences of up to mostRows rows of heads of `width` channels (a
  // multiple of 32). Use only where haveMatrixAttention() holds.
  class MatrixAttention {
  public:
    MatrixAttention(int64_t mostRows, int64_t width);
    // Video rows written rounded to bfloat16 (nearest, ties to even) instead: sequence row r <
    // out.videoRows at rows + order[r] * stride.
    struct LowVideoRows {
      uint16_t* rows;
      int64_t stride;
      const int32_t* order;
    };
    // out row r = the softmax over the rows s of scale * q(r) . k(s), times the rows v(s); the
    // weights are rounded to bfloat16 before their sum divides the result. With lowVideo, the video
    // rows go there and out.video is not used.
    void run(int64_t rows, float scale, const InputRows& q, const InputRows& k, const InputRows& v,
             const OutputRows& out, const LowVideoRows* lowVideo = nullptr);
    // The same with float32 values, rounded to bfloat16 (nearest, ties to even) as they are read.
    void run(int64_t rows, float scale, const InputRows& q, const InputRows& k, const FloatRows& v,
             const OutputRows& out, const LowVideoRows* lowVideo = nullptr);

  private:
    // run() once the values are in values_.
    void attend(int64_t rows, float scale, const InputRows& q, const InputRows& k, const OutputRows& out,
                const LowVideoRows* lowVideo);

    int64_t most_, width_;
    std::vector<uint16_t> queries_, keys_, values_, weights_;
    std::vector<float> scores_, results_;
  };
};

}  // namespace lumagen
