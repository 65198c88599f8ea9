#include "Vardel/inspector/inspector_texts.h"

#include "Vardel/support/safe_name.h"

#include <QLocale>
#include <QString>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vardel::inspector_texts {

std::string dimensionsText(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return {};
    return fmt::format("{} \u00d7 {}", width, height);
}

std::string durationText(double seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0)) return "--";
    const auto s = static_cast<std::int64_t>(std::min(seconds, 1e8));
    const std::int64_t hours = s / 3600, minutes = (s % 3600) / 60, rest = s % 60;
    if (s < 3600) return fmt::format("{}:{:02}", minutes, rest);
    return fmt::format("{}:{:02}:{:02}", hours, minutes, rest);
}

std::string frameRateText(double rate) {
    if (!std::isfinite(rate) || !(rate > 0)) return "--";
    const double rounded = std::round(rate * 100.0) / 100.0;
    if (rounded == std::floor(rounded) && std::abs(rounded) < 1e15)
        return fmt::format("{} fps", static_cast<std::int64_t>(rounded));
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, rounded).ptr;
    return std::string(buffer, end) + " fps";
}

std::string codecText(std::string_view codec) {
    if (codec.empty()) return "--";
    const auto first = codec.find_first_not_of(" \t");
    const auto last = codec.find_last_not_of(" \t");
    const std::string_view code = first == std::string_view::npos ? std::string_view() : codec.substr(first, last - first + 1);
    if (code == "avc1" || code == "h264") return "H.264";
    if (code == "hvc1" || code == "hev1" || code == "h265") return "H.265";
    if (code == "av01") return "AV1";
    if (code == "vp09") return "VP9";
    if (code == "vp08") return "VP8";
    return std::string(codec);
}

std::string upscaleFactorText(double scale) {
    if (scale == std::floor(scale)) return fmt::format("{}\u00d7", static_cast<std::int64_t>(scale));
    return fmt::format("{:.1f}\u00d7", scale);
}

std::string twoDecimals(double value) { return fmt::format("{:.2f}", value); }

std::optional<FileFailureReason::Kind> fileNameProblem(std::string_view name) {
    if (!isSafePathComponent(name)) return FileFailureReason::Kind::invalidName;
    if (name.front() == '.') return FileFailureReason::Kind::hiddenName;
    if (name.find(':') != std::string_view::npos) return FileFailureReason::Kind::colonInName;
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

std::string groupedCount(std::int64_t count) {
    std::string digits = std::to_string(count < 0 ? -count : count);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return count < 0 ? "-" + digits : digits;
}

std::string hashCheckingText(std::int64_t hashed, std::int64_t total) {
    return "Checking " + groupedCount(hashed) + " of " + groupedCount(total) + (total == 1 ? " file" : " files") +
           "\u2026";
}

}  // namespace vardel::inspector_texts
