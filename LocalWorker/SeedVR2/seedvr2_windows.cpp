#include "LocalWorker/SeedVR2/seedvr2_windows.h"

#include <algorithm>
#include <cmath>

namespace lumagen {

std::array<int64_t, 3> SeedVR2Windows::windowSize(int64_t t, int64_t h, int64_t w) {
  const double f = std::sqrt(3600.0 / (static_cast<double>(h) * static_cast<double>(w)));
  // nearbyint rounds halves to even in the default rounding mode.
  const auto side = [f](int64_t size) {
    return static_cast<int64_t>(std::ceil(std::nearbyint(f * static_cast<double>(size)) / 3.0));
  };
  const auto length = static_cast<int64_t>(std::ceil(static_cast<double>(std::min<int64_t>(t, 30)) / 4.0));
  return {length, side(h), side(w)};
}

std::vector<SeedVR2Windows::Range> SeedVR2Windows::ranges(int64_t size, int64_t window, bool shifted) {
  const auto s = static_cast<double>(size);
  const auto k = static_cast<double>(window);
  int64_t count;
  double offset = 0.0;
  if (shifted && window < size) {
    count = static_cast<int64_t>(std::ceil((s - 0.5) / k)) + 1;
    offset = 0.5;
  } else if (shifted) {
    count = 1;
  } else {
    count = static_cast<int64_t>(std::ceil(s / k));
  }
  std::vector<Range> out;
  for (int64_t i = 0; i < count; ++i) {
    const auto at = static_cast<double>(i) - offset;
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(at * k)));
    const int64_t hi = std::min<int64_t>(size, static_cast<int64_t>(std::trunc((at + 1.0) * k)));
    if (lo < hi) out.push_back({lo, hi});
  }
  return out;
}

std::vector<SeedVR2Windows::Window> SeedVR2Windows::partition(int64_t t, int64_t h, int64_t w, bool shifted) {
  const auto size = windowSize(t, h, w);
  const auto times = ranges(t, size[0], shifted);
  const auto rows = ranges(h, size[1], shifted);
  const auto columns = ranges(w, size[2], shifted);
  std::vector<Window> out;
  out.reserve(times.size() * rows.size() * columns.size());
  for (const Range& wr : columns)
    for (const Range& hr : rows)
      for (const Range& tr : times) out.push_back({tr, hr, wr});
  return out;
}

SeedVR2Windows::SeedVR2Windows(int64_t t, int64_t h, int64_t w, bool shifted)
    : grid{t, h, w}, windows(partition(t, h, w, shifted)) {
  const int64_t total = t * h * w;
  forward.reserve(static_cast<size_t>(total));
  for (const Window& window : windows)
    for (int64_t ti = window.t.lo; ti < window.t.hi; ++ti)
      for (int64_t hi = window.h.lo; hi < window.h.hi; ++hi)
        for (int64_t wi = window.w.lo; wi < window.w.hi; ++wi)
          forward.push_back(static_cast<int32_t>((ti * h + hi) * w + wi));
  reverse.assign(forward.size(), 0);
  for (size_t i = 0; i < forward.size(); ++i) reverse[static_cast<size_t>(forward[i])] = static_cast<int32_t>(i);
}

}  // namespace lumagen
