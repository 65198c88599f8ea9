#pragma once
// The tensor sets of the "transformer" and "vae" components of a converted FLUX.2 klein folder: every
// name with its stored dtype and shape, built by rules, and their quantised linears. No libtorch here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

struct KleinTransformerTables {
  // One quantised linear: name prefix, output and input widths.
  struct Matrix {
    std::string name;
    int64_t out = 0;
    int64_t input = 0;
    bool operator==(const Matrix&) const = default;
  };

  // The shared matrices, then every double-stream block's twelve, then every single-stream block's two.
  static std::vector<Matrix> matrices(const KleinTransformerLayout& layout);
  // The per-head q/k normalisation weights of the double-stream blocks, then of the single-stream ones.
  static std::vector<std::string> normWeights(const KleinTransformerLayout& layout);
  // 3 x matrices + norm weights: 387 for klein 4B, 539 for klein 9B.
  static int64_t tensorCount(const KleinTransformerLayout& layout);
  // "U32" [out, input / 8] weights, "BF16" [out, input / 64] scales and biases, "BF16" [128] norms.
  static std::map<std::string, TensorSpec> expectedTensors(const KleinTransformerLayout& layout);
};

// The channel widths of a klein VAE. The released model has the default numbers; smaller ones of the
// same structure, names and shortcut pattern serve the tests.
struct KleinVAEChannels {
  std::vector<int64_t> down{128, 256, 512, 512};  // outputs of the encoder's four down blocks
  std::vector<int64_t> up{512, 512, 256, 128};    // outputs of the decoder's four up blocks
  int64_t mid() const { return down.back(); }      // both mid blocks; also the decoder's first width
  bool operator==(const KleinVAEChannels&) const = default;

  static const KleinVAEChannels& production();
};

struct KleinVAELayout {
  struct Matrix {
    std::string name;
    int64_t input = 0;
    int64_t output = 0;
    bool operator==(const Matrix&) const = default;
  };

  // 266 tensors, all "BF16" except the eight packed "U32" attention weights; convolution kernels are
  // [out, kh, kw, in].
  static std::map<std::string, TensorSpec> tensors(const KleinVAEChannels& channels = KleinVAEChannels::production());
  // The four attention projections of the encoder's mid block, then the decoder's.
  static std::vector<Matrix> matrices(const KleinVAEChannels& channels = KleinVAEChannels::production());
};

// Bytes of the data of a tensor table: 2 per "BF16" element, 4 per "U32" or "F32" element.
int64_t kleinDataBytes(const std::map<std::string, TensorSpec>& table);

}  // namespace lumagen
