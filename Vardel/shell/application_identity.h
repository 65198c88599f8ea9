#pragma once

#include <QIcon>
#include <QString>

namespace vardel {

// The program as the desktop sees it: the name and class its windows carry (WM_CLASS "vardel",
// "Vardel", which the desktop entry's StartupWMClass names), its version and its icon.

// The icon's name in the icon theme, the same as the desktop entry's Icon= and file name.
inline constexpr auto applicationIconName = "com.quorvane.Vardel";

// The version of this build ("0.1.0").
QString applicationVersion();

// The installed theme icon, or the program's own copy of it where no theme has one (a program run
// from its build tree, a desktop without the hicolor theme).
QIcon applicationIcon();

// Names the application, its organisation, version and desktop entry, and gives every window the
// application's icon; once the application object exists, before the first window.
void applyApplicationIdentity();

// What `vardel --help` prints.
QString commandLineUsage();

}  // namespace vardel
