// Raw values, styles and texts of the colour labels.
#include "Vardel/support/color_label.h"

#include <algorithm>

namespace vardel {

const std::vector<ColorLabel>& allColorLabels() {
    static const std::vector<ColorLabel> all{ColorLabel::red, ColorLabel::yellow, ColorLabel::green, ColorLabel::blue,
                                             ColorLabel::purple};
    return all;
}

std::string_view rawValue(ColorLabel l) {
    static constexpr std::string_view raw[] = {"red", "yellow", "green", "blue", "purple"};
    // The enumerator's position is the index, so this array has to follow the order of the enum:
    // blue is 3 and gives "blue". A new label has to be added here, in allColorLabels() and in
    // style().
    return raw[static_cast<int>(l)];
}

// The comparison is exact, so "Red" or an empty text gives nullopt. Searching through rawValue()
// keeps both directions in step.
std::optional<ColorLabel> colorLabelFromRaw(std::string_view raw) {
    for (ColorLabel l : allColorLabels())
        if (rawValue(l) == raw) return l;
    return std::nullopt;
}

ColorLabelStyle style(ColorLabel l) {
    switch (l) {
    case ColorLabel::red: return {"square.fill", 0, 0.72, 0.88};
    case ColorLabel::yellow: return {"triangle.fill", 0.12, 0.7, 0.92};
    case ColorLabel::green: return {"circle.fill", 0.38, 0.62, 0.75};
    case ColorLabel::blue: return {"diamond.fill", 0.58, 0.6, 0.85};
    case ColorLabel::purple: return {"hexagon.fill", 0.76, 0.55, 0.78};
    }
    // Reached only by a value outside the enumerators, which gets red's style.
    return {"square.fill", 0, 0.72, 0.88};
}

std::string ratingAccessibilityText(long long rating) {
    if (rating < 1) return "Unrated";
    // A rating of 7 gives "Rated 5 of 5".
    return "Rated " + std::to_string(std::min(rating, 5LL)) + " of 5";
}

}  // namespace vardel
