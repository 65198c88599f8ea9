/*
 * Builds the name dialog and derives its look from two things, the text in the field and the
 * failure flag. Each change of the text clears the flag, commit() sets it from the callback's
 * answer, and refresh() then updates the button and the note. The callbacks given at construction
 * are the sheet's link to its owner.
 */
#include "Vardel/sidebar/views/name_sheet.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/sidebar/name_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vardel {

NameSheet::NameSheet(Texts texts, const QString& initialName, std::function<bool(const QString&)> onCommit,
                     std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), texts_(std::move(texts)), onCommit_(std::move(onCommit)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("nameSheet"));
    setWindowTitle(texts_.title);
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    auto* title = new QLabel(texts_.title, this);
    title->setFont(textFont(TextStyle::headline, QFont::DemiBold, title->font()));
    column->addWidget(title);
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(4);
    field_ = new QLineEdit(initialName, this);
    field_->setPlaceholderText(QStringLiteral("Name"));
    field_->setAccessibleName(QStringLiteral("Name"));
    fieldColumn->addWidget(field_);
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    note_->setFont(textFont(TextStyle::caption, QFont::Normal, note_->font()));
    fieldColumn->addWidget(note_);
    column->addLayout(fieldColumn);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // An auto-default button becomes the default while it has focus; without that, Return stays
    // with the confirm button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &NameSheet::reject);
    buttons->addWidget(cancel);
    confirm_ = new QPushButton(texts_.confirmLabel, this);
    confirm_->setDefault(true);
    connect(confirm_, &QPushButton::clicked, this, &NameSheet::commit);
    buttons->addWidget(confirm_);
    column->addLayout(buttons);
    connect(field_, &QLineEdit::textChanged, this, [this] {
        // A failure belongs to the name that was tried, so editing brings the hint back.
        saveFailed_ = false;
        refresh();
    });
    // Return in the field presses the default button: one commit per Return.
    field_->selectAll();
    field_->setFocus();
    // The field got its text before textChanged was connected, so the first state is set here.
    refresh();
}

void NameSheet::commit() {
    const auto name = trimmedNonEmpty(field_->text().toStdString());
    // commit() is public and can be called while the button is disabled, so a blank name is
    // stopped here too.
    if (!name) return;
    // A missing callback counts as a failure. After a success the flag is false and the sheet
    // stays open until its owner closes it.
    saveFailed_ = !(onCommit_ && onCommit_(QString::fromStdString(*name)));
    refresh();
}

void NameSheet::reject() {
    // QDialog sends Escape through reject() as well, so the owner hears of that just as of the
    // Cancel button.
    if (onCancel_) onCancel_();
    QDialog::reject();
}

void NameSheet::refresh() {
    confirm_->setEnabled(trimmedNonEmpty(field_->text().toStdString()).has_value());
    QPalette palette = note_->palette();
    const auto& colors = systemColors(this->palette());
    if (saveFailed_) {
        note_->setText(texts_.failureMessage);
        palette.setColor(QPalette::WindowText, colors.red);
    } else {
        note_->setText(texts_.hint.value_or(QString()));
        palette.setColor(QPalette::WindowText, colors.secondaryLabel);
    }
    // A hidden label takes no room in the layout, so an empty note leaves no blank line.
    note_->setVisible(!note_->text().isEmpty());
    note_->setPalette(palette);
}

}  // namespace vardel

#include "moc_name_sheet.cpp"
