#pragma once

// The warnings and confirmations the shell shows: window-modal message boxes over the active
// window in the application, recorded and answered by tests.

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace vardel {

struct AlertText {
    QString title;
    QString message;
    QString button = QStringLiteral("OK");
    friend bool operator==(const AlertText&, const AlertText&) = default;
};

struct ConfirmationText {
    QString title;
    QString message;
    QString confirmButton;
    QString cancelButton = QStringLiteral("Cancel");
    // The confirming button does something that cannot be undone.
    bool destructive = false;
    friend bool operator==(const ConfirmationText&, const ConfirmationText&) = default;
};

// A dialog with buttons of its own: an alert with several choices, or a confirmation.
struct DialogButton {
    enum class Role { plain, destructive, cancel };
    QString title;
    Role role = Role::plain;
    friend bool operator==(const DialogButton&, const DialogButton&) = default;
};

struct DialogText {
    QString title;
    QString message;
    std::vector<DialogButton> buttons;
    friend bool operator==(const DialogText&, const DialogText&) = default;
};

class ShellDialogs {
public:
    virtual ~ShellDialogs() = default;
    // done gets the index of the chosen button, or none when the dialog went away without one.
    // The default shows a one-button dialog as an alert and a dialog with a cancel button as a
    // confirmation of its first other button.
    virtual void present(const DialogText& dialog, std::function<void(std::optional<std::size_t> button)> done);
    // closed runs once the alert was dismissed.
    virtual void showAlert(const AlertText& alert, std::function<void()> closed) = 0;
    // done gets true when the confirming button was chosen.
    virtual void confirm(const ConfirmationText& confirmation, std::function<void(bool confirmed)> done) = 0;
};

}  // namespace vardel
