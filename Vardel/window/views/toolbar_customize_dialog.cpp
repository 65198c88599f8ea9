#include "Vardel/window/views/toolbar_customize_dialog.h"

#include "Vardel/window/views/project_toolbar_model.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

namespace {

QListWidgetItem* itemFor(ToolbarItemID id) {
    auto* item = new QListWidgetItem(toolbarItemSpec(id).title);
    item->setData(Qt::UserRole, static_cast<int>(id));
    return item;
}

ToolbarItemID idOf(const QListWidgetItem* item) { return static_cast<ToolbarItemID>(item->data(Qt::UserRole).toInt()); }

}  // namespace

ToolbarCustomizeDialog::ToolbarCustomizeDialog(AppSettings& defaults, QWidget* parent)
    : QDialog(parent), defaults_(defaults), shown_(new QListWidget(this)), available_(new QListWidget(this)),
      add_(new QPushButton(QStringLiteral("Add"), this)), remove_(new QPushButton(QStringLiteral("Remove"), this)),
      up_(new QPushButton(QStringLiteral("Move Up"), this)), down_(new QPushButton(QStringLiteral("Move Down"), this)),
      defaults_button_(new QPushButton(QStringLiteral("Restore Defaults"), this)) {
    setWindowTitle(QStringLiteral("Customize Toolbar"));
    setWindowModality(Qt::WindowModal);
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Available items"), this), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Toolbar items"), this), 0, 2);
    grid->addWidget(available_, 1, 0);
    auto* middle = new QVBoxLayout();
    middle->addStretch();
    middle->addWidget(add_);
    middle->addWidget(remove_);
    middle->addSpacing(12);
    middle->addWidget(up_);
    middle->addWidget(down_);
    middle->addStretch();
    grid->addLayout(middle, 1, 1);
    grid->addWidget(shown_, 1, 2);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Done"));
    buttons->addButton(defaults_button_, QDialogButtonBox::ResetRole);
    grid->addWidget(buttons, 2, 0, 1, 3);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, [this] {
        if (auto* item = available_->takeItem(available_->currentRow())) {
            shown_->addItem(item);
            shown_->setCurrentItem(item);
        }
        updateButtons();
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        if (auto* item = shown_->takeItem(shown_->currentRow())) {
            delete item;
            fill(shownItems());
        }
    });
    connect(up_, &QPushButton::clicked, this, [this] { move(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { move(1); });
    connect(defaults_button_, &QPushButton::clicked, this, [this] { fill(defaultToolbarArrangement()); });
    connect(shown_, &QListWidget::currentRowChanged, this, &ToolbarCustomizeDialog::updateButtons);
    connect(available_, &QListWidget::currentRowChanged, this, &ToolbarCustomizeDialog::updateButtons);
    fill(loadToolbarArrangement(defaults_));
    resize(520, 380);
}

void ToolbarCustomizeDialog::fill(const std::vector<ToolbarItemID>& shown) {
    shown_->clear();
    available_->clear();
    for (ToolbarItemID id : shown) shown_->addItem(itemFor(id));
    for (const ToolbarItemSpec& spec : projectToolbarItems())
        if (std::find(shown.begin(), shown.end(), spec.id) == shown.end()) available_->addItem(itemFor(spec.id));
    updateButtons();
}

std::vector<ToolbarItemID> ToolbarCustomizeDialog::shownItems() const {
    std::vector<ToolbarItemID> ids;
    for (int i = 0; i < shown_->count(); ++i) ids.push_back(idOf(shown_->item(i)));
    return ids;
}

void ToolbarCustomizeDialog::move(int delta) {
    const int row = shown_->currentRow();
    const int to = row + delta;
    if (row < 0 || to < 0 || to >= shown_->count()) return;
    QListWidgetItem* item = shown_->takeItem(row);
    shown_->insertItem(to, item);
    shown_->setCurrentRow(to);
    updateButtons();
}

void ToolbarCustomizeDialog::updateButtons() {
    add_->setEnabled(available_->currentRow() >= 0);
    remove_->setEnabled(shown_->currentRow() >= 0);
    up_->setEnabled(shown_->currentRow() > 0);
    down_->setEnabled(shown_->currentRow() >= 0 && shown_->currentRow() < shown_->count() - 1);
}

void ToolbarCustomizeDialog::accept() {
    saveToolbarArrangement(defaults_, shownItems());
    Q_EMIT arrangementSaved();
    QDialog::accept();
}

}  // namespace vardel

#include "moc_toolbar_customize_dialog.cpp"
