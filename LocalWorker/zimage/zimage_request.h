#pragma once
// What every Z-Image operation shares: the model variant, the generation request with its validation
// rules and messages, and the pipeline's error. No libtorch here.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumagen::zimage {

enum class ZImageVariant { turbo, base };

std::string_view rawValue(ZImageVariant variant);
// Exactly "turbo" or "base".
std::optional<ZImageVariant> variantNamed(std::string_view raw);

struct StepRange {
  int64_t lower = 0;
  int64_t upper = 0;
};
StepRange stepRange(ZImageVariant variant);
bool supportsGuidance(ZImageVariant variant);

// The pipeline's one error; what() is the message alone.
class GenerationError : public std::runtime_error {
public:
  static constexpr const char* kindName = "GenerationError";
  explicit GenerationError(const std::string& message) : std::runtime_error(message) {}
};

// Largest image side: the rotary tables of the transformer end at 512 latent patches per side.
inline constexpr int64_t maxImageSide = 8192;

struct GenerationRequest {
  std::string prompt;
  uint64_t seed = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t steps = 0;
  float guidance = 0.0f;
  std::optional<std::string> negativePrompt;
  bool operator==(const GenerationRequest&) const = default;

  // The negative prompt when it holds more than white space, untrimmed; else a single space.
  std::string effectiveNegativePrompt() const;
  bool usesGuidance() const { return guidance > 1.0f; }

  // Throws GenerationError with the first rule that fails: steps in the variant's range, a finite guidance
  // of at least 0, Turbo without guidance or negative prompt, Base's negative prompt only with guidance
  // above 1, sides multiples of 16 from 16 to 8192.
  void validate(ZImageVariant variant) const;
};

// The shortest decimal text that reads back as the same 32-bit float, always with a fractional part or
// an exponent: "1.0", "3.5", "-2.0", "nan", "inf", "-inf".
std::string guidanceText(float guidance);

}  // namespace lumagen::zimage
