#pragma once
// The callbacks into one run of an image engine (Z-Image, FLUX.2 klein); each may be empty. No libtorch
// here: the worker fills them.

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string_view>

namespace lumagen {

struct EngineHooks {
  std::function<void(int64_t step, int64_t total)> step;       // may throw to stop the run
  std::function<void()> checkCancel;                           // may throw to stop the run
  std::function<void(std::span<const uint8_t> jpeg)> preview;  // empty: no previews
  std::function<void(std::string_view phase)> phase;
  // A preview could not be rendered; previews stay off for the rest of the run.
  std::function<void(const std::exception& error)> previewFailed;
};

}  // namespace lumagen
