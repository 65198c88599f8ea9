#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

enum class ColorLabel { red, yellow, green, blue, purple };

struct ColorLabelStyle {
    std::string_view symbol;  // symbol name, mapped to an icon by the icon table
    double hue, saturation, brightness;
};

const std::vector<ColorLabel>& allColorLabels();
std::string_view rawValue(ColorLabel label);
std::optional<ColorLabel> colorLabelFromRaw(std::string_view raw);
ColorLabelStyle style(ColorLabel label);

// "Unrated" below 1, otherwise "Rated n of 5" with n capped at 5.
std::string ratingAccessibilityText(long long rating);

}  // namespace vardel
