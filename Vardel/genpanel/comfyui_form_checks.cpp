/*
 * Decides whether the ComfyUI form may be submitted and picks the one message to show for it. Both
 * checks work from a single ComfyUIFormState and share the inverted-range, prompt and
 * connected-validation helpers. Each one tests its conditions in turn and stops at the first that
 * applies, so the order of the tests sets which message wins. The values and lists pointers may be
 * null, in which case empty static objects take their place.
 */
#include "Vardel/genpanel/comfyui_form_checks.h"

#include "Vardel/genpanel/template_levels.h"
#include "Vardel/support/text_folding.h"

namespace vardel {

namespace {

const GenerationValues& valuesOf(const ComfyUIFormState& state) {
    static const GenerationValues none;
    return state.values ? *state.values : none;
}

const ServerModelLists& listsOf(const ComfyUIFormState& state) {
    static const ServerModelLists none;
    return state.lists ? *state.lists : none;
}

}  // namespace

bool hasPromptText(const WorkflowTemplate& workflowTemplate, const GenerationValues& values) {
    for (const TemplateParameter& parameter : workflowTemplate.parameters) {
        if (parameter.type.kind() != ParameterType::Kind::text) continue;
        const auto found = values.find(parameter.id);
        if (found == values.end()) continue;
        const std::string* text = found->second.asString();
        if (text && !trimmedWhitespace(*text).empty()) return true;
    }
    return false;
}

bool comfyUICanGenerate(const ComfyUIFormState& state) {
    if (!state.selectedTemplate) return false;
    // A template whose ranges cannot be met is refused before anything reads its bounds.
    if (invertedRangeMessage(*state.selectedTemplate)) return false;
    if (!hasPromptText(*state.selectedTemplate, valuesOf(state))) return false;
    if (state.isSubmitting) return false;
    if (state.startingImageProblem) return false;
    // Values are held against the server's lists only while connected.
    if (state.connected && !connectedValidationErrors(*state.selectedTemplate, valuesOf(state), listsOf(state)).empty())
        return false;
    return true;
}

std::optional<std::string> comfyUIValidationMessage(const ComfyUIFormState& state) {
    const WorkflowTemplate* chosen = state.selectedTemplate;
    if (!chosen) return std::string(state.connected ? chooseTemplateText : notConnectedText);
    if (auto inverted = invertedRangeMessage(*chosen)) return inverted;
    if (state.connected && state.startingImageProblem) return state.startingImageProblem;
    if (state.connected) {
        const TemplateMessages errors = connectedValidationErrors(*chosen, valuesOf(state), listsOf(state));
        if (!errors.empty()) return errors.begin()->second;  // the map is ordered by parameter id
    }
    // Only noted here and reported last: offline the answer is still notConnectedText, and a blank
    // prompt gives promptRequiredText even when the model lists are empty.
    bool modelsMissing = false;
    const ServerModelLists& lists = listsOf(state);
    for (const TemplateParameter& parameter : chosen->parameters) {
        const auto kind = parameter.type.kind();
        if ((kind == ParameterType::Kind::checkpoint && lists.availableCheckpoints.empty()) ||
            (kind == ParameterType::Kind::diffusionModel && lists.availableDiffusionModels.empty())) {
            modelsMissing = true;
            break;
        }
    }
    if (!state.connected) return std::string(notConnectedText);
    if (hasPromptText(*chosen, valuesOf(state)))
        return modelsMissing ? std::optional<std::string>(noModelsText) : std::nullopt;
    return std::string(promptRequiredText);
}

}  // namespace vardel
