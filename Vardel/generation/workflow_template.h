#pragma once

// A workflow template: a ComfyUI graph in the server's API format and the parameters of its form,
// each naming one input of one node. Templates come from the two built-ins and from JSON files in
// the user's templates folder; fromJSON and toJSON read and write that file layout.
//
// File layout (UTF-8 JSON, one template per file; members with other names are ignored):
//   {"id": "...", "name": "...", "description": "...", "isBuiltIn": false,
//    "parameters": [{"id": "steps", "label": "Steps", "node_id": "3", "field_name": "steps",
//                    "type": {"int": {"min": 1, "max": 150}}, "defaultValue": 20,
//                    "role": "positive_prompt" (optional)}, ...],
//    "workflow": {"3": {"class_type": "KSampler", "inputs": {"steps": 20, "model": ["4", 0]}}, ...}}
// A type is an object with exactly one case member: "string", "text", "seed", "checkpoint",
// "diffusionModel", "sampler", "scheduler", "weightDtype", "clipModel" or "vae" holding an object
// (its members ignored), "int" or "double" holding {"min", "max"}, or "selection" holding {"_0": [names]}.

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/model_list_kind.h"

#include "comfyui-client/comfyui_wire_records.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// A template file that does not decode; the text says why.
class TemplateDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PromptRole { positivePrompt, negativePrompt };
// "positive_prompt", "negative_prompt".
std::string_view rawValue(PromptRole role);
std::optional<PromptRole> promptRoleFromRaw(std::string_view raw);

class ParameterType {
public:
    // int_ and double_ stand for the cases "int" and "double".
    enum class Kind {
        string, text, int_, double_, selection, seed,
        checkpoint, diffusionModel, sampler, scheduler, weightDtype, clipModel, vae,
    };

    static ParameterType of(Kind kind) { return ParameterType(kind); }
    static ParameterType integer(std::int64_t min, std::int64_t max);
    static ParameterType number(double min, double max);
    static ParameterType selection(std::vector<std::string> choices);

    Kind kind() const { return kind_; }
    // The bounds of int_ and double_; the choices of selection.
    std::int64_t intMin() const { return intMin_; }
    std::int64_t intMax() const { return intMax_; }
    double doubleMin() const { return doubleMin_; }
    double doubleMax() const { return doubleMax_; }
    const std::vector<std::string>& choices() const { return choices_; }

    // The seven types whose values come from a list of the server.
    bool isModelList() const;
    // The JSON member name of the case: "string", "int", "diffusionModel", ...
    std::string_view caseName() const;

    static ParameterType fromJSON(const nlohmann::json& json);
    nlohmann::ordered_json toJSON() const;

private:
    explicit ParameterType(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::int64_t intMin_ = 0, intMax_ = 0;
    double doubleMin_ = 0, doubleMax_ = 0;
    std::vector<std::string> choices_;
};

// The names a connected ComfyUI server offers for the model-list types. A list the server offers
// more names for than are kept holds the first ones; its entry in cutLists tells how many the
// server listed and still knows every listed name (by hash), so a name past the kept ones counts
// as offered.
struct ServerModelLists {
    std::vector<std::string> availableCheckpoints;
    std::vector<std::string> availableDiffusionModels;
    std::vector<std::string> availableSamplers;
    std::vector<std::string> availableSchedulers;
    std::vector<std::string> availableWeightDtypes;
    std::vector<std::string> availableClipModels;
    std::vector<std::string> availableVAEs;

    struct CutList {
        std::size_t listed = 0;            // names the server listed
        std::vector<std::size_t> hashes;  // std::hash of each listed name, sorted
        bool operator==(const CutList&) const = default;
    };
    std::map<ModelListKind, CutList> cutLists;

    // The list for the type; empty for the types that are no model lists.
    const std::vector<std::string>& names(const ParameterType& type) const;
    // Whether the server lists the name for the type (among the kept names, or past them).
    bool offers(const ParameterType& type, std::string_view name) const;
    // For a cut list: "The server lists 700,000 checkpoints; Vardel shows the first 10,000".
    std::optional<std::string> cutNote(const ParameterType& type) const;
    // The list of the type, when it is one of the seven.
    static std::optional<ModelListKind> kindOf(const ParameterType& type);

    bool operator==(const ServerModelLists&) const = default;
};

// A count with its thousands grouped by commas: 700000 -> "700,000".
std::string groupedCount(std::size_t count);

// Parameter id to message text.
using TemplateMessages = std::map<std::string, std::string>;

struct TemplateParameter {
    std::string id;
    std::string label;
    std::string nodeID;
    std::string fieldName;
    ParameterType type = ParameterType::of(ParameterType::Kind::string);
    comfyui::AnyCodableValue defaultValue;
    std::optional<PromptRole> role;

    // The value used for a given value (or none): converted, clamped or replaced by the default as
    // the type says.
    comfyui::AnyCodableValue resolvedValue(const comfyui::AnyCodableValue* value) const;
    // The form's message for a given value; none for an acceptable value and for no value.
    std::optional<std::string> valueError(const comfyui::AnyCodableValue* value) const;
    std::optional<std::string> seedError(const comfyui::AnyCodableValue& value) const;
    std::optional<std::string> filenamePrefixError(const comfyui::AnyCodableValue& value) const;
    // "positive", "negative" or none: from the role, else from the id.
    std::optional<std::string> promptTarget() const;
    bool isFilenamePrefix() const { return type.kind() == ParameterType::Kind::string && fieldName == "filename_prefix"; }

    static TemplateParameter fromJSON(const nlohmann::json& json);
    nlohmann::ordered_json toJSON() const;
};

struct WorkflowTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::vector<TemplateParameter> parameters;
    comfyui::ComfyUIGraph workflow;
    bool isBuiltIn = false;

    // Throw TemplateDecodingError (comfyui::DecodingError's text for bad JSON values).
    static WorkflowTemplate fromJSON(const nlohmann::json& json);
    nlohmann::ordered_json toJSON() const;

    // The given values with every parameter's resolved value; other keys are kept.
    GenerationValues resolvedValues(const GenerationValues& values) const;
    TemplateMessages valueErrors(const GenerationValues& values) const;
    // Messages for resolved names that the server's list for their type lacks.
    TemplateMessages validationErrors(const GenerationValues& values, const ServerModelLists& lists) const;
    // A copy of the graph with every parameter's resolved value written into its node's input.
    comfyui::ComfyUIGraph resolvedWorkflow(const GenerationValues& values) const;
    // The positive prompt text of the values, else a text without a target, else the name.
    std::string promptText(const GenerationValues& values) const;
    const TemplateParameter* denoiseParameter() const;
    // The first parameter that names a node or an input the graph lacks, as a message.
    std::optional<std::string> referenceError() const;

    // SDXL, then Flux; made once, on first use.
    static const std::vector<WorkflowTemplate>& builtIns();
    static const WorkflowTemplate& textToImageSDXL();
    static const WorkflowTemplate& textToImageFlux();
};

// Conversions the rules share.
std::optional<std::int64_t> wholeNumber(const comfyui::AnyCodableValue& value);
// A number from an int, a double or a text (trimmed, "," read as "."); none for anything else and
// for values that are not finite.
std::optional<double> numberValue(const comfyui::AnyCodableValue& value);
bool isBlankText(const comfyui::AnyCodableValue& value);
bool hasDotComponent(std::string_view text);
std::optional<std::int64_t> truncatedInt(double value);

}  // namespace vardel
