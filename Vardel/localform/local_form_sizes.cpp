/*
 * Groups a model's sizes by nearest aspect ratio and answers the form's choices from those groups.
 * Orientation is taken from the ratio throughout, so the orientation list, the sizes under it and
 * the lookup for a single size agree.
 */
#include "Vardel/localform/local_form_sizes.h"

#include <algorithm>

namespace vardel {

std::vector<ImageSize::AspectRatio> aspectRatios(const LocalModelDescriptor& model) {
    std::vector<ImageSize::AspectRatio> ratios;
    for (ImageSize::AspectRatio ratio : allAspectRatios)
        if (!sizes(model, ratio).empty()) ratios.push_back(ratio);
    return ratios;
}

std::vector<ImageSize> sizes(const LocalModelDescriptor& model, ImageSize::AspectRatio ratio) {
    std::vector<ImageSize> result;
    for (const ImageSize& s : model.controls.sizes)
        if (nearestAspectRatio(s.width, s.height) == ratio) result.push_back(s);
    // Sizes with equal pixel counts keep the model's own order.
    std::stable_sort(result.begin(), result.end(),
                     [](const ImageSize& a, const ImageSize& b) { return a.width * a.height > b.width * b.height; });
    return result;
}

std::vector<ImageSize::Orientation> orientationChoices(const LocalModelDescriptor& model) {
    std::vector<ImageSize::Orientation> result;
    const auto ratios = aspectRatios(model);
    for (auto o : {ImageSize::Orientation::square, ImageSize::Orientation::landscape, ImageSize::Orientation::portrait})
        if (std::any_of(ratios.begin(), ratios.end(), [&](auto r) { return orientation(r) == o; })) result.push_back(o);
    return result;
}

std::vector<ImageSize> sizeChoices(const LocalModelDescriptor& model, ImageSize::Orientation o) {
    std::vector<ImageSize> result;
    for (auto ratio : aspectRatios(model)) {
        if (orientation(ratio) != o) continue;
        const auto group = sizes(model, ratio);
        // Largest first holds only within a ratio: the first size of the next ratio may be bigger
        // than the last one of this.
        result.insert(result.end(), group.begin(), group.end());
    }
    return result;
}

std::optional<ImageSize> size(const LocalModelDescriptor& model, std::string_view text) {
    auto parsed = ImageSize::parsing(text);
    if (!parsed) return std::nullopt;
    const auto& offered = model.controls.sizes;
    // Text that parses is still refused when the model does not list that exact size.
    if (std::find(offered.begin(), offered.end(), *parsed) == offered.end()) return std::nullopt;
    return parsed;
}

ImageSize::Orientation orientationOf(const ImageSize& s) {
    // The nearest ratio decides, not a comparison of the sides, so a size slightly off square can
    // still count as square.
    return orientation(nearestAspectRatio(s.width, s.height));
}

int sizeClass(const ImageSize& s) {
    // 1024×1024 is 1,048,576 pixels, class 0; 768×768 is 589,824, class 1; 512×512 is 262,144,
    // class 2.
    const std::int64_t pixels = s.width * s.height;
    if (pixels >= 850'000) return 0;
    if (pixels < 500'000) return 2;
    return 1;
}

std::string sizeText(const ImageSize& s) {
    return std::to_string(s.width) + "\xC3\x97" + std::to_string(s.height);
}

std::string orientationTitle(ImageSize::Orientation o) {
    switch (o) {
    case ImageSize::Orientation::square: return "Square";
    case ImageSize::Orientation::landscape: return "Landscape";
    case ImageSize::Orientation::portrait: return "Portrait";
    }
    return {};
}

}  // namespace vardel
