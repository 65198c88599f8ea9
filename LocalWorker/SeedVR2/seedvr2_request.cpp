#include "LocalWorker/SeedVR2/seedvr2_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "LocalWorker/SeedVR2/seedvr2_windows.h"

namespace lumagen {

namespace {

std::string describe(SeedVR2Error::Kind kind, const std::string& message) {
  return (kind == SeedVR2Error::Kind::invalidWeights ? "SeedVR2 weights: " : "SeedVR2 request: ") + message;
}

std::string sizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

int64_t roundedUpTo16(int64_t value) { return (value + 15) / 16 * 16; }

}  // namespace

SeedVR2Error::SeedVR2Error(Kind kind, const std::string& message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(message) {}

std::string seedVR2DoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Whole-looking decimals below 1e16 and down to 1e-4 are written out; others in exponent form.
  const bool exponent = magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::pair<int64_t, int64_t> SeedVR2Resolution::targetSize(int64_t width, int64_t height) const {
  const auto m = static_cast<double>(std::min(width, height));
  int64_t shortest;
  if (kind_ == Kind::shortestSide) {
    shortest = side_;
  } else {
    const double c = factor_ * m;
    shortest = static_cast<int64_t>(c - std::fmod(c, 16.0));
  }
  const double ratio = static_cast<double>(shortest) / m;
  const auto even = [ratio](int64_t side) {
    const auto scaled = static_cast<int64_t>(ratio * static_cast<double>(side));
    return scaled - scaled % 2;
  };
  return {even(width), even(height)};
}

std::pair<int64_t, int64_t> SeedVR2Request::validateSize(int64_t width, int64_t height,
                                                         const SeedVR2Resolution& resolution, double softness) {
  const auto fail = [](const std::string& message) { return SeedVR2Error::invalidRequest(message); };
  if (width < 1 || height < 1) {
    throw fail("the input image is empty or its byte count does not match " + sizeText(width, height) + " RGB");
  }
  if (!std::isfinite(softness) || softness < 0.0 || softness > 1.0) {
    throw fail("softness " + seedVR2DoubleText(softness) + " is outside 0...1");
  }
  if (resolution.kind() == SeedVR2Resolution::Kind::shortestSide) {
    const int64_t n = resolution.side();
    if (n < minimumSide) throw fail("the shortest side must be at least 2 pixels, got " + std::to_string(n));
    if (n > maximumSide) {
      throw fail("the shortest side " + std::to_string(n) + " is above " + std::to_string(maximumSide) + " pixels");
    }
  } else {
    const double s = resolution.factor();
    if (!std::isfinite(s) || !(s > 0.0)) throw fail("the scale factor must be positive, got " + seedVR2DoubleText(s));
    if (static_cast<double>(std::min(width, height)) * s > static_cast<double>(maximumSide)) {
      throw fail("the scale factor " + seedVR2DoubleText(s) + " would make the shortest side larger than " +
                 std::to_string(maximumSide) + " pixels");
    }
  }
  const auto [outWidth, outHeight] = resolution.targetSize(width, height);
  if (outWidth < minimumSide || outHeight < minimumSide) {
    throw fail("the output would be " + sizeText(outWidth, outHeight) + "; both sides must be at least 2 pixels");
  }
  if (std::max(outWidth, outHeight) > maximumSide) {
    throw fail("the output would be " + sizeText(outWidth, outHeight) + ", above " + std::to_string(maximumSide) +
               " pixels per side");
  }
  // The transformer sees one token per 16 x 16 pixels of the padded image; its windows must fit the
  // rotary angle tables, which very elongated outputs would overrun.
  const int64_t rows = roundedUpTo16(outHeight) / 16;
  const int64_t columns = roundedUpTo16(outWidth) / 16;
  const auto window = SeedVR2Windows::windowSize(1, rows, columns);
  if (std::min(window[1], rows) > maximumWindowSide || std::min(window[2], columns) > maximumWindowSide) {
    throw fail("the output would be " + sizeText(outWidth, outHeight) +
               ", too elongated for the transformer's position tables (attention windows of at most " +
               std::to_string(maximumWindowSide) + " tokens per side, about 41 : 1)");
  }
  return {outWidth, outHeight};
}

std::pair<int64_t, int64_t> SeedVR2Request::validate() const {
  const int64_t width = image.width();
  const int64_t height = image.height();
  int64_t count = 0;
  if (width < 1 || height < 1 || __builtin_mul_overflow(width, height, &count) ||
      __builtin_mul_overflow(count, int64_t{3}, &count) || static_cast<uint64_t>(count) != image.bytes().size()) {
    throw SeedVR2Error::invalidRequest("the input image is empty or its byte count does not match " +
                                       sizeText(width, height) + " RGB");
  }
  return validateSize(width, height, resolution, softness);
}

}  // namespace lumagen
