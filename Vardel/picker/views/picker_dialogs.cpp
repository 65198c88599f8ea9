/*
 * Shows a picker alert as a non-blocking message box and reports the answer once, as an index into
 * the alert's own button list, whether a button was clicked or the box was closed.
 */
#include "Vardel/picker/views/picker_dialogs.h"

#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace vardel {

void MessageBoxPickerDialogs::showAlert(QWidget* parent, const PickerAlert& alert, std::function<void(int)> done) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(alert.title);
    box->setInformativeText(alert.message);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // Stays -1 when the alert has no cancel button; done then gets -1 if the box is dismissed.
    int cancelIndex = -1;
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        const auto& b = alert.buttons[i];
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (b.role == PickerAlertButton::Role::destructive) role = QMessageBox::DestructiveRole;
        if (b.role == PickerAlertButton::Role::cancel) {
            role = QMessageBox::RejectRole;
            cancelIndex = static_cast<int>(i);
        }
        buttons.push_back(box->addButton(b.title, role));
    }
    // Escape and Return both land on cancel, so a stray key never picks a destructive button.
    if (cancelIndex >= 0) {
        box->setEscapeButton(buttons[std::size_t(cancelIndex)]);
        box->setDefaultButton(static_cast<QPushButton*>(buttons[std::size_t(cancelIndex)]));
    }
    // A click emits buttonClicked and also finishes the box. Both handlers share this flag,
    // without which done would run twice.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, done, answered](QAbstractButton* clicked) {
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked && !*answered) {
                *answered = true;
                if (done) done(static_cast<int>(i));
            }
    });
    QObject::connect(box, &QDialog::finished, box, [done, answered, cancelIndex](int) {
        if (*answered) return;
        *answered = true;
        if (done) done(cancelIndex);
    });
    box->open();
}

}  // namespace vardel
