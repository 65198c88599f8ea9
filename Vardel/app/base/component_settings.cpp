/*
 * Reads a QSettings through the small settings interface, and keeps the process's accessibility
 * preferences in one function-local shared pointer.
 */
#include "Vardel/app/base/component_settings.h"

#include <QSettings>

namespace vardel {

QVariant QSettingsReader::value(const QString& key) const { return settings_.value(key); }

namespace {

std::shared_ptr<const AccessibilityPreferences>& installedPreferences() {
    static std::shared_ptr<const AccessibilityPreferences> preferences =
        std::make_shared<FixedAccessibilityPreferences>(false, false);
    return preferences;
}

}  // namespace

const AccessibilityPreferences& accessibilityPreferences() { return *installedPreferences(); }

void setAccessibilityPreferences(std::shared_ptr<const AccessibilityPreferences> preferences) {
    // Null puts the fixed defaults back, so the getter can dereference without a check. Replacing
    // drops this holder's share of the old object.
    installedPreferences() =
        preferences ? std::move(preferences) : std::make_shared<FixedAccessibilityPreferences>(false, false);
}

}  // namespace vardel
