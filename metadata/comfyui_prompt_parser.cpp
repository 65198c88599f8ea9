#include "metadata/comfyui_prompt_parser.h"

#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"
#include "metadata/number_text.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace provenix::FormatParsers {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kSamplerClassTypes = {
    "KSampler", "KSamplerAdvanced", "SamplerCustomAdvanced", "SamplerCustom"};
constexpr std::array<std::string_view, 6> kWalkKeys = {"images", "samples", "latent_image",
                                                       "latent", "image", "pixels"};
constexpr std::array<std::string_view, 7> kPrimitiveKeys = {"seed", "value", "Value", "int",
                                                            "number", "INT", "FLOAT"};
constexpr std::array<std::string_view, 2> kTextKeys = {"text", "text_g"};
constexpr std::array<std::string_view, 3> kLinkedTextKeys = {"text", "string", "value"};
constexpr std::array<std::string_view, 3> kConditioningKeys = {"conditioning", "conditioning_1",
                                                               "conditioning_to"};
constexpr std::array<std::string_view, 3> kGuidanceKeys = {"conditioning", "positive",
                                                           "conditioning_1"};
// Links are followed to this depth when looking for texts, models and guidance.
constexpr int kMaxLinkDepth = 10;
// Links followed upstream from one output node when looking for its sampler.
constexpr int kMaxWalkSteps = 30;

const json& emptyObject() {
    static const json empty = json::object();
    return empty;
}

bool isSamplerClass(std::string_view classType) {
    return std::find(kSamplerClassTypes.begin(), kSamplerClassTypes.end(), classType) !=
           kSamplerClassTypes.end();
}

// The source node id of a link: an array whose first element is text.
const std::string* linkTarget(const json* value) {
    if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string()) {
        return nullptr;
    }
    return (*value)[0].get_ptr<const std::string*>();
}

struct LinkedNode {
    const std::string* id = nullptr;  // the graph's member key
    const json* inputs = nullptr;
    std::int32_t index = -1;          // the node's slot in the reader's tables
};

// What a conditioning lookup found: the text (nullptr = none) and the id of the node holding it.
struct ConditioningResult {
    const std::string* text = nullptr;
    const std::string* nodeId = nullptr;
    bool hasText() const { return text && !text->empty(); }
};

// One parse of one graph. Lookups that follow links are memoised on (node, key, depth): each
// state is computed once, so a hostile graph (conditioning nodes linking to one another under
// every key) costs time linear in its size. The memo tables are flat and hold four bytes per
// state (five keys times ten depths per node that has inputs), allocated on first use.
class GraphReader {
public:
    explicit GraphReader(const json& graph) {
        if (!graph.is_object()) {
            return;
        }
        nodes_.reserve(graph.size());
        for (auto it = graph.begin(); it != graph.end(); ++it) {
            if (!it->is_object()) {
                continue;
            }
            const json* inputs = member(*it, "inputs");
            if (!inputs || !inputs->is_object()) {
                continue;  // never the target of a followed link
            }
            byId_.emplace(it.key(), static_cast<std::int32_t>(nodes_.size()));
            nodes_.push_back({&it.key(), inputs});
        }
    }

    // The node object named by the link in `value` when it has an "inputs" object.
    LinkedNode linkedInputs(const json* value) const {
        const std::string* target = linkTarget(value);
        if (!target) {
            return {};
        }
        const auto it = byId_.find(*target);
        if (it == byId_.end()) {
            return {};
        }
        const IndexedNode& node = nodes_[static_cast<std::size_t>(it->second)];
        return {node.id, node.inputs, it->second};
    }

    LinkedNode linkedInputs(const json& inputs, std::string_view key) const {
        return linkedInputs(member(inputs, key));
    }

    // A literal stands for itself; a link stands for the first primitive input of the linked
    // node that is not itself a link (one step only), or for no value.
    const json* resolvedValue(const json* value) const {
        if (!linkTarget(value)) {
            return value;
        }
        const LinkedNode linked = linkedInputs(value);
        if (!linked.inputs) {
            return value;
        }
        for (const std::string_view key : kPrimitiveKeys) {
            const json* candidate = member(*linked.inputs, key);
            if (candidate && !candidate->is_array()) {
                return candidate;
            }
        }
        return nullptr;
    }

