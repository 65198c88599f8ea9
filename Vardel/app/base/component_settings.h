#pragma once

// What the components need of the application's settings and of the desktop's accessibility
// settings, as small interfaces. The shell provides them for real (its typed settings wrapper,
// the desktop portal); QSettingsReader serves wherever a QSettings is at hand.

#include <QVariant>

#include <memory>

class QSettings;

namespace vardel {

// Stored values by key, exactly as stored; an invalid QVariant for an absent key.
class SettingsReader {
public:
    virtual ~SettingsReader() = default;
    virtual QVariant value(const QString& key) const = 0;
};

class QSettingsReader : public SettingsReader {
public:
    explicit QSettingsReader(QSettings& settings) : settings_(settings) {}
    QVariant value(const QString& key) const override;

private:
    QSettings& settings_;
};

// The user's accessibility choices, read each time they matter so that a change applies at once.
class AccessibilityPreferences {
public:
    virtual ~AccessibilityPreferences() = default;
    // Toggles and openings of the shared controls are not animated.
    virtual bool reduceMotion() const = 0;
    // Translucent surfaces are drawn with their opaque fallbacks.
    virtual bool reduceTransparency() const = 0;
};

// The process's preferences: what the shell installed, else neither reduction. Main thread only.
const AccessibilityPreferences& accessibilityPreferences();
void setAccessibilityPreferences(std::shared_ptr<const AccessibilityPreferences> preferences);

// Preferences of fixed values, for the shell's start-up defaults and for tests.
class FixedAccessibilityPreferences : public AccessibilityPreferences {
public:
    FixedAccessibilityPreferences(bool reduceMotion, bool reduceTransparency)
        : reduceMotion_(reduceMotion), reduceTransparency_(reduceTransparency) {}
    bool reduceMotion() const override { return reduceMotion_; }
    bool reduceTransparency() const override { return reduceTransparency_; }

private:
    bool reduceMotion_;
    bool reduceTransparency_;
};

}  // namespace vardel
