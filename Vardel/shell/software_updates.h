#pragma once

// Checking for new versions of Vardel. The application talks to an updater only through this
// interface. On Linux the desktop's package manager updates the program, so the updater that is
// built here never looks for, downloads or runs anything: it never offers a check, and the menus
// leave out their "Check for Updates…" item.

#include <QObject>

namespace vardel {

class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Whether this updater can check at all; false hides the menu item.
    virtual bool isAvailable() const = 0;
    // Whether a user-started check may begin now.
    virtual bool canCheckForUpdates() const = 0;
    // Starts a check with the updater's own interface; does nothing when no check may begin.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
};

// The updater of this platform: no check, ever.
class DisabledUpdater final : public Updater {
    Q_OBJECT
public:
    using Updater::Updater;
    bool isAvailable() const override { return false; }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

}  // namespace vardel
