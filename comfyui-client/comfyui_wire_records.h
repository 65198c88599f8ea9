#pragma once

#include "comfyui-client/any_codable_value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace comfyui {

// The failure text of a prompt that the server reports as interrupted.
inline constexpr std::string_view kInterruptedMessage =
    "The generation was interrupted in ComfyUI (for example from its own interface or by another client).";

// The JSON records exchanged with a ComfyUI server. Decoding matches keys exactly, ignores keys a
// record does not name, and throws DecodingError for a missing required key or a wrong type; no
// partial record is ever produced.

// Whether a prompt identifier may go into a request path: 1 to 64 ASCII letters, digits, "-" and
// "_" (a server's identifiers are UUIDs).
bool isValidPromptID(std::string_view id);

// One node of an API-format workflow graph.
struct ComfyUINode {
    std::string classType;                           // "class_type"
    std::map<std::string, AnyCodableValue> inputs;   // "inputs"

    bool operator==(const ComfyUINode&) const = default;
    static ComfyUINode fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;
};

// An API-format graph: node identifier to node. A link is a two-element array of source node
// identifier and output index, such as ["4", 0].
using ComfyUIGraph = std::map<std::string, ComfyUINode>;

ComfyUIGraph graphFromJSON(const nlohmann::json& json);
nlohmann::json graphToJSON(const ComfyUIGraph& graph);

// Body of POST /prompt.
struct ComfyUIPromptRequest {
    ComfyUIGraph prompt;                              // "prompt"
    std::string clientID;                             // "client_id"
    std::map<std::string, std::string> extraData;     // "extra_data", written also when empty

    nlohmann::json toJSON() const;
};

// Reply of a successful POST /prompt.
struct ComfyUIPromptResponse {
    std::string promptID;  // "prompt_id"
    std::int64_t number;   // "number"

    static ComfyUIPromptResponse fromJSON(const nlohmann::json& json);
};

// Reply of POST /upload/image.
struct ComfyUIUploadResponse {
    std::string name;       // "name"
    std::string subfolder;  // "subfolder"

    static ComfyUIUploadResponse fromJSON(const nlohmann::json& json);
};

struct ComfyUIHistoryStatus {
    std::optional<std::string> statusStr;  // "status_str"
    std::optional<bool> completed;         // "completed"
    // "messages"; absent also when any part of it fails to decode.
    std::optional<std::vector<std::vector<AnyCodableValue>>> messages;

    static ComfyUIHistoryStatus fromJSON(const nlohmann::json& json);
};

// What a history record says about its prompt.
struct ComfyUIHistoryOutcome {
    enum class Kind { failed, pending, succeeded };
    Kind kind;
    std::string message;  // the user text of `failed`

    static ComfyUIHistoryOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static ComfyUIHistoryOutcome pending() { return {Kind::pending, {}}; }
    static ComfyUIHistoryOutcome succeeded() { return {Kind::succeeded, {}}; }
    bool operator==(const ComfyUIHistoryOutcome&) const = default;
};

// The history record of one prompt (the value under its identifier in GET /history/<id>).
struct ComfyUIHistoryEntry {
    struct OutputImage {
        std::string filename;   // "filename"
        std::string subfolder;  // "subfolder"
        std::string type;       // "type"
        bool operator==(const OutputImage&) const = default;
    };
    struct NodeOutput {
        std::optional<std::vector<OutputImage>> images;  // "images"
    };

    std::map<std::string, NodeOutput> outputs;  // "outputs"
    std::optional<ComfyUIHistoryStatus> status;  // "status"

    ComfyUIHistoryOutcome outcome() const;
    static ComfyUIHistoryEntry fromJSON(const nlohmann::json& json);
};

struct ComfyUISystemInfo {
    std::string os;                             // "os"
    std::optional<std::string> comfyuiVersion;  // "comfyui_version"
};

// Reply of GET /system_stats.
struct ComfyUISystemStats {
    ComfyUISystemInfo system;  // "system"

    static ComfyUISystemStats fromJSON(const nlohmann::json& json);
};

// The description of one node class (the value under its name in GET /object_info/<class>).
struct ComfyUINodeInfo {
    struct ComfyUINodeInputs {
        std::map<std::string, std::vector<AnyCodableValue>> required;  // "required"
    };
    ComfyUINodeInputs input;  // "input"

    static ComfyUINodeInfo fromJSON(const nlohmann::json& json);
    // The "required" object of a node description, checked as fromJSON checks it (every input's
    // specification an array), without copying any value out of it.
    static const nlohmann::json& requiredInputs(const nlohmann::json& json);
};

// One event of a server's event stream.
struct ComfyUIProgressEvent {
    struct QueueRemaining {
        std::int64_t count;
        bool operator==(const QueueRemaining&) const = default;
    };
    struct Progress {
        std::string promptID;
        std::optional<std::string> node;
        std::int64_t step;
        std::int64_t total;
        bool operator==(const Progress&) const = default;
    };
    struct Preview {
        std::string bytes;  // one JPEG or PNG image
        bool operator==(const Preview&) const = default;
    };
    struct Executing {
        std::optional<std::string> nodeID;
        std::string promptID;
        bool operator==(const Executing&) const = default;
    };
    struct Executed {
        std::string promptID;
        bool operator==(const Executed&) const = default;
    };
    struct Error {
        std::optional<std::string> promptID;
        std::string message;  // the user text
        bool operator==(const Error&) const = default;
    };
    // Produced by the client itself: the stream ended.
    struct Disconnected {
        std::string reason;
        bool operator==(const Disconnected&) const = default;
    };
    // Produced by the client itself: the handshake was answered with a redirect.
    struct Redirected {
        std::optional<std::string> location;
        bool operator==(const Redirected&) const = default;
    };

    using Value = std::variant<QueueRemaining, Progress, Preview, Executing, Executed, Error, Disconnected, Redirected>;
    Value value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T* as() const { return std::get_if<T>(&value); }
    bool operator==(const ComfyUIProgressEvent&) const = default;
};

}  // namespace comfyui