    const std::string* nodeText(const json& inputs) const {
        for (const std::string_view key : kTextKeys) {
            const json* value = member(inputs, key);
            if (value && value->is_string()) {
                return value->get_ptr<const std::string*>();
            }
            const LinkedNode linked = linkedInputs(value);
            if (linked.inputs) {
                for (const std::string_view linkedKey : kLinkedTextKeys) {
                    if (const std::string* text = textMember(*linked.inputs, linkedKey)) {
                        return text;
                    }
                }
            }
        }
        return nullptr;
    }

    // The conditioning text reached from `inputs[key]`, with the id of the node that held it.
    ConditioningResult conditioningText(const json& inputs, std::string_view key, int depth) {
        if (depth >= kMaxLinkDepth) {
            return {};
        }
        return resultOf(holderFor(inputs, key, depth));
    }

    std::string modelName(const json& inputs, int depth) const {
        // A chain with one link per level: at most kMaxLinkDepth steps, no memo needed.
        const json* current = &inputs;
        for (int level = depth; level < kMaxLinkDepth; ++level) {
            const LinkedNode linked = linkedInputs(*current, "model");
            if (!linked.inputs) {
                return {};
            }
            if (const std::string* name = textMember(*linked.inputs, "ckpt_name")) {
                return *name;
            }
            if (const std::string* name = textMember(*linked.inputs, "unet_name")) {
                return *name;
            }
            current = linked.inputs;
        }
        return {};
    }

    std::optional<double> conditioningGuidance(const json& inputs, int depth) {
        if (depth >= kMaxLinkDepth) {
            return std::nullopt;
        }
        for (const std::string_view key : kGuidanceKeys) {
            const LinkedNode linked = linkedInputs(inputs, key);
            if (!linked.inputs) {
                continue;
            }
            if (const auto guidance = exactDouble(member(*linked.inputs, "guidance"))) {
                return guidance;
            }
            if (const auto deeper = memoisedGuidance(linked, depth + 1)) {
                return deeper;
            }
        }
        return std::nullopt;
    }

private:
    struct IndexedNode {
        const std::string* id;
        const json* inputs;
    };

    // Memo slots: "not yet computed", "nothing found", or the index of the node holding the text.
    static constexpr std::int32_t kUnknown = -2;
    static constexpr std::int32_t kNone = -1;
    static constexpr int kKeyCount = 5;

    // Every key a conditioning lookup is asked for: the sampler's and guider's inputs and the
    // conditioning keys.
    static int keyIndex(std::string_view key) {
        constexpr std::array<std::string_view, kKeyCount> keys = {"positive", "negative", "conditioning",
                                                                  "conditioning_1", "conditioning_to"};
        return static_cast<int>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    }

    ConditioningResult resultOf(std::int32_t holder) const {
        if (holder < 0) {
            return {};
        }
        const IndexedNode& node = nodes_[static_cast<std::size_t>(holder)];
        return {nodeText(*node.inputs), node.id};
    }

    bool holderHasText(std::int32_t holder) const {
        const ConditioningResult result = resultOf(holder);
        return result.hasText();
    }

    // The holder for (node, key, depth), computed once.
    std::int32_t memoisedHolder(std::int32_t node, std::string_view key, int depth) {
        if (depth >= kMaxLinkDepth) {
            return kNone;
        }
        const int k = keyIndex(key);
        if (k >= kKeyCount) {
            return holderFor(*nodes_[static_cast<std::size_t>(node)].inputs, key, depth);  // not reached: callers pass known keys
        }
        if (conditioningMemo_.empty()) {
            conditioningMemo_.assign(nodes_.size() * kKeyCount * kMaxLinkDepth, kUnknown);
        }
        const std::size_t slot = (static_cast<std::size_t>(node) * kKeyCount + static_cast<std::size_t>(k)) *
                                     kMaxLinkDepth + static_cast<std::size_t>(depth);
        if (conditioningMemo_[slot] == kUnknown) {
            conditioningMemo_[slot] = holderFor(*nodes_[static_cast<std::size_t>(node)].inputs, key, depth);
        }
        return conditioningMemo_[slot];
    }

