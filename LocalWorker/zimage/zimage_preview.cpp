#include "LocalWorker/zimage/zimage_preview.h"

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/tensor/image_pixels.h"
#include "LocalWorker/zimage/zimage_generator.h"

namespace lumagen::zimage {

at::Tensor downsampleLatents(const at::Tensor& latents, int64_t f) {
  if (f < 2) return latents;
  c10::InferenceMode guard;
  const int64_t n = latents.size(0), c = latents.size(1);
  const int64_t h = latents.size(2) / f, w = latents.size(3) / f;
  const auto cut = latents.slice(2, 0, h * f).slice(3, 0, w * f).to(at::kFloat);
  return cut.reshape({n, c, h, f, w, f}).mean({3, 5}).to(latents.scalar_type());
}

int64_t previewFactor(int64_t longSide) { return longSide >= previewCells ? longSide / previewCells : 1; }

std::vector<uint8_t> renderPreview(const VAEDecoder& vae, const at::Tensor& latents) {
  c10::InferenceMode guard;
  const auto grid = Generator::toDecoderLayout(latents);
  const auto pooled = downsampleLatents(grid, previewFactor(std::max(grid.size(2), grid.size(3))));
  const auto pixels = Generator::pixelsOf(vae.decode(pooled)).contiguous();
  return ImageOutput::jpegPreview(pixelArray(pixels), previewMaxPixelSize);
}

}  // namespace lumagen::zimage
