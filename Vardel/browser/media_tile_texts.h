#pragma once

// The texts that media tiles and filmstrip rows share: the upscale factor ("2×", "1.5×"), its
// accessibility value ("Upscaled 2×") and a tile's accessibility value ("New, Upscaled 2×").

#include <QString>

#include <optional>

namespace vardel {

class MediaEntity;

// The factor with zero to two fraction digits in the user's locale, directly followed by "×".
QString upscaleFactorText(double factor);
// "Upscaled " and the factor text when the record carries a factor above 0; none otherwise.
std::optional<QString> upscaleAccessibilityValue(std::optional<double> upscaleScale);
std::optional<QString> upscaleAccessibilityValue(const MediaEntity& media);
// "New" (when isNew) and the upscale text (when present), joined with ", "; empty for neither.
QString tileAccessibilityValue(bool isNew, const std::optional<QString>& upscaleText);
// "<n> item" for one, "<n> items" otherwise.
QString itemCountText(long long count);

}  // namespace vardel
