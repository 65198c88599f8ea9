#pragma once

// Carries a file's recorded settings onto the selected ComfyUI template: each field onto the
// parameter that stands for it, checked against the parameter's range or the server's lists.
// A value that does not fit leaves the field as it was and says why in the report; nothing is
// ever chosen in its place.

#include "Vardel/genfields/settings_reuse.h"
#include "Vardel/window/window_edit_records.h"

#include <string>
#include <vector>

namespace vardel {

// The text and string parameters of a prompt role ("positive" or "negative"), in template order:
// by the role when set, else by the id ("negative" in it, else "prompt" in it).
std::vector<const TemplateParameter*> promptParameters(const WorkflowTemplate& workflowTemplate, std::string_view role);

// A decimal as the user may type it back: the shortest text that reads as the same value, always
// with "." ("7", "7.5", "0.75"), whatever the user's locale.
std::string decimalText(double value);

// Runs the steps in order: prompt, negative prompt, seed, steps, guidance, denoise, size, model,
// sampler, scheduler, then the note of the settings the template has no field for.
void applyMediaSettings(ComfyUISettingsRestorer& restorer, const MediaGenerationSettings& settings);

// One pass over the template from the form's current values and the server's lists as they are:
// the report starts with the note that a file names no template.
ComfyUISettingsRestorer restoreComfyUISettings(const MediaGenerationSettings& settings,
                                               const WorkflowTemplate& workflowTemplate, GenerationValues current,
                                               ComfyUISettingsRestorer::Lists lists);

inline constexpr const char* noTemplateInFileNote =
    "It does not identify a ComfyUI template, so its settings went to the one selected.";

// The notice of a reuse: where the settings went, each note, the kept fields, and the reminder to
// review, joined with single spaces.
std::string settingsReuseSummary(const std::string& fileName, const std::string& destination,
                                 const std::vector<std::string>& notes, const std::vector<std::string>& kept);

}  // namespace vardel
