#pragma once
// Decoded images to 8-bit pixels, and their hand-over to the image files of model-core.

#include <ATen/ATen.h>

#include "LocalWorker/model-core/image_output.h"

namespace lumagen {

// A decoded image [1, 3, H, W] with values nominally in -1...1 to uint8 pixels [H, W, 3]:
// x / 2 + 0.5 clipped to 0...1 (in the input's dtype), channels last, float32 times 255, rounded half to
// even, cast to uint8, first batch item. Checks nothing beyond what the operations need.
at::Tensor uint8Pixels(const at::Tensor& decoded);

// A view of a tensor for ImageOutput's encoders: its MLX type name, shape and, for a contiguous uint8
// tensor, its bytes. The tensor must stay alive while the view is used.
ImageOutput::PixelArray pixelArray(const at::Tensor& pixels);

}  // namespace lumagen
