#include "Vardel/generation/workflow_template.h"

#include "comfyui-client/platform_errors.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <limits>

namespace vardel {

namespace {

using Json = nlohmann::json;
using Kind = ParameterType::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 13> caseNames{{
    {Kind::string, "string"}, {Kind::text, "text"}, {Kind::int_, "int"}, {Kind::double_, "double"},
    {Kind::selection, "selection"}, {Kind::seed, "seed"}, {Kind::checkpoint, "checkpoint"},
    {Kind::diffusionModel, "diffusionModel"}, {Kind::sampler, "sampler"}, {Kind::scheduler, "scheduler"},
    {Kind::weightDtype, "weightDtype"}, {Kind::clipModel, "clipModel"}, {Kind::vae, "vae"},
}};

[[noreturn]] void fail(const std::string& message) { throw TemplateDecodingError(message); }

const Json& member(const Json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if (it == object.end()) fail(std::string(where) + " has no member \"" + key + "\"");
    return *it;
}

const Json& objectValue(const Json& json, const std::string& what) {
    if (!json.is_object()) fail(what + " is not an object");
    return json;
}

std::string stringMember(const Json& object, const char* key, const char* where) {
    const Json& value = member(object, key, where);
    if (!value.is_string()) fail(std::string("\"") + key + "\" of " + where + " is not a string");
    return value.get<std::string>();
}

std::int64_t wholeNumberMember(const Json& object, const char* key, const char* where) {
    const Json& value = member(object, key, where);
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    } else if (value.is_number_float()) {
        // A number written with a fraction of zero, such as 5.0, is a whole number too.
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    fail(std::string("\"") + key + "\" of " + where + " is not a whole number in the 64-bit range");
}

double numberMember(const Json& object, const char* key, const char* where) {
    const Json& value = member(object, key, where);
    if (!value.is_number()) fail(std::string("\"") + key + "\" of " + where + " is not a number");
    return value.get<double>();
}

comfyui::AnyCodableValue anyValue(const Json& json) {
    try {
        return comfyui::AnyCodableValue::fromJSON(json);
    } catch (const comfyui::DecodingError& e) {
        fail(e.what());
    }
}

}  // namespace

std::string_view rawValue(PromptRole role) {
    return role == PromptRole::positivePrompt ? "positive_prompt" : "negative_prompt";
}

std::optional<PromptRole> promptRoleFromRaw(std::string_view raw) {
    if (raw == "positive_prompt") return PromptRole::positivePrompt;
    if (raw == "negative_prompt") return PromptRole::negativePrompt;
    return std::nullopt;
}

// ---- ParameterType ----

ParameterType ParameterType::integer(std::int64_t min, std::int64_t max) {
    ParameterType t(Kind::int_);
    t.intMin_ = min;
    t.intMax_ = max;
    return t;
}

ParameterType ParameterType::number(double min, double max) {
    ParameterType t(Kind::double_);
    t.doubleMin_ = min;
    t.doubleMax_ = max;
    return t;
}

ParameterType ParameterType::selection(std::vector<std::string> choices) {
    ParameterType t(Kind::selection);
    t.choices_ = std::move(choices);
    return t;
}

bool ParameterType::isModelList() const {
    switch (kind_) {
    case Kind::checkpoint:
    case Kind::diffusionModel:
    case Kind::sampler:
    case Kind::scheduler:
    case Kind::weightDtype:
    case Kind::clipModel:
    case Kind::vae: return true;
    default: return false;
    }
}

std::string_view ParameterType::caseName() const {
    for (const auto& [kind, name] : caseNames)
        if (kind == kind_) return name;
    return {};
}

ParameterType ParameterType::fromJSON(const Json& json) {
    objectValue(json, "a parameter's \"type\"");
    const Json* payload = nullptr;
    Kind kind = Kind::string;
    int found = 0;
    for (const auto& [k, name] : caseNames) {
        const auto it = json.find(std::string(name));
        if (it == json.end()) continue;
        ++found;
        kind = k;
        payload = &*it;
    }
    if (found != 1) fail("Invalid number of keys found, expected one.");
    const std::string where = "the \"" + std::string(ParameterType(kind).caseName()) + "\" type";
    objectValue(*payload, where);
    switch (kind) {
    case Kind::int_:
        return integer(wholeNumberMember(*payload, "min", where.c_str()),
                       wholeNumberMember(*payload, "max", where.c_str()));
    case Kind::double_:
        return number(numberMember(*payload, "min", where.c_str()), numberMember(*payload, "max", where.c_str()));
    case Kind::selection: {
        const Json& list = member(*payload, "_0", where.c_str());
        if (!list.is_array()) fail("\"_0\" of " + where + " is not an array");
        std::vector<std::string> choices;
        for (const auto& choice : list) {
            if (!choice.is_string()) fail("a choice of " + where + " is not a string");
            choices.push_back(choice.get<std::string>());
        }
        return selection(std::move(choices));
    }
    default: return of(kind);
    }
}

nlohmann::ordered_json ParameterType::toJSON() const {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (kind_ == Kind::int_) {
        payload["min"] = intMin_;
        payload["max"] = intMax_;
    } else if (kind_ == Kind::double_) {
        payload["min"] = doubleMin_;
        payload["max"] = doubleMax_;
    } else if (kind_ == Kind::selection) {
        payload["_0"] = choices_;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[std::string(caseName())] = std::move(payload);
    return out;
}

const std::vector<std::string>& ServerModelLists::names(const ParameterType& type) const {
    static const std::vector<std::string> none;
    switch (type.kind()) {
    case Kind::checkpoint: return availableCheckpoints;
    case Kind::diffusionModel: return availableDiffusionModels;
    case Kind::sampler: return availableSamplers;
    case Kind::scheduler: return availableSchedulers;
    case Kind::weightDtype: return availableWeightDtypes;
    case Kind::clipModel: return availableClipModels;
    case Kind::vae: return availableVAEs;
    default: return none;
    }
}

std::optional<ModelListKind> ServerModelLists::kindOf(const ParameterType& type) {
    switch (type.kind()) {
    case Kind::checkpoint: return ModelListKind::checkpoint;
    case Kind::diffusionModel: return ModelListKind::diffusionModel;
    case Kind::sampler: return ModelListKind::sampler;
    case Kind::scheduler: return ModelListKind::scheduler;
    case Kind::weightDtype: return ModelListKind::weightDtype;
    case Kind::clipModel: return ModelListKind::clipModel;
    case Kind::vae: return ModelListKind::vae;
    default: return std::nullopt;
    }
}

bool ServerModelLists::offers(const ParameterType& type, std::string_view name) const {
    const auto& kept = names(type);
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) return true;
    const auto kind = kindOf(type);
    if (!kind) return false;
    const auto cut = cutLists.find(*kind);
    return cut != cutLists.end() &&
           std::binary_search(cut->second.hashes.begin(), cut->second.hashes.end(), std::hash<std::string_view>{}(name));
}

std::optional<std::string> ServerModelLists::cutNote(const ParameterType& type) const {
    const auto kind = kindOf(type);
    if (!kind) return std::nullopt;
    const auto cut = cutLists.find(*kind);
    if (cut == cutLists.end() || cut->second.listed <= names(type).size()) return std::nullopt;
    return "The server lists " + groupedCount(cut->second.listed) + " " + std::string(modelListNoun(*kind)) +
           "; Vardel shows the first " + groupedCount(names(type).size());
}

std::string groupedCount(std::size_t count) {
    std::string digits = std::to_string(count);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// ---- TemplateParameter ----

TemplateParameter TemplateParameter::fromJSON(const Json& json) {
    objectValue(json, "a parameter");
    TemplateParameter p;
    p.id = stringMember(json, "id", "a parameter");
    p.label = stringMember(json, "label", "a parameter");
    p.nodeID = stringMember(json, "node_id", "a parameter");
    p.fieldName = stringMember(json, "field_name", "a parameter");
    p.type = ParameterType::fromJSON(member(json, "type", "a parameter"));
    p.defaultValue = anyValue(member(json, "defaultValue", "a parameter"));
    // A role that is missing, null, another text or another kind of value is no role.
    if (const auto it = json.find("role"); it != json.end() && it->is_string())
        p.role = promptRoleFromRaw(it->get<std::string>());
    return p;
}

nlohmann::ordered_json TemplateParameter::toJSON() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["label"] = label;
    out["type"] = type.toJSON();
    out["defaultValue"] = nlohmann::ordered_json::parse(defaultValue.toJSON().dump());
    if (role) out["role"] = std::string(rawValue(*role));
    out["node_id"] = nodeID;
    out["field_name"] = fieldName;
    return out;
}

// ---- WorkflowTemplate ----

WorkflowTemplate WorkflowTemplate::fromJSON(const Json& json) {
    objectValue(json, "The template");
    WorkflowTemplate t;
    t.id = stringMember(json, "id", "the template");
    t.name = stringMember(json, "name", "the template");
    t.description = stringMember(json, "description", "the template");
    const Json& parameters = member(json, "parameters", "the template");
    if (!parameters.is_array()) fail("\"parameters\" of the template is not an array");
    for (const auto& p : parameters) t.parameters.push_back(TemplateParameter::fromJSON(p));
    const Json& workflow = member(json, "workflow", "the template");
    objectValue(workflow, "\"workflow\" of the template");
    try {
        t.workflow = comfyui::graphFromJSON(workflow);
    } catch (const comfyui::DecodingError& e) {
        fail(e.what());
    }
    const Json& builtIn = member(json, "isBuiltIn", "the template");
    if (!builtIn.is_boolean()) fail("\"isBuiltIn\" of the template is not a Boolean");
    t.isBuiltIn = builtIn.get<bool>();
    return t;
}

nlohmann::ordered_json WorkflowTemplate::toJSON() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["description"] = description;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : parameters) list.push_back(p.toJSON());
    out["parameters"] = std::move(list);
    out["workflow"] = nlohmann::ordered_json::parse(comfyui::graphToJSON(workflow).dump());
    out["isBuiltIn"] = isBuiltIn;
    return out;
}

std::optional<std::string> WorkflowTemplate::referenceError() const {
    for (const auto& p : parameters) {
        const auto node = workflow.find(p.nodeID);
        if (node == workflow.end())
            return "Parameter \"" + p.id + "\" refers to node " + p.nodeID + ", which the workflow does not have";
        if (!node->second.inputs.count(p.fieldName))
            return "Parameter \"" + p.id + "\" refers to input " + p.fieldName + ", which node " + p.nodeID +
                   " does not have";
    }
    return std::nullopt;
}

}  // namespace vardel
