#pragma once

// The seed row of a generation form: the seed's text field, the dice that draws a new random seed
// (and unlocks the seed), and the mode button: a click locks or unlocks the seed, holding it opens
// the menu of the four modes. The row edits a copy of the form's values and reports every change.

#include "Vardel/generation/workflow_template.h"
#include "Vardel/genfields/seed_modes.h"

#include <QWidget>

#include <optional>

class QLineEdit;
class QMenu;
class QToolButton;

namespace vardel {

class FieldLabel;
class SymbolButton;

class SeedRow : public QWidget {
    Q_OBJECT
public:
    SeedRow(TemplateParameter parameter, GenerationValues values, QWidget* parent = nullptr);

    const TemplateParameter& parameter() const { return parameter_; }
    // The form's values (the seed and its mode among them); refreshes what the row shows.
    void setValues(GenerationValues values);
    const GenerationValues& values() const { return values_; }
    void setValidationError(std::optional<QString> error);
    void setRandomSource(SeedRandomSource random) { random_ = std::move(random); }

    SeedMode mode() const;
    QLineEdit* seedField() const { return field_; }
    SymbolButton* diceButton() const { return dice_; }
    QToolButton* modeButton() const { return modeButton_; }
    QMenu* modeMenu() const { return menu_; }
    FieldLabel* label() const { return label_; }

    // What the buttons do.
    void drawNewSeed();
    void toggleLock();
    void chooseMode(SeedMode mode);

    static constexpr int kButtonSide = 26;

Q_SIGNALS:
    void valuesEdited(const GenerationValues& values);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    TemplateParameter parameter_;
    GenerationValues values_;
    SeedRandomSource random_ = systemSeedRandomSource();
    FieldLabel* label_;
    QLineEdit* field_;
    SymbolButton* dice_;
    QToolButton* modeButton_;
    QMenu* menu_;
};

}  // namespace vardel
