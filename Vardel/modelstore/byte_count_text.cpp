/*
 * Rounds a byte count in the unit it will be shown in and moves to the next unit when the rounded
 * value reaches 1000, so a text such as "1000 KB" does not appear. 999500 bytes are 999.5 KB,
 * which rounds to 1000, so the value becomes 0.9995 and is shown as "1 MB".
 */
#include "Vardel/modelstore/byte_count_text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace vardel {

std::string fileByteCountText(std::int64_t bytes)
{
    if (bytes == 0) return "Zero KB";
    const std::string sign = bytes < 0 ? "-" : "";
    // Taken as a double, so even the smallest 64-bit value has a magnitude.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000) {
        const auto count = static_cast<std::int64_t>(magnitude);
        return sign + fmt::format("{} {}", count, count == 1 ? "byte" : "bytes");
    }
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> decimals{0, 1, 2, 2, 2, 2};
    std::size_t unit = 0;
    double value = magnitude / 1000.0;
    for (;;) {
        const double scale = std::pow(10.0, decimals[unit]);
        const double rounded = std::round(value * scale) / scale;
        if (rounded < 1000.0 || unit + 1 == units.size()) {
            std::string text = fmt::format("{:.{}f}", rounded, decimals[unit]);
            // Zeros are dropped only after a decimal point; otherwise "100" would turn into "1".
            if (text.find('.') != std::string::npos) {
                while (text.back() == '0') text.pop_back();
                if (text.back() == '.') text.pop_back();
            }
            return sign + text + " " + units[unit];
        }
        value /= 1000.0;
        ++unit;
    }
}

}  // namespace vardel
