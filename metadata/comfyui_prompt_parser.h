#pragma once

// Pieces of the ComfyUI API prompt-graph reader, exposed for tests (internal to the module).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provenix::FormatParsers {

// One graph member whose value is an object with a text "class_type". `inputs` points into the
// graph (an empty object when the node has none); the graph must outlive the node.
struct Node {
    std::string id;
    std::string classType;
    const nlohmann::json* inputs = nullptr;
};

// Node order: ids that read as whole decimal integers (optional sign, within 64 bits) first, by
// value; then all other ids in text order. True when `a` sorts before `b`.
bool nodeOrder(std::string_view a, std::string_view b);

// The graph's nodes in node order.
std::vector<Node> graphNodes(const nlohmann::json& graph);

// The sampler that produced the saved image: followed upstream from the image outputs
// ("SaveImage" first), else the last sampler in node order.
std::optional<Node> samplerNode(const nlohmann::json& graph);

}  // namespace provenix::FormatParsers
