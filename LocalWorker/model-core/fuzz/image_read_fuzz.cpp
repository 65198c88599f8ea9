// libFuzzer target: reading arbitrary bytes as an image file must refuse or decode, never crash.
#include "LocalWorker/model-core/image_output.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/lumagen-image-fuzz-" + std::to_string(::getpid()) + ".img";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    const auto image = lumagen::ImageOutput::readRGBPNG(path);
    if (image.width() * image.height() > lumagen::ImageOutput::maxDecodedPixels) __builtin_trap();
  } catch (const lumagen::ImageOutput::ImageError&) {
  }
  return 0;
}
