/*
 * Builds a small fixed-width dialog that edits one name and hands it, trimmed, to a callback. The
 * Rename button leads to submit, which runs the callback and keeps its answer in saveFailed_;
 * refresh then redraws the button and the note from that flag and the field's text. A stored name
 * does not close the sheet here: submit leaves it open, and whoever owns it takes it down.
 * Cancelling goes through reject, which tells the owner before the dialog hides.
 */
#include "Vardel/picker/views/rename_project_sheet.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/support/text_folding.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vardel {

namespace {

// Goes through a UTF-8 std::string and back, so trimmedWhitespace decides what counts as blank for
// both submit and refresh.
QString trimmed(const QString& text) { return QString::fromStdString(trimmedWhitespace(text.toStdString())); }

}  // namespace

RenameProjectSheet::RenameProjectSheet(const QString& currentName, std::function<bool(const QString&)> onRename,
                                       std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), onRename_(std::move(onRename)), onCancel_(std::move(onCancel)) {
    setObjectName("renameProjectSheet");
    setWindowTitle(QStringLiteral("Rename Project"));
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Rename Project"), this);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(4);
    field_ = new QLineEdit(currentName, this);
    field_->setObjectName("renameField");
    field_->setPlaceholderText(QStringLiteral("Name"));
    field_->setAccessibleName(QStringLiteral("Name"));
    fieldColumn->addWidget(field_);
    note_ = new QLabel(this);
    note_->setObjectName("renameNote");
    note_->setWordWrap(true);
    QFont caption = note_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    note_->setFont(caption);
    fieldColumn->addWidget(note_);
    column->addLayout(fieldColumn);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName("renameCancel");
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take over
    // Return from Rename.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &RenameProjectSheet::reject);
    buttons->addWidget(cancel);
    rename_ = new QPushButton(QStringLiteral("Rename"), this);
    rename_->setObjectName("renameButton");
    rename_->setDefault(true);
    connect(rename_, &QPushButton::clicked, this, &RenameProjectSheet::submit);
    buttons->addWidget(rename_);
    column->addLayout(buttons);
    // textEdited comes from the user's edits and not from setText, so typing drops the failure
    // line while a text set by code keeps it.
    connect(field_, &QLineEdit::textEdited, this, [this] {
        saveFailed_ = false;
        refresh();
    });
    connect(field_, &QLineEdit::textChanged, this, &RenameProjectSheet::refresh);
    connect(field_, &QLineEdit::returnPressed, this, &RenameProjectSheet::submit);
    field_->selectAll();
    field_->setFocus();
    // The note has no text until this first call.
    refresh();
}

void RenameProjectSheet::submit() {
    const QString name = trimmed(field_->text());
    // The disabled button does not guard direct calls, so a blank name stops here, with
    // saveFailed_ unchanged.
    if (name.isEmpty()) return;
    // A missing callback counts as a failed save.
    saveFailed_ = !(onRename_ && onRename_(name));
    refresh();
}

void RenameProjectSheet::reject() {
    // Escape and the window's close button arrive here too, so the owner hears of those as well as
    // of Cancel.
    if (onCancel_) onCancel_();
    QDialog::reject();
}

void RenameProjectSheet::refresh() {
    rename_->setEnabled(!trimmed(field_->text()).isEmpty());
    QPalette palette = note_->palette();
    if (saveFailed_) {
        note_->setText(QStringLiteral("The name could not be saved. Try again."));
        palette.setColor(QPalette::WindowText, QColor(0xD7, 0x26, 0x1E));
    } else {
        note_->setText(QStringLiteral("Only the name in Vardel changes. The folder keeps its name."));
        palette.setColor(QPalette::WindowText, SharedColors::supportingCopy(this->palette()));
    }
    note_->setPalette(palette);
}

}  // namespace vardel

#include "moc_rename_project_sheet.cpp"
