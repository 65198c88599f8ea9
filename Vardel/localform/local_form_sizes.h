#pragma once

// The size choices of a local model: its aspect ratios, the sizes of each ratio largest first, the
// orientations it offers, the sizes of an orientation, the size class of a pixel count, and the
// size text of the form's "size" value ("1024×768", U+00D7, no spaces).

#include "Vardel/local/local_model_catalog.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// The ratios, in their fixed order, that collect at least one of the model's sizes.
std::vector<ImageSize::AspectRatio> aspectRatios(const LocalModelDescriptor& model);
// The model's sizes nearest to the ratio, by pixel count largest first (stable).
std::vector<ImageSize> sizes(const LocalModelDescriptor& model, ImageSize::AspectRatio ratio);
// Square, landscape, portrait: those with sizes.
std::vector<ImageSize::Orientation> orientationChoices(const LocalModelDescriptor& model);
// The sizes of each ratio of that orientation, ratio by ratio.
std::vector<ImageSize> sizeChoices(const LocalModelDescriptor& model, ImageSize::Orientation orientation);
// The size the text names when the model offers it.
std::optional<ImageSize> size(const LocalModelDescriptor& model, std::string_view text);

ImageSize::Orientation orientationOf(const ImageSize& size);
// 0 from 850,000 pixels, 2 below 500,000, else 1.
int sizeClass(const ImageSize& size);
// "1024×768".
std::string sizeText(const ImageSize& size);
// "Square", "Landscape", "Portrait".
std::string orientationTitle(ImageSize::Orientation orientation);

}  // namespace vardel
