#pragma once

// Reusing a file's settings on a ComfyUI template: the report of what could not be carried over,
// the match of a recorded model name against the server's lists, the restore of the model setting
// with its messages, and the note about a recorded pixel size.

#include "Vardel/generation/workflow_template.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

struct MediaSettingsReport {
    std::vector<std::string> notes;  // sentences for the user, in the order they arose
    std::vector<std::string> kept;   // labels of fields the file has no value for, which kept theirs
    friend bool operator==(const MediaSettingsReport&, const MediaSettingsReport&) = default;
};

// The last segment of the name after "/" and "\", without one model extension ("safetensors",
// "ckpt", "pt", "pth", "gguf", "bin", any case), lower-cased.
std::string normalizedModelName(std::string_view name);
// The entry itself when the list holds the name exactly; else the one distinct entry whose
// normalized name agrees; none when no entry or several do.
std::optional<std::string> matchingModelName(std::string_view name, const std::vector<std::string>& list);

// "Size 1024 × 768 is the image's pixel size; if it was upscaled, set the size it was made at yourself."
std::string upscaledSizeNote(std::int64_t width, std::int64_t height);

// The working state of one pass of reused settings over a template.
struct ComfyUISettingsRestorer {
    struct Lists {
        std::vector<std::string> checkpoints, diffusionModels, samplers, schedulers;
    };
    // The other model kind for a parameter type: its name ("diffusion model" or "checkpoint") and
    // its list.
    using OtherKind = std::function<std::pair<std::string, std::vector<std::string>>(const ParameterType&)>;

    const WorkflowTemplate* workflowTemplate = nullptr;
    GenerationValues values;
    Lists lists;
    MediaSettingsReport report;
    std::vector<std::string> unused;  // lower-case labels of settings the template has no field for

    // A field that keeps its value: the note (which names the file's value and the one kept) into
    // notes, or, without a note (the file has no value), the parameter's label (or the given one)
    // into kept.
    void record(const TemplateParameter* parameter, const std::string& label, const std::optional<std::string>& note);
    // The recorded model into the first checkpoint or diffusion model field when a list holds it;
    // otherwise the field keeps its value and the report says why.
    void restoreModel(const std::optional<std::string>& model, const std::string& label, const OtherKind* otherKind,
                      const std::vector<std::string>& checkpoints, const std::vector<std::string>& diffusionModels);
    // The other-kind rule of the model restore: "diffusion model" and its list for a checkpoint
    // field, "checkpoint" and its list otherwise.
    static OtherKind otherModelKind(const std::vector<std::string>& checkpoints,
                                    const std::vector<std::string>& diffusionModels);
};

}  // namespace vardel
