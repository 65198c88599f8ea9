#pragma once
// Attention windows of the SeedVR2 transformer: a token grid [T, H, W] cut into windows, regular or
// shifted by half a window, with the permutations between raster order and window order. Plain C++.

#include <array>
#include <cstdint>
#include <vector>

namespace lumagen {

struct SeedVR2Windows {
  // A half-open range lo ..< hi.
  struct Range {
    int64_t lo = 0;
    int64_t hi = 0;
    int64_t size() const { return hi - lo; }
    friend bool operator==(const Range&, const Range&) = default;
  };

  struct Window {
    Range t, h, w;
    int64_t tokenCount() const { return t.size() * h.size() * w.size(); }
    std::array<int64_t, 3> counts() const { return {t.size(), h.size(), w.size()}; }
    friend bool operator==(const Window&, const Window&) = default;
  };

  std::array<int64_t, 3> grid{};   // [T, H, W]
  std::vector<Window> windows;     // in the order the attention uses
  std::vector<int32_t> forward;    // window-order position -> raster index
  std::vector<int32_t> reverse;    // raster index -> window-order position

  // Each size at least 1.
  SeedVR2Windows(int64_t t, int64_t h, int64_t w, bool shifted);

  // Windows ordered with the width range outermost, then height, then time.
  static std::vector<Window> partition(int64_t t, int64_t h, int64_t w, bool shifted);
  // The window size [k_t, k_h, k_w] of a grid: about 3600 / 9 tokens per frame whatever the aspect ratio.
  static std::array<int64_t, 3> windowSize(int64_t t, int64_t h, int64_t w);
  // The non-empty ranges along one axis of the given size.
  static std::vector<Range> ranges(int64_t size, int64_t window, bool shifted);

  friend bool operator==(const SeedVR2Windows&, const SeedVR2Windows&) = default;
};

}  // namespace lumagen
