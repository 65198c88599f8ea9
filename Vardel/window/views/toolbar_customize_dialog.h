#pragma once

// "Customize Toolbar…": the items of the project toolbar in the user's order beside the items
// that are left out; add, remove, move up and down, restore the default arrangement. Done stores
// the arrangement under the project toolbar's settings key; Cancel leaves it as it was.

#include "Vardel/support/toolbar_item_id.h"

#include <QDialog>

#include <vector>

class QListWidget;
class QPushButton;

namespace vardel {

class AppSettings;

class ToolbarCustomizeDialog : public QDialog {
    Q_OBJECT
public:
    explicit ToolbarCustomizeDialog(AppSettings& defaults, QWidget* parent = nullptr);

    std::vector<ToolbarItemID> shownItems() const;
    QListWidget* shownList() const { return shown_; }
    QListWidget* availableList() const { return available_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* upButton() const { return up_; }
    QPushButton* downButton() const { return down_; }
    QPushButton* defaultsButton() const { return defaults_button_; }

    void accept() override;

Q_SIGNALS:
    void arrangementSaved();

private:
    void fill(const std::vector<ToolbarItemID>& shown);
    void move(int delta);
    void updateButtons();

    AppSettings& defaults_;
    QListWidget* shown_;
    QListWidget* available_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* up_;
    QPushButton* down_;
    QPushButton* defaults_button_;
};

}  // namespace vardel
