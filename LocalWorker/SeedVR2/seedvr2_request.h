#pragma once
// The upscale request of the SeedVR2 upscaler, its checks, the rule that fixes the output size, and the
// error type of the whole upscaler. Plain C++: the worker includes this without libtorch.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "LocalWorker/model-core/image_output.h"

namespace lumagen {

// what() is "SeedVR2 weights: " or "SeedVR2 request: " followed by the message.
class SeedVR2Error : public std::runtime_error {
public:
  enum class Kind { invalidWeights, invalidRequest };
  static constexpr const char* kindName = "SeedVR2Error";

  static SeedVR2Error invalidWeights(const std::string& message) { return {Kind::invalidWeights, message}; }
  static SeedVR2Error invalidRequest(const std::string& message) { return {Kind::invalidRequest, message}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

private:
  SeedVR2Error(Kind kind, const std::string& message);
  Kind kind_;
  std::string message_;
};

// How large the output is: its shorter side in pixels (made even), or the input's shorter side times a
// factor (rounded down to a multiple of 16).
class SeedVR2Resolution {
public:
  enum class Kind { shortestSide, scale };

  static SeedVR2Resolution shortestSide(int64_t pixels) { return {Kind::shortestSide, pixels, 0.0}; }
  static SeedVR2Resolution scale(double factor) { return {Kind::scale, 0, factor}; }

  Kind kind() const { return kind_; }
  int64_t side() const { return side_; }
  double factor() const { return factor_; }

  // Output (width, height) for an input of width x height; expects a request that passed validate().
  std::pair<int64_t, int64_t> targetSize(int64_t width, int64_t height) const;

  friend bool operator==(const SeedVR2Resolution& a, const SeedVR2Resolution& b) {
    return a.kind_ == b.kind_ && (a.kind_ == Kind::shortestSide ? a.side_ == b.side_ : a.factor_ == b.factor_);
  }

private:
  SeedVR2Resolution(Kind kind, int64_t side, double factor) : kind_(kind), side_(side), factor_(factor) {}
  Kind kind_;
  int64_t side_;
  double factor_;
};

struct SeedVR2Request {
  static constexpr int64_t maximumSide = 8192;
  static constexpr int64_t minimumSide = 2;
  // Attention windows longer than this many tokens along the height or width would run past the
  // rotary angle tables.
  static constexpr int64_t maximumWindowSide = 128;

  ImageOutput::RGBImage image;
  SeedVR2Resolution resolution = SeedVR2Resolution::scale(2.0);
  double softness = 0.0;
  uint64_t seed = 0;

  // Checks in order; the first failure throws SeedVR2Error::invalidRequest. Returns the output size.
  std::pair<int64_t, int64_t> validate() const;

  // The checks that need only the image's size, not its pixels (every check but the byte count):
  // lets a caller refuse a source from its header before decoding it.
  static std::pair<int64_t, int64_t> validateSize(int64_t width, int64_t height, const SeedVR2Resolution& resolution,
                                                  double softness);
};

// A double as the shortest decimal text that reads back to it, with ".0" on whole numbers ("1.5",
// "2.0", "inf", "nan", "-0.5", "1e+16").
std::string seedVR2DoubleText(double value);

}  // namespace lumagen