    std::int32_t holderFor(const json& inputs, std::string_view key, int depth) {
        const json* link = member(inputs, key);
        const LinkedNode linked = linkedInputs(link);
        if (!linked.inputs) {
            return kNone;
        }
        if (nodeText(*linked.inputs)) {
            return linked.index;  // an empty text counts on the directly linked node
        }
        // A node passing both conditionings through has one output for each: output 1 is the
        // negative one.
        std::string_view firstKey = key;
        if (member(*linked.inputs, "positive") && member(*linked.inputs, "negative")) {
            const bool secondOutput = link->size() >= 2 && wholeNumber(&(*link)[1]) == 1;
            firstKey = secondOutput ? "negative" : "positive";
        }
        std::array<std::string_view, 4> candidates{};
        std::size_t count = 0;
        candidates[count++] = firstKey;
        for (const std::string_view k : kConditioningKeys) {
            if (std::find(candidates.begin(), candidates.begin() + count, k) == candidates.begin() + count) {
                candidates[count++] = k;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t deeper = memoisedHolder(linked.index, candidates[i], depth + 1);
            if (holderHasText(deeper)) {
                return deeper;
            }
        }
        return kNone;
    }

    std::optional<double> memoisedGuidance(const LinkedNode& node, int depth) {
        if (depth >= kMaxLinkDepth) {
            return std::nullopt;
        }
        if (guidanceState_.empty()) {
            guidanceState_.assign(nodes_.size() * kMaxLinkDepth, 0);
            guidanceValue_.assign(nodes_.size() * kMaxLinkDepth, 0.0);
        }
        const std::size_t slot = static_cast<std::size_t>(node.index) * kMaxLinkDepth + static_cast<std::size_t>(depth);
        if (guidanceState_[slot] == 0) {
            const auto value = conditioningGuidance(*node.inputs, depth);
            guidanceState_[slot] = value ? 2 : 1;
            guidanceValue_[slot] = value.value_or(0);
        }
        return guidanceState_[slot] == 2 ? std::optional<double>(guidanceValue_[slot]) : std::nullopt;
    }

    std::vector<IndexedNode> nodes_;
    std::unordered_map<std::string_view, std::int32_t> byId_;
    std::vector<std::int32_t> conditioningMemo_;
    std::vector<std::uint8_t> guidanceState_;  // 0 unknown, 1 none, 2 value
    std::vector<double> guidanceValue_;
};

std::int32_t saturatedSteps(const json* value) {
    const auto whole = wholeNumber(value);
    return whole ? NumberText::saturateToInt32(*whole) : 0;
}

std::string text(const ConditioningResult& result) {
    return result.text ? *result.text : std::string();
}

// Graph members that are nodes; true as soon as one is found.
bool holdsNode(const json& object) {
    for (const auto& [key, value] : object.items()) {
        if (textMember(value, "class_type")) {
            return true;
        }
    }
    return false;
}

void applyKSampler(const json& inputs, GraphReader& reader, ExtractedMediaMetadata& record) {
    record.steps = saturatedSteps(reader.resolvedValue(member(inputs, "steps")));
    record.guidanceScale = exactDouble(reader.resolvedValue(member(inputs, "cfg"))).value_or(0);
    record.sampler = textOrEmpty(inputs, "sampler_name");
    record.scheduler = textOrEmpty(inputs, "scheduler");
    record.denoise = exactDouble(reader.resolvedValue(member(inputs, "denoise"))).value_or(0);
    const json* seed = member(inputs, "seed");
    record.seed = stringValue(reader.resolvedValue(seed ? seed : member(inputs, "noise_seed")));
    record.prompt = text(reader.conditioningText(inputs, "positive", 0));
    record.negativePrompt = text(reader.conditioningText(inputs, "negative", 0));
    record.model = reader.modelName(inputs, 0);
}

void applySamplerAndSigmas(const json& inputs, GraphReader& reader, ExtractedMediaMetadata& record) {
    const LinkedNode sampler = reader.linkedInputs(inputs, "sampler");
    record.sampler = sampler.inputs ? stringValue(member(*sampler.inputs, "sampler_name")) : std::string();
    const LinkedNode sigmas = reader.linkedInputs(inputs, "sigmas");
    record.steps = sigmas.inputs ? saturatedSteps(member(*sigmas.inputs, "steps")) : 0;
}

std::optional<double> fluxGuidance(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
        if (node.classType == "FluxGuidance") {
            if (const auto guidance = exactDouble(member(*node.inputs, "guidance"))) {
                return guidance;
            }
        }
    }
    return std::nullopt;
}

