#pragma once

// The start window's alerts and its rename sheet go through this interface: window-modal and
// never blocking in the program, recorded and answered by tests.

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace vardel {

struct PickerAlertButton {
    enum class Role { normal, destructive, cancel };
    QString title;
    Role role = Role::normal;
    friend bool operator==(const PickerAlertButton&, const PickerAlertButton&) = default;
};

struct PickerAlert {
    QString title;
    QString message;
    std::vector<PickerAlertButton> buttons;
    friend bool operator==(const PickerAlert&, const PickerAlert&) = default;
};

class PickerDialogs {
public:
    virtual ~PickerDialogs() = default;
    // done gets the index of the chosen button; the cancel button's index when it was dismissed.
    virtual void showAlert(QWidget* parent, const PickerAlert& alert, std::function<void(int)> done) = 0;
};

// Window-modal message boxes opened with open().
class MessageBoxPickerDialogs : public PickerDialogs {
public:
    void showAlert(QWidget* parent, const PickerAlert& alert, std::function<void(int)> done) override;
};

}  // namespace vardel
