#pragma once
// The prepared starting image of a FLUX.2 klein image-to-image job: an exact-size, non-interlaced,
// still 8-bit RGB PNG with no orientation left to apply, read with every check in a fixed order and
// with the SHA-256 of the file, so that a later change can be noticed. Refusals are
// KleinTransformerError::invalidInput; errors of reading, the size rule, the PNG summary and the
// decoder pass through.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lumagen {

struct KleinPreparedStartingImage {
  // A prepared image of 8192 x 8192 stored without compression is about 201 MB; larger files are
  // refused before they are read.
  static constexpr int64_t maxFileBytes = int64_t{512} << 20;

  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> rgb;  // height x width x 3
  std::string fileSHA256;

  static KleinPreparedStartingImage read(const std::filesystem::path& file, int64_t width, int64_t height);

  // float32 [1, 3, height, width], b / 255 * 2 - 1.
  at::Tensor tensor() const;

  // The payload of one "eXIf" chunk (a bare TIFF structure) has no orientation entry or orientation 1.
  static void checkEXIFOrientation(std::span<const uint8_t> payload);
};

}  // namespace lumagen
