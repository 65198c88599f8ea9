/*
 * Shows one seed parameter of a form and edits it along with its mode, both kept as entries in one
 * map, values_. Typing, the dice and the mode button each change that map first and then emit
 * valuesEdited with the whole of it. What the row shows is derived from the map by refresh(),
 * which has to run after a change that did not come from the field itself. Values set from outside
 * go through refresh() too but emit nothing, so an owner can push them back without starting a
 * loop.
 */
#include "Vardel/genfields/views/seed_row.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"

#include <QActionGroup>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace vardel {

SeedRow::SeedRow(TemplateParameter parameter, GenerationValues values, QWidget* parent)
    : QWidget(parent), parameter_(std::move(parameter)), values_(std::move(values)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    label_ = new FieldLabel(QString::fromStdString(parameter_.label));
    column->addWidget(label_);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    field_ = new QLineEdit;
    field_->setAccessibleName(QStringLiteral("Seed"));
    field_->setFrame(false);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF());
    field_->setFont(mono);
    auto* surface = new InputSurfaceFrame(field_);
    row->addWidget(surface, 1);

    dice_ = new SymbolButton("dice", QStringLiteral("New random seed"), kButtonSide, 18);
    dice_->setToolTip(QStringLiteral("New random seed"));
    row->addWidget(dice_);

    modeButton_ = new QToolButton;
    modeButton_->setAutoRaise(true);
    modeButton_->setFixedSize(kButtonSide, kButtonSide);
    modeButton_->setIconSize(QSize(18, 18));
    // A click runs the default action (lock or unlock); holding the button opens the menu.
    modeButton_->setPopupMode(QToolButton::DelayedPopup);
    modeButton_->setAccessibleName(QStringLiteral("Seed mode"));
    menu_ = new QMenu(modeButton_);
    menu_->setTitle(QStringLiteral("Seed mode"));
    menu_->addSection(QStringLiteral("Seed mode"));
    auto* group = new QActionGroup(menu_);
    for (SeedMode m : allSeedModes()) {
        QAction* action = menu_->addAction(QString::fromUtf8(seedModeTitle(m).data(), static_cast<qsizetype>(seedModeTitle(m).size())));
        action->setCheckable(true);
        action->setData(QString::fromUtf8(rawValue(m).data(), static_cast<qsizetype>(rawValue(m).size())));
        group->addAction(action);
        // triggered fires for a user's choice and not for setChecked(), so the check marks
        // refresh() sets do not come back here as a new choice.
        connect(action, &QAction::triggered, this, [this, m] { chooseMode(m); });
    }
    modeButton_->setMenu(menu_);
    row->addWidget(modeButton_);
    column->addLayout(row);

    // textEdited is silent for setText(), so refresh() cannot set this off. The text is stored as
    // typed, without parsing.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        values_[parameter_.id] = text.toStdString();
        emit valuesEdited(values_);
    });
    connect(dice_, &SymbolButton::clicked, this, &SeedRow::drawNewSeed);
    connect(modeButton_, &QToolButton::clicked, this, &SeedRow::toggleLock);
    refresh();
}

SeedMode SeedRow::mode() const { return seedMode(parameter_.id, values_, SeedMode::random); }

void SeedRow::setValues(GenerationValues values) {
    values_ = std::move(values);
    refresh();
}

void SeedRow::setValidationError(std::optional<QString> error) { label_->setError(std::move(error)); }

void SeedRow::drawNewSeed() {
    const auto found = values_.find(parameter_.id);
    // A seed with no entry yet is passed on as null, even though the field shows the parameter's
    // default for it.
    const std::optional<std::int64_t> current = integerValue(found == values_.end() ? nullptr : &found->second);
    applyNewRandomSeed(values_, parameter_.id, current, random_);
    refresh();
    emit valuesEdited(values_);
}

// The button only goes between two of the modes: random becomes fixed, and any other mode becomes
// random.
void SeedRow::toggleLock() { chooseMode(mode() == SeedMode::random ? SeedMode::fixed : SeedMode::random); }

void SeedRow::chooseMode(SeedMode m) {
    values_[seedModeKey(parameter_.id)] = std::string(rawValue(m));
    refresh();
    emit valuesEdited(values_);
}

void SeedRow::refresh() {
    const auto found = values_.find(parameter_.id);
    const QString text = QString::fromStdString(seedFieldText(found == values_.end() ? parameter_.defaultValue : found->second));
    // setText() would move the caret to the end and drop the undo history, so a text that already
    // matches is left alone.
    if (field_->text() != text) field_->setText(text);
    const SeedMode m = mode();
    modeButton_->setIcon(SymbolIcons::icon(seedModeSymbol(m), palette().color(QPalette::WindowText)));
    modeButton_->setToolTip(QString::fromStdString(seedModeHelpText(m)));
    modeButton_->setAccessibleDescription(QString::fromUtf8(seedModeTitle(m).data(), static_cast<qsizetype>(seedModeTitle(m).size())));
    // The section heading is among these actions too; it is not checkable and is passed over.
    for (QAction* action : menu_->actions())
        if (action->isCheckable()) action->setChecked(action->data().toString() == QString::fromUtf8(rawValue(m).data()));
    QPalette p = field_->palette();
    p.setColor(QPalette::Text, SharedColors::valueText(palette()));
    p.setColor(QPalette::Base, Qt::transparent);
    field_->setPalette(p);
}

void SeedRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // refresh() sets a palette on field_ alone, which sends no palette change to the row, so this
    // does not set itself off again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) refresh();
}

}  // namespace vardel

#include "moc_seed_row.cpp"
