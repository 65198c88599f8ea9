#pragma once

// The sheet that renames a project in the library (its folder keeps its name).

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vardel {

class RenameProjectSheet : public QDialog {
    Q_OBJECT
public:
    // onRename gets the trimmed name and answers whether it was stored.
    RenameProjectSheet(const QString& currentName, std::function<bool(const QString&)> onRename,
                       std::function<void()> onCancel, QWidget* parent = nullptr);

    // Trims the name; nothing for a blank name; else onRename, and the failure line when it failed.
    void submit();
    void refresh();
    bool saveFailed() const { return saveFailed_; }
    QLineEdit* nameField() const { return field_; }
    QPushButton* renameButton() const { return rename_; }
    QLabel* noteLabel() const { return note_; }

protected:
    void reject() override;

private:
    std::function<bool(const QString&)> onRename_;
    std::function<void()> onCancel_;
    bool saveFailed_ = false;
    QLineEdit* field_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* rename_ = nullptr;
};

}  // namespace vardel
