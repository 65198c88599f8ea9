/*
 * Sorts a workflow template's parameters into the groups a form shows and gathers the messages
 * that belong to them. Messages are keyed by parameter id, which is how advancedSummary links them
 * back to the groups made by templateLevels. The functions keep no state and return fresh copies,
 * so a result does not follow later changes to the template or the values.
 */
#include "Vardel/genpanel/template_levels.h"

#include "Vardel/support/text_folding.h"

#include "comfyui-client/comfyui_starting_image_graph.h"

namespace vardel {

namespace {

bool isNegativePrompt(const TemplateParameter& parameter) {
    // An explicit role decides alone, even if the id contains "negative". Only without a role does
    // the id count, in any letter case, as with "Negative_Text".
    if (parameter.role) return *parameter.role == PromptRole::negativePrompt;
    return lowercased(parameter.id).find("negative") != std::string::npos;
}

}  // namespace

bool canTakeStartingImage(const WorkflowTemplate& workflowTemplate) {
    return workflowTemplate.denoiseParameter() != nullptr &&
           comfyui::ComfyUIStartingImageGraph::plan(workflowTemplate.workflow).has_value();
}

TemplateLevels templateLevels(const WorkflowTemplate* chosen) {
    TemplateLevels levels;
    if (!chosen) return levels;
    if (canTakeStartingImage(*chosen)) levels.denoise = *chosen->denoiseParameter();
    for (const TemplateParameter& parameter : chosen->parameters) {
        // The denoise parameter has its own place and must not be listed twice. If the template
        // cannot take a starting image, levels.denoise is empty and the parameter is sorted like
        // the others.
        if (levels.denoise && parameter.id == levels.denoise->id) continue;
        // The type is tested before the field name, so a text parameter named "width" lands among
        // the prompts, not in the size group.
        if (parameter.type.kind() == ParameterType::Kind::text) {
            (isNegativePrompt(parameter) ? levels.advancedPrompts : levels.prompts).push_back(parameter);
        } else if (parameter.fieldName == "width" || parameter.fieldName == "height") {
            levels.size.push_back(parameter);
        } else {
            levels.advanced.push_back(parameter);
        }
    }
    return levels;
}

TemplateMessages connectedValidationErrors(const WorkflowTemplate& workflowTemplate, const GenerationValues& values,
                                           const ServerModelLists& lists) {
    TemplateMessages messages = workflowTemplate.valueErrors(values);
    // Where both checks report on one parameter, the message that depends on the server's lists
    // replaces the one about the value.
    for (auto& [id, message] : workflowTemplate.validationErrors(values, lists)) messages[id] = message;
    return messages;
}

TemplateMessages displayedValidationErrors(const TemplateMessages& stored, const WorkflowTemplate* chosen,
                                           bool connected, const GenerationValues& values,
                                           const ServerModelLists& lists) {
    // Stored messages are the base and show even when disconnected; with a template and a
    // connection, fresh ones overwrite those with the same id.
    TemplateMessages messages = stored;
    if (!chosen || !connected) return messages;
    for (auto& [id, message] : connectedValidationErrors(*chosen, values, lists)) messages[id] = message;
    return messages;
}

std::optional<std::string> advancedSummary(const TemplateLevels& levels, const TemplateMessages& messages) {
    // Only the two advanced groups are searched. A message on a main prompt, a size field or the
    // denoise value gives no summary.
    for (const auto* list : {&levels.advancedPrompts, &levels.advanced})
        for (const TemplateParameter& parameter : *list)
            if (messages.contains(parameter.id)) return std::string("Needs attention");
    return std::nullopt;
}

std::optional<std::string> invertedRangeMessage(const WorkflowTemplate& workflowTemplate) {
    for (const TemplateParameter& parameter : workflowTemplate.parameters) {
        const ParameterType& type = parameter.type;
        // Equal bounds are accepted. The negated comparison for doubles also catches a NaN bound,
        // for which a plain "min > max" would be false.
        const bool inverted = (type.kind() == ParameterType::Kind::int_ && type.intMin() > type.intMax()) ||
                              (type.kind() == ParameterType::Kind::double_ && !(type.doubleMin() <= type.doubleMax()));
        if (inverted)
            return "The " + workflowTemplate.name + " template cannot be used: the range of " + parameter.label +
                   " has its minimum above its maximum. Correct the template file.";
    }
    return std::nullopt;
}

}  // namespace vardel
