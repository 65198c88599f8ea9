#include "Vardel/support/byte_count_text.h"

#include <fmt/format.h>

#include <cmath>

namespace vardel {

namespace {

// A count of at least 1000 bytes in the largest decimal unit whose rounded value stays under 1000,
// with the number of decimals the unit takes; halves round up, and fmt prints with the C locale's
// decimal point.
template <typename Decimals>
std::string scaled(double bytes, Decimals decimals, bool dropTrailingZeros) {
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = bytes / 1000.0;
    int unit = 0;
    while (unit < 5) {
        const double scale = std::pow(10.0, decimals(unit));
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    const double scale = std::pow(10.0, decimals(unit));
    std::string number = fmt::format("{:.{}f}", std::round(value * scale) / scale, decimals(unit));
    if (dropTrailingZeros && number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + ' ' + units[unit];
}

}  // namespace

std::string fileSizeText(std::int64_t bytes) {
    if (bytes <= 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    return scaled(static_cast<double>(bytes), [](int unit) { return unit == 0 ? 0 : (unit == 1 ? 1 : 2); }, true);
}

std::string byteRateText(double bytesPerSecond) {
    if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond)) return "0 bytes/s";
    const double whole = std::round(bytesPerSecond);
    if (whole < 1000) return whole == 1 ? "1 byte/s" : fmt::format("{:.0f} bytes/s", whole);
    return scaled(bytesPerSecond, [](int unit) { return unit == 0 ? 0 : 1; }, false) + "/s";
}

}  // namespace vardel
