#pragma once

// The user's choice of look and its application to the whole program. "System" follows the
// desktop: its colour scheme (dark or light) and its contrast preference, as the desktop portal
// publishes them, changes included; "Light" and "Dark" hold whatever the desktop says. The
// choice is stored as text under "appearance.theme"; any other stored value (another text, a
// text in other letter case, a value of another type) counts as "System" and is left as it is
// until the user chooses. The look is the Fusion style with the application's palette of that
// look, set on the application object, so every open window repaints in it at once.

#include "Vardel/components/appearance.h"

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace vardel {

class AppSettings;
class DesktopAppearance;

enum class AppTheme { system, light, dark };

inline constexpr std::array<AppTheme, 3> allAppThemes{AppTheme::system, AppTheme::light, AppTheme::dark};
QString rawValue(AppTheme theme);
// "System", "Light", "Dark".
QString title(AppTheme theme);
// Exactly "system", "light" or "dark"; none for any other text.
std::optional<AppTheme> appThemeFromRaw(const QString& raw);

class ThemeController : public QObject {
    Q_OBJECT
public:
    static constexpr auto themeKey = "appearance.theme";
    using ApplyLook = std::function<void(Appearance)>;

    // desktop may be null (no desktop preferences: light). applyLook sets the look on the
    // application (the components' applyAppearance unless a test gives another).
    ThemeController(AppSettings& defaults, DesktopAppearance* desktop, ApplyLook applyLook = applyAppearance,
                    QObject* parent = nullptr);

    // The stored choice ("System" for anything that names none).
    AppTheme theme() const;
    // Stores the choice and applies it.
    void setTheme(AppTheme theme);
    // Applies the given theme, or the stored one; stores nothing.
    void apply(std::optional<AppTheme> theme = std::nullopt);
    // The look applied last.
    Appearance look() const { return look_; }

    // The look of a theme for the desktop's preferences.
    static Appearance resolve(AppTheme theme, bool desktopPrefersDark, bool desktopPrefersHighContrast);

Q_SIGNALS:
    void lookChanged(vardel::Appearance look);

private:
    AppSettings& defaults_;
    DesktopAppearance* desktop_;
    ApplyLook applyLook_;
    std::optional<AppTheme> applied_;
    Appearance look_ = Appearance::light;
    bool hasApplied_ = false;
};

}  // namespace vardel
