#include "Vardel/shell/app_theme.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/shell/desktop_appearance.h"

namespace vardel {

QString rawValue(AppTheme theme) {
    switch (theme) {
    case AppTheme::system: return QStringLiteral("system");
    case AppTheme::light: return QStringLiteral("light");
    case AppTheme::dark: return QStringLiteral("dark");
    }
    return {};
}

QString title(AppTheme theme) {
    switch (theme) {
    case AppTheme::system: return QStringLiteral("System");
    case AppTheme::light: return QStringLiteral("Light");
    case AppTheme::dark: return QStringLiteral("Dark");
    }
    return {};
}

std::optional<AppTheme> appThemeFromRaw(const QString& raw) {
    for (AppTheme theme : allAppThemes)
        if (raw == rawValue(theme)) return theme;
    return std::nullopt;
}

ThemeController::ThemeController(AppSettings& defaults, DesktopAppearance* desktop, ApplyLook applyLook,
                                 QObject* parent)
    : QObject(parent), defaults_(defaults), desktop_(desktop), applyLook_(std::move(applyLook)) {
    if (desktop_)
        connect(desktop_, &DesktopAppearance::changed, this, [this] {
            // Only the system theme follows the desktop.
            if (applied_.value_or(theme()) == AppTheme::system) apply(applied_);
        });
}

AppTheme ThemeController::theme() const {
    const auto stored = defaults_.stringValue(themeKey);
    return stored ? appThemeFromRaw(*stored).value_or(AppTheme::system) : AppTheme::system;
}

void ThemeController::setTheme(AppTheme theme) {
    defaults_.setString(themeKey, rawValue(theme));
    apply(theme);
}

Appearance ThemeController::resolve(AppTheme theme, bool desktopPrefersDark, bool desktopPrefersHighContrast) {
    switch (theme) {
    case AppTheme::light: return Appearance::light;
    case AppTheme::dark: return Appearance::dark;
    case AppTheme::system: break;
    }
    if (desktopPrefersHighContrast) return Appearance::highContrast;
    return desktopPrefersDark ? Appearance::dark : Appearance::light;
}

void ThemeController::apply(std::optional<AppTheme> theme) {
    applied_ = theme;
    const AppTheme chosen = theme.value_or(this->theme());
    const bool dark = desktop_ && desktop_->colorScheme() == DesktopAppearance::ColorScheme::dark;
    const bool highContrast = desktop_ && desktop_->prefersHighContrast();
    const Appearance look = resolve(chosen, dark, highContrast);
    const bool changed = !hasApplied_ || look != look_;
    look_ = look;
    hasApplied_ = true;
    if (applyLook_) applyLook_(look);
    if (changed) Q_EMIT lookChanged(look);
}

}  // namespace vardel

#include "moc_app_theme.cpp"
