#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace comfyui {

// A ComfyUI server's explanation of why it refused a workflow submitted to /prompt, read leniently
// member by member.
struct ComfyUIPromptRejection {
    struct Issue {
        std::string message;
        std::optional<std::string> details;
        std::optional<std::string> inputName;
        bool operator==(const Issue&) const = default;
    };

    struct NodeFailure {
        std::string nodeID;
        std::optional<std::string> classType;
        std::vector<Issue> issues;
        bool operator==(const NodeFailure&) const = default;
    };

    std::optional<std::string> message;
    std::optional<std::string> details;
    std::vector<NodeFailure> nodeFailures;  // sorted by node identifier

    bool operator==(const ComfyUIPromptRejection&) const = default;

    // The refusal in a reply body, or nothing when the body is not such an explanation. Never throws.
    static std::optional<ComfyUIPromptRejection> parse(std::string_view body);

    // The user text (lines joined with a line feed). Server texts are cleaned of control characters
    // and bounded in length before they are put in.
    std::string userMessage(std::int64_t statusCode) const;

    // The node-identifier order: whole decimal numbers by value, anything else as text.
    static bool nodeIDPrecedes(std::string_view lhs, std::string_view rhs);
};

}  // namespace comfyui
