/*
 * Decodes ComfyUI's JSON replies into plain records, encodes graphs and prompt requests back to
 * JSON, and reduces a history record to one outcome. A decoder first checks that it was given an
 * object, then pulls its fields through shared helpers that throw DecodingError by way of fail.
 * Those helpers hand out references and pointers into the caller's JSON, which must stay alive
 * while they are used. One field is lenient: a malformed message list in a history status is
 * dropped without refusing the record, since outcome() needs it only to word a failure.
 */
#include "comfyui-client/comfyui_wire_records.h"

#include "comfyui-client/platform_errors.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace comfyui {

// Compares bytes against explicit ranges, so the locale has no say and any non-ASCII byte is
// refused. "a-1_B" passes; "a/b" stops at the slash, and an empty or 65-byte identifier never
// reaches the loop.
bool isValidPromptID(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

using Json = nlohmann::json;

// Being noreturn lets integer() end in a call to this without a return statement.
[[noreturn]] void fail(const std::string& what) {
    throw DecodingError(what);
}

// Mostly called for the check alone. It has to come before required or optional: find on a JSON
// value that is not an object yields end(), so a wrong type would be reported as a missing key, or
// pass as an absent optional one.
const Json& object(const Json& json, const char* context) {
    if (!json.is_object()) {
        fail(std::string("Expected an object for ") + context);
    }
    return json;
}

// A key holding null counts as present here; it is the type check that follows, such as string(),
// that refuses it.
const Json& required(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) {
        fail(std::string("Missing key \"") + key + "\"");
    }
    return *it;
}

// Present and not null, or nullptr.
const Json* optional(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Takes the value already looked up; the key serves only to name the field in the error text.
std::string string(const Json& json, const char* key) {
    if (!json.is_string()) {
        fail(std::string("Expected a string for \"") + key + "\"");
    }
    return json.get<std::string>();
}

// The JSON library's parser stores 7 as unsigned and -7 as signed, and is_number_integer() is true
// for both, hence two branches. A number written 7.0 is floating point and is refused.
std::int64_t integer(const Json& json, const char* key) {
    if (json.is_number_integer() && !json.is_number_unsigned()) {
        return json.get<std::int64_t>();
    }
    // The comparison is made in unsigned arithmetic before the cast: 9223372036854775807 is
    // accepted, while 9223372036854775808 would not fit and falls through to fail.
    if (json.is_number_unsigned() &&
        json.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(json.get<std::uint64_t>());
    }
    fail(std::string("Expected an integer for \"") + key + "\"");
}

bool boolean(const Json& json, const char* key) {
    if (!json.is_boolean()) {
        fail(std::string("Expected a Boolean for \"") + key + "\"");
    }
    return json.get<bool>();
}

// Walks the messages in order and stops at the first usable one, so an interruption listed before
// an error wins. For [["execution_start", {}], ["execution_error", {"exception_message": "out of
// memory"}]] the first entry matches neither name and the second gives "out of memory".
std::string failureText(const ComfyUIHistoryStatus& status) {
    if (status.messages) {
        for (const auto& message : *status.messages) {
            if (message.empty() || !message[0].isString()) {
                continue;
            }
            const std::string& name = *message[0].asString();
            if (name == "execution_interrupted") {
                return std::string(kInterruptedMessage);
            }
            if (name == "execution_error" && message.size() >= 2 && message[1].isDictionary()) {
                const auto& data = *message[1].asDictionary();
                auto it = data.find("exception_message");
                // An error without usable text does not end the search; a later message may still
                // supply some.
                if (it != data.end() && it->second.isString() && !it->second.asString()->empty()) {
                    return *it->second.asString();
                }
            }
        }
    }
    return "ComfyUI reported an error while generating";
}

}  // namespace

ComfyUINode ComfyUINode::fromJSON(const Json& json) {
    object(json, "a node");
    ComfyUINode node;
    node.classType = string(required(json, "class_type"), "class_type");
    const Json& inputs = required(json, "inputs");
    object(inputs, "\"inputs\"");
    for (const auto& [key, value] : inputs.items()) {
        node.inputs.emplace(key, AnyCodableValue::fromJSON(value));
    }
    return node;
}

Json ComfyUINode::toJSON() const {
    Json out = Json::object();
    out["class_type"] = classType;
    // Starts as an object because a default Json is null: a node without inputs must be written as
    // {}.
    Json inputsJSON = Json::object();
    for (const auto& [key, value] : inputs) {
        inputsJSON[key] = value.toJSON();
    }
    out["inputs"] = std::move(inputsJSON);
    return out;
}

// One node that fails to decode throws out of the loop, so the whole graph is refused.
ComfyUIGraph graphFromJSON(const Json& json) {
    object(json, "a workflow graph");
    ComfyUIGraph graph;
    for (const auto& [key, value] : json.items()) {
        graph.emplace(key, ComfyUINode::fromJSON(value));
    }
    return graph;
}

Json graphToJSON(const ComfyUIGraph& graph) {
    Json out = Json::object();
    for (const auto& [key, node] : graph) {
        out[key] = node.toJSON();
    }
    return out;
}

Json ComfyUIPromptRequest::toJSON() const {
    Json out = Json::object();
    out["prompt"] = graphToJSON(prompt);
    out["client_id"] = clientID;
    Json extra = Json::object();
    for (const auto& [key, value] : extraData) {
        extra[key] = value;
    }
    out["extra_data"] = std::move(extra);
    return out;
}

ComfyUIPromptResponse ComfyUIPromptResponse::fromJSON(const Json& json) {
    object(json, "the prompt reply");
    // Braced values fill the members in declaration order, so reordering the struct's fields means
    // reordering these.
    return {string(required(json, "prompt_id"), "prompt_id"), integer(required(json, "number"), "number")};
}

