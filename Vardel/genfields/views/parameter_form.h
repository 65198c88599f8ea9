#pragma once

// The form of a ComfyUI template's parameters: prompts first, then the model choices, the other
// fields and the sampling settings; width beside height, steps beside cfg and sampler beside
// scheduler when the two fit side by side, stacked otherwise. Numbers are steppers on the step
// grid of their field; model choices are pickers over the server's lists, or text fields with a
// refresh link when a list could not be loaded. The form edits a copy of the panel's values and
// reports every change with the whole dictionary.

#include "Vardel/generation/workflow_template.h"
#include "Vardel/genfields/parameter_form_rules.h"
#include "Vardel/genfields/seed_modes.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QBoxLayout;
class QVBoxLayout;

namespace vardel {

class PromptFieldView;
class SeedRow;

// A row of two fields: side by side when both fit, stacked when they do not.
class PairedFieldRow : public QWidget {
    Q_OBJECT
public:
    PairedFieldRow(QWidget* first, QWidget* second, QWidget* parent = nullptr);
    bool isSideBySide() const;
    QWidget* first() const { return first_; }
    QWidget* second() const { return second_; }
    // The narrowest width at which the two still sit side by side.
    int sideBySideWidth() const;

    static constexpr int kSpacing = 16;
    static constexpr int kIdealFieldWidth = 100;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);
    QWidget* first_;
    QWidget* second_;
    QBoxLayout* layout_;
};

class ParameterFormView : public QWidget {
    Q_OBJECT
public:
    ParameterFormView(std::vector<TemplateParameter> parameters, GenerationValues values, QWidget* parent = nullptr);
    ~ParameterFormView() override;

    void setValues(GenerationValues values);
    const GenerationValues& values() const { return values_; }
    void setValidationErrors(TemplateMessages errors);
    // The lists are shared with the service: the same value again refills no menu, and a field's
    // menu is filled again only when its own list changed.
    void setServerLists(std::shared_ptr<const ServerModelLists> lists, std::set<ModelListKind> failedLists);
    void setServerLists(ServerModelLists lists, std::set<ModelListKind> failedLists);
    void setOnRefreshModelLists(std::function<void()> refresh);
    void setSeedRandomSource(SeedRandomSource random);

    const std::vector<ParameterRow>& rows() const { return rows_; }
    // The widget that shows a parameter; null for an id the form does not have.
    QWidget* fieldFor(const std::string& parameterID) const;
    PromptFieldView* promptField(const std::string& parameterID) const;
    SeedRow* seedRow(const std::string& parameterID) const;
    std::vector<PairedFieldRow*> pairedRows() const;

Q_SIGNALS:
    void valuesEdited(const GenerationValues& values);

private:
    void rebuild();
    void refreshFields();
    QWidget* makeField(const TemplateParameter& parameter);
    void store(const std::string& id, const comfyui::AnyCodableValue& value);

    std::vector<TemplateParameter> parameters_;
    std::vector<ParameterRow> rows_;
    GenerationValues values_;
    TemplateMessages errors_;
    std::shared_ptr<const ServerModelLists> lists_ = std::make_shared<const ServerModelLists>();
    std::set<ModelListKind> failed_;
    std::function<void()> refreshLists_;
    SeedRandomSource random_;
    QVBoxLayout* column_;
    std::map<std::string, QWidget*> fields_;
};

}  // namespace vardel
