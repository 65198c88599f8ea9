#pragma once

// Opens the settings window at a tab, whether it is open already or not: the tab is stored under
// "preferences.selectedTab" (which an open window follows) and the window is made if needed and
// brought forward. The program registers its window manager under this interface.

#include "Vardel/app/settings_models.h"

namespace vardel {

class SettingsOpening {
public:
    virtual ~SettingsOpening() = default;
    virtual void openSettings(PreferencesTab tab) = 0;
};

}  // namespace vardel
