#pragma once

// The rules of the template parameter form: the order of the fields, which two share a row, the
// step grid and range of number fields, the help texts, the texts the fields show and the value a
// step stores. The widgets (the parameter form view) only lay these out.

#include "Vardel/generation/model_list_kind.h"
#include "Vardel/generation/workflow_template.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vardel {

// The server lists a field can be filled from (ModelListKind), in this order.
std::span<const ModelListKind> allModelListKinds();
// The kind of a parameter type is ServerModelLists::kindOf (generation/workflow_template.h).

// Prompts first, then the model choices, then the other fields, then seed, sampler, scheduler,
// steps, cfg and denoise; template order within each group.
std::vector<TemplateParameter> orderedParameters(const std::vector<TemplateParameter>& parameters);

struct ParameterRow {
    TemplateParameter first;
    std::optional<TemplateParameter> second;
    const std::string& id() const { return first.id; }
};
// Width with height, steps with cfg, sampler ("sampler" or ComfyUI's "sampler_name") with scheduler,
// each parameter shown once.
std::vector<ParameterRow> parameterRows(const std::vector<TemplateParameter>& ordered);

// The grid a number field steps on: 8 for an int width or height, else 1; for a double 0.05 when
// its range spans at most 1, else 0.5.
double numberStep(const TemplateParameter& parameter);
// The default as a number (a text read with "," as "."), else the minimum.
double numberDefault(const TemplateParameter& parameter);
// A number as the range texts write it: "%.0f" when whole, else the shortest text that reads back.
std::string formNumberText(double value);
// "Range 1–150 · default 20".
std::string rangeText(const TemplateParameter& parameter);
// The help of a parameter, by field name or type; none for most.
std::optional<std::string> parameterHelp(const TemplateParameter& parameter);
// The info of a number field's label: the range text, and the help after a blank line.
std::string numberLabelInfo(const TemplateParameter& parameter);
// Whether the bounds allow stepping: finite and min not above max.
bool hasSteppableRange(const TemplateParameter& parameter);

// What the fields show: the stored value, or the default when nothing is stored. A text shows
// unchanged; anything else shows empty in a text field.
const comfyui::AnyCodableValue& shownValue(const TemplateParameter& parameter, const GenerationValues& values);
std::string fieldText(const TemplateParameter& parameter, const GenerationValues& values);
// A whole double as "7.0", another double in its shortest form, an integer in decimal, a text
// unchanged, anything else (and a double that is not finite) empty.
std::string numberFieldText(const TemplateParameter& parameter, const GenerationValues& values);

// The value one step of delta (+1 or −1) stores: the current value snapped to the step grid and
// moved one step, clamped into the range; an integer for int fields, a double for double fields.
// None when the range cannot be stepped (min above max, or bounds that are not finite).
std::optional<comfyui::AnyCodableValue> steppedValue(const TemplateParameter& parameter, const GenerationValues& values,
                                                     int delta);

}  // namespace vardel
