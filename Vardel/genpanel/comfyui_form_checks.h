#pragma once

// Whether the ComfyUI form can be submitted, and the one line that says what is missing. Reads the
// panel's state as it is at the moment of the check and changes nothing.

#include "Vardel/generation/workflow_template.h"

#include <optional>
#include <string>

namespace vardel {

struct ComfyUIFormState {
    const WorkflowTemplate* selectedTemplate = nullptr;
    const GenerationValues* values = nullptr;
    bool isSubmitting = false;
    // Why the selected template cannot take the starting image that is set.
    std::optional<std::string> startingImageProblem;
    bool connected = false;
    const ServerModelLists* lists = nullptr;
};

inline constexpr const char* notConnectedText = "ComfyUI isn\u2019t connected. Connect to generate.";
inline constexpr const char* chooseTemplateText = "Choose a template.";
inline constexpr const char* noModelsText = "No models found on the ComfyUI server. Refresh the model lists.";
inline constexpr const char* promptRequiredText = "Prompt is required.";

// A text parameter holds a value that is not blank after trimming.
bool hasPromptText(const WorkflowTemplate& workflowTemplate, const GenerationValues& values);

bool comfyUICanGenerate(const ComfyUIFormState& state);
std::optional<std::string> comfyUIValidationMessage(const ComfyUIFormState& state);

}  // namespace vardel