void applySamplerCustom(const json& inputs, GraphReader& reader, ExtractedMediaMetadata& record) {
    record.seed = stringValue(reader.resolvedValue(member(inputs, "noise_seed")));
    record.guidanceScale = exactDouble(reader.resolvedValue(member(inputs, "cfg"))).value_or(0);
    applySamplerAndSigmas(inputs, reader, record);
    record.prompt = text(reader.conditioningText(inputs, "positive", 0));
    record.negativePrompt = text(reader.conditioningText(inputs, "negative", 0));
    record.model = reader.modelName(inputs, 0);
}

void applyAdvancedSampler(const json& inputs, GraphReader& reader, const std::vector<Node>& nodes,
                          ExtractedMediaMetadata& record) {
    const LinkedNode noise = reader.linkedInputs(inputs, "noise");
    record.seed = noise.inputs ? stringValue(member(*noise.inputs, "noise_seed")) : std::string();
    applySamplerAndSigmas(inputs, reader, record);
    const LinkedNode guider = reader.linkedInputs(inputs, "guider");
    if (guider.inputs) {
        const json& g = *guider.inputs;
        const bool hasPositive = member(g, "positive") != nullptr;
        record.prompt = text(reader.conditioningText(g, hasPositive ? "positive" : "conditioning", 0));
        if (member(g, "negative")) {
            record.negativePrompt = text(reader.conditioningText(g, "negative", 0));
        }
        record.model = reader.modelName(g, 0);
        if (const auto guidance = reader.conditioningGuidance(g, 0)) {
            record.guidanceScale = *guidance;
            return;
        }
        if (const auto cfg = exactDouble(reader.resolvedValue(member(g, "cfg")))) {
            record.guidanceScale = *cfg;
            return;
        }
    }
    if (const auto guidance = fluxGuidance(nodes)) {
        record.guidanceScale = *guidance;
    }
}

std::string loaderValue(const std::vector<Node>& nodes, std::string_view classType, std::string_view input) {
    for (const Node& node : nodes) {
        if (node.classType == classType) {
            if (const std::string* value = textMember(*node.inputs, input)) {
                return *value;
            }
        }
    }
    return {};
}

std::string fallbackPrompt(const std::vector<Node>& nodes, GraphReader& reader) {
    std::unordered_set<std::string_view> negativeIds;
    for (const Node& node : nodes) {
        if (!isSamplerClass(node.classType)) {
            continue;
        }
        if (const std::string* id = reader.conditioningText(*node.inputs, "negative", 0).nodeId) {
            negativeIds.insert(*id);
        }
        const LinkedNode guider = reader.linkedInputs(*node.inputs, "guider");
        if (guider.inputs) {
            if (const std::string* id = reader.conditioningText(*guider.inputs, "negative", 0).nodeId) {
                negativeIds.insert(*id);
            }
        }
    }
    for (const Node& node : nodes) {
        if ((node.classType == "CLIPTextEncode" || node.classType == "CLIPTextEncodeSDXL") &&
            !negativeIds.contains(node.id)) {
            if (const std::string* prompt = reader.nodeText(*node.inputs)) {
                return *prompt;
            }
        }
    }
    return {};
}

std::optional<Node> samplerNodeOf(const std::vector<Node>& nodes) {
    std::map<std::string_view, const Node*> byId;
    for (const Node& node : nodes) {
        byId.emplace(node.id, &node);
    }
    std::vector<const Node*> outputs;
    for (const Node& node : nodes) {
        const json* images = member(*node.inputs, "images");
        if (images && images->is_array()) {
            outputs.push_back(&node);
        }
    }
    std::stable_partition(outputs.begin(), outputs.end(),
                          [](const Node* node) { return node->classType == "SaveImage"; });
    for (const Node* output : outputs) {
        const Node* current = output;
        for (int step = 0; step < kMaxWalkSteps; ++step) {
            const std::string* target = nullptr;
            for (const std::string_view key : kWalkKeys) {
                target = linkTarget(member(*current->inputs, key));
                if (target) {
                    break;
                }
            }
            if (!target) {
                break;
            }
            const auto found = byId.find(*target);
            if (found == byId.end()) {
                break;
            }
            if (isSamplerClass(found->second->classType)) {
                return *found->second;
            }
            current = found->second;
        }
    }
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        if (isSamplerClass(it->classType)) {
            return *it;
        }
    }
    return std::nullopt;
}

