#include "LocalWorker/zimage/zimage_request.h"

#include <charconv>
#include <cmath>

#include "LocalWorker/model-core/unicode_text.h"

namespace lumagen::zimage {

std::string_view rawValue(ZImageVariant variant) { return variant == ZImageVariant::turbo ? "turbo" : "base"; }

std::optional<ZImageVariant> variantNamed(std::string_view raw) {
  if (raw == "turbo") return ZImageVariant::turbo;
  if (raw == "base") return ZImageVariant::base;
  return std::nullopt;
}

StepRange stepRange(ZImageVariant variant) {
  return variant == ZImageVariant::turbo ? StepRange{4, 12} : StepRange{1, 50};
}

bool supportsGuidance(ZImageVariant variant) { return variant == ZImageVariant::base; }

std::string guidanceText(float guidance) {
  if (std::isnan(guidance)) return "nan";
  if (std::isinf(guidance)) return guidance > 0 ? "inf" : "-inf";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, guidance);
  std::string out(text, ec == std::errc() ? end : text);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string GenerationRequest::effectiveNegativePrompt() const {
  if (negativePrompt && hasNonWhiteSpace(*negativePrompt)) return *negativePrompt;
  return " ";
}

void GenerationRequest::validate(ZImageVariant variant) const {
  const StepRange range = stepRange(variant);
  if (steps < range.lower || steps > range.upper) {
    throw GenerationError("steps " + std::to_string(steps) + " outside the supported range " +
                          std::to_string(range.lower) + "..." + std::to_string(range.upper) + " for Z-Image " +
                          std::string(rawValue(variant)));
  }
  if (!std::isfinite(guidance) || guidance < 0.0f) {
    throw GenerationError("guidance " + guidanceText(guidance) + " must be a finite value >= 0");
  }
  const bool negative = negativePrompt && hasNonWhiteSpace(*negativePrompt);
  if (variant == ZImageVariant::turbo && (guidance != 0.0f || negative)) {
    throw GenerationError("Z-Image Turbo does not support guidance or a non-blank negative prompt");
  }
  if (variant == ZImageVariant::base && negative && !(guidance > 1.0f)) {
    throw GenerationError("a negative prompt needs guidance above 1.0 (guidance " + guidanceText(guidance) +
                          " would ignore it)");
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 16 || height < 16 || width % 16 != 0 || height % 16 != 0) {
    throw GenerationError("size " + size + " must be positive multiples of 16");
  }
  if (width > maxImageSide || height > maxImageSide) {
    throw GenerationError("size " + size + " must be positive multiples of 16 from 16 to " +
                          std::to_string(maxImageSide));
  }
}

}  // namespace lumagen::zimage
