#pragma once
// The SeedVR2 weights loader: both files of a model folder checked against their pins and layouts
// (headers only), then loaded one tensor at a time, quantising the linear weights to 4 bits and folding
// the VAE's time kernels into 2-D convolution kernels.

#include <ATen/ATen.h>

#include <filesystem>
#include <set>
#include <string>

#include "LocalWorker/SeedVR2/seedvr2_layers.h"
#include "LocalWorker/SeedVR2/seedvr2_layout.h"

namespace lumagen {

struct SeedVR2Weights {
  SeedVR2TensorMap transformer;
  SeedVR2TensorMap vae;

  // verify(), then both files through loadQuantized().
  static SeedVR2Weights load(const std::filesystem::path& directory, const SeedVR2Architecture& architecture,
                             const SeedVR2Pins& pins);

  // The transformer file, then the VAE file: present, of the pinned size (when a size is pinned),
  // a readable safetensors header, the layout's names, dtypes and shapes. Reads no tensor data.
  static void verify(const std::filesystem::path& directory, const SeedVR2Architecture& architecture,
                     const SeedVR2Pins& pins);

  // Every tensor of the file in name order. A name in `quantizing` (a "<base>.weight" matrix) becomes
  // "<base>.weight" (packed 4-bit words), "<base>.scales" and "<base>.biases" (float16, per 64 inputs).
  // With foldTime, a five-axis convolution kernel [out, in, kt, kh, kw] becomes its sum over kt,
  // [out, in, kh, kw] in float32: what a causal convolution does to a single frame. Other tensors are
  // kept as stored. The file is released page by page as its tensors are handled.
  static SeedVR2TensorMap loadQuantized(const std::filesystem::path& file, const std::set<std::string>& quantizing,
                                        bool foldTime);
};

}  // namespace lumagen
