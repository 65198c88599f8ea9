#pragma once

// The desktop's appearance preferences as the freedesktop desktop portal publishes them
// (org.freedesktop.portal.Settings): the colour scheme ("org.freedesktop.appearance"
// "color-scheme": no preference, dark or light), the contrast ("contrast": normal or high) and
// whether animations are wanted ("org.gnome.desktop.interface" "enable-animations", where the
// desktop has it), read once and followed through the portal's SettingChanged signal. Without a portal (no bus, no
// portal, an old portal without these keys) there is no preference: the application is light.

#include "Vardel/app/base/component_settings.h"

#include <QDBusConnection>
#include <QObject>

#include <chrono>

class QDBusVariant;

namespace vardel {

class DesktopAppearance : public QObject, public AccessibilityPreferences {
    Q_OBJECT
public:
    enum class ColorScheme { noPreference, dark, light };

    static constexpr auto portalService = "org.freedesktop.portal.Desktop";
    static constexpr auto portalPath = "/org/freedesktop/portal/desktop";
    static constexpr auto settingsInterface = "org.freedesktop.portal.Settings";
    static constexpr auto appearanceNamespace = "org.freedesktop.appearance";

    // Asks the portal on the bus; waits at most initialWait for its answer so that the first
    // window shows in the desktop's scheme, and takes a later answer when it comes.
    explicit DesktopAppearance(QDBusConnection bus,
                               std::chrono::milliseconds initialWait = std::chrono::milliseconds(150),
                               QObject* parent = nullptr);
    ~DesktopAppearance() override;

    ColorScheme colorScheme() const { return scheme_; }
    bool prefersHighContrast() const { return highContrast_; }
    // The desktop turned animations off.
    bool reduceMotion() const override { return reduceMotion_; }
    // No desktop setting says so: translucent surfaces stay.
    bool reduceTransparency() const override { return false; }
    // Whether a portal answered.
    bool hasPortal() const { return hasPortal_; }

Q_SIGNALS:
    // The colour scheme or the contrast changed.
    void changed();

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& group, const QString& key, std::chrono::milliseconds wait);
    void apply(const QString& group, const QString& key, const QVariant& value);

    QDBusConnection bus_;
    ColorScheme scheme_ = ColorScheme::noPreference;
    bool highContrast_ = false;
    bool reduceMotion_ = false;
    bool hasPortal_ = false;
};

}  // namespace vardel