ComfyUIUploadResponse ComfyUIUploadResponse::fromJSON(const Json& json) {
    object(json, "the upload reply");
    return {string(required(json, "name"), "name"), string(required(json, "subfolder"), "subfolder")};
}

// All three fields may be missing or null and then stay unset, which outcome() tells apart from
// false. A wrong type in "status_str" or "completed" still throws.
ComfyUIHistoryStatus ComfyUIHistoryStatus::fromJSON(const Json& json) {
    object(json, "\"status\"");
    ComfyUIHistoryStatus status;
    if (const Json* value = optional(json, "status_str")) {
        status.statusStr = string(*value, "status_str");
    }
    if (const Json* value = optional(json, "completed")) {
        status.completed = boolean(*value, "completed");
    }
    if (const Json* value = optional(json, "messages")) {
        try {
            if (!value->is_array()) {
                fail("Expected an array for \"messages\"");
            }
            // Filled locally and moved into the status only when complete, so a bad part in the
            // last message leaves no half-read list behind.
            std::vector<std::vector<AnyCodableValue>> messages;
            for (const Json& message : *value) {
                if (!message.is_array()) {
                    fail("Expected an array for a message");
                }
                std::vector<AnyCodableValue> parts;
                for (const Json& part : message) {
                    parts.push_back(AnyCodableValue::fromJSON(part));
                }
                messages.push_back(std::move(parts));
            }
            status.messages = std::move(messages);
        } catch (const DecodingError&) {
            status.messages.reset();
        }
    }
    return status;
}

ComfyUIHistoryEntry ComfyUIHistoryEntry::fromJSON(const Json& json) {
    object(json, "a history entry");
    ComfyUIHistoryEntry entry;
    const Json& outputs = required(json, "outputs");
    object(outputs, "\"outputs\"");
    for (const auto& [nodeID, output] : outputs.items()) {
        object(output, "a node output");
        NodeOutput nodeOutput;
        if (const Json* images = optional(output, "images")) {
            if (!images->is_array()) {
                fail("Expected an array for \"images\"");
            }
            std::vector<OutputImage> list;
            for (const Json& image : *images) {
                object(image, "an output image");
                list.push_back({string(required(image, "filename"), "filename"),
                                string(required(image, "subfolder"), "subfolder"),
                                string(required(image, "type"), "type")});
            }
            nodeOutput.images = std::move(list);
        }
        // A node whose "images" is missing or null is still entered, with images unset. That
        // matters to outcome(), which takes a non-empty outputs map without a status as success.
        entry.outputs.emplace(nodeID, std::move(nodeOutput));
    }
    if (const Json* status = optional(json, "status")) {
        entry.status = ComfyUIHistoryStatus::fromJSON(*status);
    }
    return entry;
}

// The order of the tests decides. "error" fails even when completed is true; otherwise a missing
// completed counts as true. With completed false, "success" or no status text means pending, and
// any other text means failed. So {"status_str": "success", "completed": false} is pending, and
// the same record without "completed" has succeeded.
ComfyUIHistoryOutcome ComfyUIHistoryEntry::outcome() const {
    if (!status) {
        return outputs.empty() ? ComfyUIHistoryOutcome::pending() : ComfyUIHistoryOutcome::succeeded();
    }
    if (!status->statusStr) {
        return status->completed.value_or(true) ? ComfyUIHistoryOutcome::succeeded() : ComfyUIHistoryOutcome::pending();
    }
    if (*status->statusStr == "error") {
        return ComfyUIHistoryOutcome::failed(failureText(*status));
    }
    if (status->completed.value_or(true)) {
        return ComfyUIHistoryOutcome::succeeded();
    }
    if (*status->statusStr == "success") {
        return ComfyUIHistoryOutcome::pending();
    }
    return ComfyUIHistoryOutcome::failed(failureText(*status));
}

ComfyUISystemStats ComfyUISystemStats::fromJSON(const Json& json) {
    object(json, "the system statistics");
    const Json& system = required(json, "system");
    object(system, "\"system\"");
    ComfyUISystemStats stats;
    stats.system.os = string(required(system, "os"), "os");
    if (const Json* version = optional(system, "comfyui_version")) {
        stats.system.comfyuiVersion = string(*version, "comfyui_version");
    }
    return stats;
}

// The result refers into the argument, so do not pass a temporary and keep the reference. Both
// "input" and "required" must be present: a node class without required inputs needs an empty
// object there.
const Json& ComfyUINodeInfo::requiredInputs(const Json& json) {
    object(json, "a node description");
    const Json& input = required(json, "input");
    object(input, "\"input\"");
    const Json& inputs = required(input, "required");
    object(inputs, "\"required\"");
    for (const auto& [name, spec] : inputs.items()) {
        if (!spec.is_array()) {
            fail("Expected an array for an input specification");
        }
    }
    return inputs;
}

ComfyUINodeInfo ComfyUINodeInfo::fromJSON(const Json& json) {
    const Json& inputs = requiredInputs(json);
    ComfyUINodeInfo info;
    for (const auto& [name, spec] : inputs.items()) {
        std::vector<AnyCodableValue> values;
        // Relies on requiredInputs having refused specifications that are not arrays: iterating a
        // bare JSON string or number would yield the value itself as a single element.
        for (const Json& value : spec) {
            values.push_back(AnyCodableValue::fromJSON(value));
        }
        info.input.required.emplace(name, std::move(values));
    }
    return info;
}

}  // namespace comfyui
