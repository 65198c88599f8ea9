#include "LocalWorker/SeedVR2/seedvr2_preprocessing.h"

#include <algorithm>
#include <cstring>

#include "LocalWorker/SeedVR2/pillow_bicubic.h"

namespace lumagen {

double SeedVR2Preprocessing::softeningFactor(double softness) {
  return softness < 1.0 ? 1.0 + 7.0 * std::max(softness, 0.0) : 8.0;
}

SeedVR2Preprocessing::Result SeedVR2Preprocessing::prepare(const ImageOutput::RGBImage& image,
                                                           const SeedVR2Resolution& resolution, double softness) {
  c10::InferenceMode guard;
  const auto [width, height] = resolution.targetSize(image.width(), image.height());
  const double f = softeningFactor(softness);
  ImageOutput::RGBImage resized;
  if (f > 1.0) {
    const int64_t softWidth = std::max<int64_t>(2, static_cast<int64_t>(static_cast<double>(width) / f));
    const int64_t softHeight = std::max<int64_t>(2, static_cast<int64_t>(static_cast<double>(height) / f));
    const auto small = PillowBicubic::resize(image.bytes(), image.width(), image.height(), softWidth, softHeight);
    resized = PillowBicubic::resize(small.bytes(), softWidth, softHeight, width, height);
  } else {
    resized = PillowBicubic::resize(image.bytes(), image.width(), image.height(), width, height);
  }
  const int64_t paddedWidth = (width + 15) / 16 * 16;
  const int64_t paddedHeight = (height + 15) / 16 * 16;
  auto buffer = at::zeros({paddedHeight, paddedWidth, 3}, at::kByte);
  uint8_t* p = buffer.data_ptr<uint8_t>();
  for (int64_t r = 0; r < height; ++r)
    std::memcpy(p + r * paddedWidth * 3, resized.bytes().data() + r * width * 3, static_cast<size_t>(width * 3));
  auto x = buffer.to(at::kFloat).div_(255.0f).clamp_(0.0, 1.0).mul_(2.0f).sub_(1.0f).permute({2, 0, 1}).unsqueeze(0).contiguous();
  return {std::move(x), width, height, resized.bytes()};
}

}  // namespace lumagen
