#pragma once
// Small previews of a running denoise: the latents pooled to a grid of 32 to 63 cells on the long side,
// decoded by the model's VAE and encoded as a JPEG of at most 256 pixels per side.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "LocalWorker/zimage/zimage_vae.h"

namespace lumagen::zimage {

inline constexpr int64_t previewCells = 32;
inline constexpr int64_t previewMaxPixelSize = 256;

// [N, C, H, W] averaged over f x f cells (in float32, back in the input's element type), after cutting
// H and W down to multiples of f; the input itself when f < 2.
at::Tensor downsampleLatents(const at::Tensor& latents, int64_t factor);

// The pooling factor for a latent grid whose long side is `longSide`: longSide / 32 from 32 on, else 1.
int64_t previewFactor(int64_t longSide);

// latents [16, 1, h, w] to the JPEG bytes of the preview; a decoded preview that is not all finite fails
// as the final image does.
std::vector<uint8_t> renderPreview(const VAEDecoder& vae, const at::Tensor& latents);

}  // namespace lumagen::zimage
