/*
 * Maps layout names to values and back from the settings, and formats playback seconds as text.
 */
#include "Vardel/app/host_window.h"

#include "Vardel/app/app_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vardel {

std::optional<BrowsingLayout> browsingLayoutFromRaw(const QString& raw) {
    if (raw == QLatin1String("grid")) return BrowsingLayout::grid;
    if (raw == QLatin1String("list")) return BrowsingLayout::list;
    return std::nullopt;
}

bool storedBrowsingLayoutIsList(const AppSettings& defaults) {
    return defaults.stringValue(browsingLayoutKey) == QLatin1String("list");
}

QString formatPlaybackTime(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return QStringLiteral("0:00");
    // The cap comes before the cast, since converting a double too large for the integer type is
    // undefined.
    const long long whole = static_cast<long long>(std::min(seconds, 100000000.0));
    char text[32];
    // 3725.9 is cut to 3725 and gives "62:05".
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return QString::fromLatin1(text);
}

}  // namespace vardel
