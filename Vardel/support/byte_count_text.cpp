#include "Vardel/support/byte_count_text.h"

#include <fmt/format.h>

#include <cmath>

namespace vardel {

std::string fileSizeText(std::int64_t bytes) {
    if (bytes <= 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    const auto decimals = [](int unit) { return unit == 0 ? 0 : (unit == 1 ? 1 : 2); };
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    while (unit < 5) {
        const double scale = std::pow(10.0, decimals(unit));
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    // Halves round up, and fmt prints with the C locale's decimal point.
    const double scale = std::pow(10.0, decimals(unit));
    std::string number = fmt::format("{:.{}f}", std::round(value * scale) / scale, decimals(unit));
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + ' ' + units[unit];
}

}  // namespace vardel