ExtractedMediaMetadata parseGraph(const json& graph, ExtractedMediaMetadata record) {
    const std::vector<Node> nodes = graphNodes(graph);
    GraphReader reader(graph);
    if (const auto sampler = samplerNodeOf(nodes)) {
        const json& inputs = *sampler->inputs;
        if (sampler->classType == "KSampler" || sampler->classType == "KSamplerAdvanced") {
            applyKSampler(inputs, reader, record);
        } else if (sampler->classType == "SamplerCustom") {
            applySamplerCustom(inputs, reader, record);
        } else {
            applyAdvancedSampler(inputs, reader, nodes, record);
        }
    }
    if (record.model.empty()) {
        record.model = loaderValue(nodes, "CheckpointLoaderSimple", "ckpt_name");
    }
    if (record.model.empty()) {
        record.model = loaderValue(nodes, "UNETLoader", "unet_name");
    }
    if (record.prompt.empty()) {
        record.prompt = fallbackPrompt(nodes, reader);
    }
    return record;
}

}  // namespace

bool nodeOrder(std::string_view a, std::string_view b) {
    const auto na = NumberText::parseInt64(a);
    const auto nb = NumberText::parseInt64(b);
    if (na && nb) {
        return *na != *nb ? *na < *nb : a < b;  // "+5" and "5": text order settles the tie
    }
    if (na || nb) {
        return na.has_value();
    }
    return a < b;
}

std::vector<Node> graphNodes(const json& graph) {
    std::vector<Node> nodes;
    if (!graph.is_object()) {
        return nodes;
    }
    for (const auto& [id, value] : graph.items()) {
        const std::string* classType = textMember(value, "class_type");
        if (!classType) {
            continue;
        }
        const json* inputs = member(value, "inputs");
        nodes.push_back({id, *classType, inputs && inputs->is_object() ? inputs : &emptyObject()});
    }
    // Sort by precomputed keys: reading every id once keeps the sort at n log n comparisons of
    // plain values.
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keys;
    keys.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        keys.emplace_back(NumberText::parseInt64(nodes[i].id), i);
    }
    std::sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
        if (x.first && y.first) {
            return *x.first != *y.first ? *x.first < *y.first : nodes[x.second].id < nodes[y.second].id;
        }
        if (x.first || y.first) {
            return x.first.has_value();
        }
        return nodes[x.second].id < nodes[y.second].id;
    });
    std::vector<Node> sorted;
    sorted.reserve(nodes.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(nodes[key.second]));
    }
    return sorted;
}

std::optional<Node> samplerNode(const json& graph) {
    return samplerNodeOf(graphNodes(graph));
}

std::optional<json> promptGraph(const json& object) {
    const json* wrapped = member(object, "prompt");
    if (!wrapped) {
        return std::nullopt;
    }
    if (wrapped->is_object()) {
        return holdsNode(*wrapped) ? std::optional<json>(*wrapped) : std::nullopt;
    }
    if (wrapped->is_string()) {
        const std::string_view trimmed = NumberText::trimWhitespace(wrapped->get_ref<const std::string&>());
        if (trimmed.starts_with('{')) {
            auto inner = readJSONObject(trimmed);
            if (inner && holdsNode(*inner)) {
                return inner;
            }
        }
    }
    return std::nullopt;
}

bool isComfyUIPrompt(std::string_view text) {
    const auto object = readJSONObject(text);
    return object && (holdsNode(*object) || promptGraph(*object).has_value());
}

ExtractedMediaMetadata parseComfyUI(std::string_view text, ExtractedMediaMetadata record) {
    const auto object = readJSONObject(text);
    if (!object) {
        return record;
    }
    if (!holdsNode(*object)) {
        // The wrapped graph is read in place when it is an object, so it is never copied.
        const json* wrapped = member(*object, "prompt");
        if (wrapped && wrapped->is_object()) {
            return holdsNode(*wrapped) ? parseGraph(*wrapped, std::move(record))
                                       : parseGraph(*object, std::move(record));
        }
        if (const auto graph = promptGraph(*object)) {
            return parseGraph(*graph, std::move(record));
        }
    }
    return parseGraph(*object, std::move(record));
}

}  // namespace provenix::FormatParsers
