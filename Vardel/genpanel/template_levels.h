#pragma once

// Where the ComfyUI form places each parameter of a workflow template (prompts on top, the size and
// a starting image's denoise on rows of their own, the rest under "Advanced"), which messages the
// form shows beside its fields, and whether the collapsed "Advanced" section needs attention.

#include "Vardel/generation/workflow_template.h"

#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct TemplateLevels {
    std::vector<TemplateParameter> prompts;
    std::vector<TemplateParameter> size;
    std::optional<TemplateParameter> denoise;
    std::vector<TemplateParameter> advancedPrompts;
    std::vector<TemplateParameter> advanced;
};

// The graph can be rewritten to start from an uploaded image and the template has a denoise
// parameter.
bool canTakeStartingImage(const WorkflowTemplate& workflowTemplate);

// The levels of the chosen template; all empty without one.
TemplateLevels templateLevels(const WorkflowTemplate* chosen);

// The check of a template against a connected server: the messages of values of the wrong kind or
// out of range, with a server-list message replacing a structural one of the same parameter.
TemplateMessages connectedValidationErrors(const WorkflowTemplate& workflowTemplate, const GenerationValues& values,
                                           const ServerModelLists& lists);

// The stored messages, with the messages of a check made now merged over them while a template is
// chosen and the server is connected.
TemplateMessages displayedValidationErrors(const TemplateMessages& stored, const WorkflowTemplate* chosen,
                                           bool connected, const GenerationValues& values,
                                           const ServerModelLists& lists);

// "Needs attention" when a parameter of the advanced levels has a message; none otherwise.
std::optional<std::string> advancedSummary(const TemplateLevels& levels, const TemplateMessages& messages);

// A template whose integer or decimal range has its minimum above its maximum cannot be filled in:
// the message names the first such parameter; none for a sound template.
std::optional<std::string> invertedRangeMessage(const WorkflowTemplate& workflowTemplate);

}  // namespace vardel
