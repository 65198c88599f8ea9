#pragma once

// Small pieces that several windows share: the browser's layout and its old application-wide
// setting, the time text of the video player and the visibility state of its controls.

#include <QString>

#include <optional>

namespace vardel {

class AppSettings;

enum class BrowsingLayout { grid, list };

inline QString rawValue(BrowsingLayout layout) {
    return layout == BrowsingLayout::list ? QStringLiteral("list") : QStringLiteral("grid");
}
std::optional<BrowsingLayout> browsingLayoutFromRaw(const QString& raw);

inline constexpr auto browsingLayoutKey = "browsingLayout";
// True when the settings hold the text "list" under "browsingLayout".
bool storedBrowsingLayoutIsList(const AppSettings& defaults);

// "m:ss" of whole seconds (minutes are not folded into hours); "0:00" for zero, negative, infinite
// or not-a-number values; at most 100,000,000 seconds.
QString formatPlaybackTime(double seconds);

struct VideoControlsVisibility {
    bool isHovering = false;
    bool hasFocus = false;
    bool wantsControls() const { return isHovering || hasFocus; }
    friend bool operator==(const VideoControlsVisibility&, const VideoControlsVisibility&) = default;
};

}  // namespace vardel
