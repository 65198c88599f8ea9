#include "LocalWorker/model-core/tensor/image_pixels.h"

namespace lumagen {

at::Tensor uint8Pixels(const at::Tensor& decoded) {
  c10::InferenceMode guard;
  auto x = decoded.div(2).add_(0.5).clamp_(0.0, 1.0);
  x = x.permute({0, 2, 3, 1}).to(at::kFloat).mul_(255.0).round_();
  return x.to(at::kByte)[0].contiguous();
}

ImageOutput::PixelArray pixelArray(const at::Tensor& pixels) {
  ImageOutput::PixelArray view;
  switch (pixels.scalar_type()) {
    case at::kByte: view.elementType = "uint8"; break;
    case at::kFloat: view.elementType = "float32"; break;
    case at::kBFloat16: view.elementType = "bfloat16"; break;
    case at::kHalf: view.elementType = "float16"; break;
    case at::kInt: view.elementType = "int32"; break;
    case at::kLong: view.elementType = "int64"; break;
    default: view.elementType = std::string(c10::toString(pixels.scalar_type())); break;
  }
  view.shape.assign(pixels.sizes().begin(), pixels.sizes().end());
  if (pixels.scalar_type() == at::kByte && pixels.is_contiguous()) {
    view.bytes = std::span<const std::uint8_t>(pixels.data_ptr<uint8_t>(), static_cast<size_t>(pixels.numel()));
  }
  return view;
}

}  // namespace lumagen
