/*
 * Tests how generation settings are read from a ComfyUI prompt graph, in which nodes refer to each
 * other by links. Most tests start from one plain graph, rewire a few nodes and check which values
 * the parser reaches from the sampler it selects. Further tests cover the accepted wrappers, the
 * fallbacks without a usable link, the order of node ids, and cyclic or very large graphs. The
 * last test compares the parser with a direct, unmemoised search over random graphs.
 */
#include "metadata/comfyui_prompt_parser.h"
#include "metadata/format_parsers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>

using namespace provenix::FormatParsers;
using provenix::ExtractedMediaMetadata;
using nlohmann::json;

namespace {

// A link is an array of the source node's id and the index of one of its outputs.
json linkTo(const std::string& id, int output = 0) { return json::array({id, output}); }

json node(const std::string& classType, json inputs) {
    return {{"class_type", classType}, {"inputs", std::move(inputs)}};
}

// Checkpoint 4, texts 6 (P) and 7 (N), KSampler 3, VAEDecode 8, SaveImage 9.
json textToImageGraph() {
    // Most expected values are single letters, so a failed check shows which input was read. cfg
    // and denoise are written as integers although the record compares them as decimals.
    json g;
    g["3"] = node("KSampler", {{"seed", 42}, {"steps", 20}, {"cfg", 7}, {"sampler_name", "S"},
                               {"scheduler", "C"}, {"denoise", 1}, {"model", linkTo("4")},
                               {"positive", linkTo("6")}, {"negative", linkTo("7")}, {"latent_image", linkTo("5")}});
    g["4"] = node("CheckpointLoaderSimple", {{"ckpt_name", "M"}});
    g["5"] = node("EmptyLatentImage", {{"width", 512}, {"height", 512}});
    g["6"] = node("CLIPTextEncode", {{"text", "P"}, {"clip", linkTo("4", 1)}});
    g["7"] = node("CLIPTextEncode", {{"text", "N"}, {"clip", linkTo("4", 1)}});
    g["8"] = node("VAEDecode", {{"samples", linkTo("3")}, {"vae", linkTo("4", 2)}});
    g["9"] = node("SaveImage", {{"images", linkTo("8")}, {"filename_prefix", "x"}});
    return g;
}

// Serialises the graph first, so each test also goes through the parsing of the JSON text.
ExtractedMediaMetadata parse(const json& graph, ExtractedMediaMetadata record = {}) {
    return parseComfyUI(graph.dump(), std::move(record));
}

}  // namespace

TEST(ComfyUIPromptParserTest, PlainTextToImageGraph) {
    ExtractedMediaMetadata start;
    start.width = 512;
    start.sourcePlatform = "kept";
    const ExtractedMediaMetadata r = parse(textToImageGraph(), start);
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "N");
    EXPECT_EQ(r.model, "M");
    EXPECT_EQ(r.sampler, "S");
    EXPECT_EQ(r.scheduler, "C");
    EXPECT_EQ(r.steps, 20);
    EXPECT_EQ(r.guidanceScale, 7);
    EXPECT_EQ(r.denoise, 1);
    EXPECT_EQ(r.seed, "42");
    EXPECT_EQ(r.width, 512);
    EXPECT_EQ(r.sourcePlatform, "kept");
}

TEST(ComfyUIPromptParserTest, SamplerChosenThroughTheSavedImage) {
    // Base (20) and refiner (2): the SaveImage chain leads to the refiner, whose id is lower.
    json g = textToImageGraph();
    g["20"] = g["3"];
    // The base sampler is a copy of node 3 with other steps, so choosing it by mistake would show
    // as 30 instead of 10.
    g["20"]["inputs"]["steps"] = 30;
    g["2"] = node("KSamplerAdvanced", {{"noise_seed", 7}, {"steps", 10}, {"cfg", 5.5}, {"sampler_name", "R"},
                                       {"latent_image", linkTo("20")}, {"positive", linkTo("6")}});
    g["8"]["inputs"]["samples"] = linkTo("2");
    g.erase("3");
    ExtractedMediaMetadata r = parse(g);
    EXPECT_EQ(r.sampler, "R");
    EXPECT_EQ(r.steps, 10);
    EXPECT_EQ(r.seed, "7");
    EXPECT_EQ(r.guidanceScale, 5.5);
    // The refiner has no negative link, and the base sampler's negative text must not be taken
    // instead.
    EXPECT_EQ(r.negativePrompt, "");
    EXPECT_EQ(r.model, "M");  // no model link on the refiner: the checkpoint fallback
    ASSERT_TRUE(samplerNode(g).has_value());
    EXPECT_EQ(samplerNode(g)->id, "2");

    // A preview chain with a lower id loses to the SaveImage chain; alone it is followed.
    json withPreview = g;
    // Node 1 comes before SaveImage node 9, so going by id alone would follow the preview through
    // 21 to sampler 20.
    withPreview["1"] = node("PreviewImage", {{"images", linkTo("21")}});
    withPreview["21"] = node("VAEDecode", {{"samples", linkTo("20")}});
    EXPECT_EQ(samplerNode(withPreview)->id, "2");
    // Now the preview is the only output node left, and its chain decides.
    withPreview.erase("9");
    EXPECT_EQ(samplerNode(withPreview)->id, "20");

    // No output node at all: the last sampler in node order (12 after 5).
    json noOutput;
    // Compared as strings "12" would come before "5"; only numeric order makes 12 the last.
    noOutput["5"] = node("KSampler", {{"steps", 5}});
    noOutput["12"] = node("KSampler", {{"steps", 12}});
    EXPECT_EQ(parse(noOutput).steps, 12);
}

TEST(ComfyUIPromptParserTest, FluxSamplerCustomAdvanced) {
    // The sampler node holds no values itself, so each is reached by links: the seed in 11, the
    // sampler name in 13, the steps in 14, the guidance through 12 to 16, the prompt on to 18, and
    // the model through 12 and 17 to 19.
    json g;
    g["10"] = node("SamplerCustomAdvanced", {{"noise", linkTo("11")}, {"guider", linkTo("12")}, {"sampler", linkTo("13")},
                                             {"sigmas", linkTo("14")}, {"latent_image", linkTo("15")}});
    g["11"] = node("RandomNoise", {{"noise_seed", 7}});
    g["12"] = node("BasicGuider", {{"model", linkTo("17")}, {"conditioning", linkTo("16")}});
    g["13"] = node("KSamplerSelect", {{"sampler_name", "S"}});
    g["14"] = node("BasicScheduler", {{"steps", 20}, {"scheduler", "C"}, {"model", linkTo("17")}});
    g["16"] = node("FluxGuidance", {{"guidance", 3.5}, {"conditioning", linkTo("18")}});
    g["17"] = node("LoraLoaderModelOnly", {{"model", linkTo("19")}});
    g["18"] = node("CLIPTextEncode", {{"text", "a fox"}});
    g["19"] = node("UNETLoader", {{"unet_name", "flux1-dev.safetensors"}});
    g["20"] = node("VAEDecode", {{"samples", linkTo("10")}});
    g["21"] = node("SaveImage", {{"images", linkTo("20")}});
    const ExtractedMediaMetadata r = parse(g);
    EXPECT_EQ(r.seed, "7");
    EXPECT_EQ(r.guidanceScale, 3.5);
    EXPECT_EQ(r.sampler, "S");
    EXPECT_EQ(r.steps, 20);
    // Node 14 does carry a scheduler name, but it is not taken over for this kind of sampler.
    EXPECT_EQ(r.scheduler, "");
    EXPECT_EQ(r.model, "flux1-dev.safetensors");
    EXPECT_EQ(r.prompt, "a fox");

    // Without a guider the first FluxGuidance node gives the guidance; prompt and model come from
    // the fallbacks.
    json noGuider = g;
    // The guider was the sampler's only path to the model and the text.
    noGuider["10"]["inputs"].erase("guider");
    const ExtractedMediaMetadata n = parse(noGuider);
    EXPECT_EQ(n.guidanceScale, 3.5);
    EXPECT_EQ(n.prompt, "a fox");
    EXPECT_EQ(n.model, "flux1-dev.safetensors");
}

TEST(ComfyUIPromptParserTest, SamplerCustomReadsLinkedSamplerAndSigmas) {
    json g = textToImageGraph();
    // Here cfg is on the sampler itself, while the seed, the sampler name and the steps come from
    // linked nodes.
    g["3"] = node("SamplerCustom", {{"noise_seed", linkTo("30")}, {"cfg", 4.5}, {"sampler", linkTo("31")},
                                    {"sigmas", linkTo("32")}, {"positive", linkTo("6")}, {"negative", linkTo("7")},
                                    {"model", linkTo("4")}});
    g["30"] = node("PrimitiveNode", {{"value", 99}});
    g["31"] = node("KSamplerSelect", {{"sampler_name", "dpmpp_2m"}});
    g["32"] = node("KarrasScheduler", {{"steps", 4e10}});
    ExtractedMediaMetadata start;
    start.scheduler = "untouched";
    const ExtractedMediaMetadata r = parse(g, start);
    EXPECT_EQ(r.seed, "99");
    EXPECT_EQ(r.guidanceScale, 4.5);
    EXPECT_EQ(r.sampler, "dpmpp_2m");
    // 4e10 is clamped to the 32-bit maximum.
    EXPECT_EQ(r.steps, 2147483647);
    EXPECT_EQ(r.scheduler, "untouched");
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "N");
}

TEST(ComfyUIPromptParserTest, LinkedValuesAndTexts) {
    // A linked seed is looked up under "seed" and then "value"; other names give nothing. If
    // "seed" is itself a link, it is passed over and "value" is used. The largest unsigned 64-bit
    // number must come out digit for digit.
    const struct {
        json primitiveInputs;
        const char* seed;
    } seeds[] = {
        {{{"seed", 123}}, "123"},
        {{{"value", 5}}, "5"},
        {{{"other", 1}}, ""},
        {{{"seed", linkTo("9")}, {"value", 18446744073709551615ULL}}, "18446744073709551615"},  // links skipped
        {{{"seed", -1}}, "-1"},
    };
    for (const auto& c : seeds) {
        json g = textToImageGraph();
        g["3"]["inputs"]["seed"] = linkTo("40");
        g["40"] = node("Seed", c.primitiveInputs);
        EXPECT_EQ(parse(g).seed, c.seed) << c.primitiveInputs;
    }

    // SDXL encoder: text_g; a text input linked to a string node.
    json g = textToImageGraph();
    // Both texts are present, and text_g is the one taken.
    g["6"] = node("CLIPTextEncodeSDXL", {{"text_g", "global"}, {"text_l", "local"}});
    g["7"] = node("CLIPTextEncode", {{"text", linkTo("41")}});
    g["41"] = node("StringPrimitive", {{"string", "linked negative"}});
    ExtractedMediaMetadata r = parse(g);
    EXPECT_EQ(r.prompt, "global");
    EXPECT_EQ(r.negativePrompt, "linked negative");

    // Output 1 of a node passing both conditionings through is its negative one.
    g = textToImageGraph();
    g["50"] = node("ControlNetApplyAdvanced", {{"positive", linkTo("6")}, {"negative", linkTo("7")}});
    g["3"]["inputs"]["positive"] = linkTo("50", 0);
    // The two links differ only in their output index; ignoring it would give "P" for both.
    g["3"]["inputs"]["negative"] = linkTo("50", 1);
    r = parse(g);
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "N");

    // Through combination nodes: the first non-empty text wins; an empty text on the directly
    // linked node counts.
    g = textToImageGraph();
    g["60"] = node("ConditioningCombine", {{"conditioning_1", linkTo("61")}, {"conditioning_2", linkTo("6")}});
    g["61"] = node("ConditioningZeroOut", {{"conditioning", linkTo("62")}});
    g["62"] = node("CLIPTextEncode", {{"text", ""}});
    g["63"] = node("ConditioningAverage", {{"conditioning_to", linkTo("6")}, {"conditioning_from", linkTo("7")}});
    // Node 63 is followed by its conditioning_to input to node 6; taking conditioning_from would
    // give "N".
    g["3"]["inputs"]["positive"] = linkTo("63");
    // Node 62 is linked directly, so its empty text is the answer and no other is looked for.
    g["3"]["inputs"]["negative"] = linkTo("62");
    r = parse(g);
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "");
}

TEST(ComfyUIPromptParserTest, PromptWrapperAndTest) {
    const json graph = textToImageGraph();
    const json asObject = {{"prompt", graph}, {"extra", 1}};
    // In this form the graph is JSON text inside a JSON string, and the leading blanks must not
    // hinder its recognition.
    const json asText = {{"prompt", "  " + graph.dump()}, {"workflow", json::object()}};
    for (const json& wrapped : {graph, asObject, asText}) {
        EXPECT_TRUE(isComfyUIPrompt(wrapped.dump())) << wrapped.dump().substr(0, 40);
        EXPECT_EQ(parse(wrapped).prompt, "P");
        EXPECT_EQ(parse(wrapped).seed, "42");
    }
    ASSERT_TRUE(promptGraph(asText).has_value());
    EXPECT_EQ(*promptGraph(asText), graph);
    // Each text fails at a different point, such as a prompt that is plain words, a class_type
    // that is no string, or an inner text that parses to an array.
    for (const char* text : {"", "not json", "[]", "{}", R"({"prompt": "a cat"})", R"({"prompt": {"x": 1}})",
                             R"({"1": {"class_type": 5}})", R"({"prompt": "[1]"})"}) {
        EXPECT_FALSE(isComfyUIPrompt(text)) << text;
        ExtractedMediaMetadata start;
        start.prompt = "before";
        // Compares the whole record, so a refused text may not change any field.
        EXPECT_EQ(parseComfyUI(text, start), start) << text;
    }
}

TEST(ComfyUIPromptParserTest, FallbacksWithoutSampler) {
    json g;
    // Of two encoders, the one that is first in node order gives the prompt.
    g["3"] = node("CLIPTextEncode", {{"text", "lowest"}});
    g["5"] = node("CLIPTextEncode", {{"text", "higher"}});
    g["7"] = node("UNETLoader", {{"unet_name", "unet"}});
    g["8"] = node("CheckpointLoaderSimple", {{"ckpt_name", 3}});  // not text: skipped
    ExtractedMediaMetadata r = parse(g);
    EXPECT_EQ(r.prompt, "lowest");
    EXPECT_EQ(r.model, "unet");
    EXPECT_EQ(r.steps, 0);

    // With a sampler whose conditioning cannot be followed, the fallback skips its negative node.
    g["2"] = node("KSampler", {{"negative", linkTo("3")}, {"positive", linkTo("missing")}});
    r = parse(g);
    EXPECT_EQ(r.prompt, "higher");
    EXPECT_EQ(r.negativePrompt, "lowest");
}

TEST(ComfyUIPromptParserTest, NodeOrder) {
    // The JSON object keeps its keys in string order, which would put "+4" before "-3" and "10"
    // before "9". Ids that are numbers must instead sort by value, signs included, and come before
    // the others. The twenty-digit id exceeds 64 bits and belongs between "10" and "a1".
    json g;
    for (const char* id : {"b", "10", "9", "a1", "-3", "+4", "99999999999999999999"}) {
        g[id] = node("X", json::object());
    }
    std::vector<std::string> ids;
    for (const Node& n : graphNodes(g)) {
        ids.push_back(n.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"-3", "+4", "9", "10", "99999999999999999999", "a1", "b"}));
    EXPECT_TRUE(nodeOrder("2", "10"));
    EXPECT_TRUE(nodeOrder("10", "a1"));
    EXPECT_FALSE(nodeOrder("a1", "10"));
}

TEST(ComfyUIPromptParserTest, CyclicAndSelfLinkedGraphsEnd) {
    // Each kind of search meets a cycle: the model links run 1, 2, 3, 2 and so on, the
    // conditioning links lead nodes back to themselves, and the SaveImage chain stops at node 5,
    // which feeds itself. A walk without a bound would never return.
    json g;
    g["1"] = node("KSampler", {{"model", linkTo("2")}, {"positive", linkTo("1")}, {"negative", linkTo("3")},
                               {"latent_image", linkTo("1")}, {"seed", linkTo("1")}, {"steps", linkTo("1")}});
    g["2"] = node("LoraLoader", {{"model", linkTo("3")}});
    g["3"] = node("LoraLoader", {{"model", linkTo("2")}, {"conditioning", linkTo("3")}, {"positive", linkTo("3")},
                                 {"negative", linkTo("3")}});
    g["4"] = node("SaveImage", {{"images", linkTo("5")}});
    g["5"] = node("VAEDecode", {{"samples", linkTo("5")}});
    const ExtractedMediaMetadata r = parse(g);
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.prompt, "");
    EXPECT_EQ(r.seed, "");  // the seed links to a node whose "seed" is itself a link
    EXPECT_EQ(r.steps, 0);
}

// Every conditioning node links to the next one under every conditioning key: an unmemoised
// walk tries four keys per level to depth 10 for each of the 10,000 samplers.
TEST(ComfyUIPromptParserTest, LargeHostileGraphFinishes) {
    constexpr int kNodes = 10000;
    json g = json::object();
    // The nodes form a ring in which 9999 links back to 0, and the odd ids make 5,000 samplers.
    for (int i = 0; i < kNodes; ++i) {
        const std::string next = std::to_string((i + 1) % kNodes);
        g[std::to_string(i)] = node(
            i % 2 ? "KSampler" : "ConditioningCombine",
            {{"positive", linkTo(next)}, {"negative", linkTo(next, 1)}, {"conditioning", linkTo(next)},
             {"conditioning_1", linkTo(next)}, {"conditioning_to", linkTo(next)}, {"model", linkTo(next)},
             {"samples", linkTo(next)}, {"images", linkTo(next)}, {"guider", linkTo(next)}});
    }
    g["20000"] = node("CLIPTextEncode", {{"text", "found"}});
    // The text is five links away from sampler 1: 2, 3, 4, 5, 20000. conditioning_to comes last
    // among the keys tried, so at each node the other paths are searched in vain first.
    g["5"]["inputs"]["conditioning_to"] = linkTo("20000");
    // Node 0 takes images from sampler 1, whose conditioning search reaches node 5 at depth 3.
    ExtractedMediaMetadata r = parse(g);
    EXPECT_EQ(r.prompt, "found");
    EXPECT_EQ(r.negativePrompt, "found");
    // The model links go round the ring without meeting a loader.
    EXPECT_EQ(r.model, "");

    // Without the text the prompt fallback searches the negative conditioning of all 5,000
    // samplers; every encoder is then someone's negative, so no prompt is found.
    g["5"]["inputs"]["conditioning_to"] = linkTo("missing");
    // The text is now out of reach for sampler 1 but close to sampler 9997, whose negative input
    // leads through 9998 to it. That is enough to exclude it from the fallback.
    g["9998"]["inputs"]["conditioning_to"] = linkTo("20000");
    r = parse(g);
    EXPECT_EQ(r.prompt, "");
}

namespace {

// The conditioning search written out directly, without memo, to check the memoised walk.
struct Reference {
    // Held by reference, so the graph must outlive this object and stay unchanged while pointers
    // from inputsOf are in use.
    const json& graph;

    // Gives null for a value that is no link, for an id missing from the graph and for a node
    // without an inputs object, so callers can treat all of these as a dead end.
    const json* inputsOf(const json& link) const {
        if (!link.is_array() || link.empty() || !link[0].is_string()) return nullptr;
        const auto it = graph.find(link[0].get<std::string>());
        if (it == graph.end() || !it->is_object() || !it->contains("inputs") || !(*it)["inputs"].is_object()) {
            return nullptr;
        }
        return &(*it)["inputs"];
    }

    // An empty string is a found text and differs from nullopt. A linked text is followed for one
    // step only, and if that yields nothing, text_g is tried after text.
    std::optional<std::string> nodeText(const json& inputs) const {
        for (const char* key : {"text", "text_g"}) {
            if (!inputs.contains(key)) continue;
            if (inputs[key].is_string()) return inputs[key].get<std::string>();
            if (const json* linked = inputsOf(inputs[key])) {
                for (const char* k : {"text", "string", "value"}) {
                    if (linked->contains(k) && (*linked)[k].is_string()) return (*linked)[k].get<std::string>();
                }
            }
        }
        return std::nullopt;
    }

    // Returns the text and the id of the node that holds it, or two empty strings if nothing is
    // found. The depth bound also ends walks in cyclic graphs.
    std::pair<std::string, std::string> conditioning(const json& inputs, const std::string& key, int depth) const {
        if (depth >= 10 || !inputs.contains(key)) return {};
        const json& link = inputs[key];
        const json* linked = inputsOf(link);
        if (!linked) return {};
        // A node's own text ends the search along this path even when it is empty. For a directly
        // linked node the id is then still returned, and the prompt fallback uses it to leave that
        // node out.
        if (auto text = nodeText(*linked)) return {*text, link[0].get<std::string>()};
        std::vector<std::string> keys;
        // Such a node passes both conditionings through, so the link's output index picks the
        // side: ["50", 1] continues with "negative", any other index with "positive".
        if (linked->contains("positive") && linked->contains("negative")) {
            keys.push_back(link.size() >= 2 && link[1] == 1 ? "negative" : "positive");
        } else {
            keys.push_back(key);
        }
        for (const char* k : {"conditioning", "conditioning_1", "conditioning_to"}) {
            // Skips a key that is already listed, so no path is searched twice from one node.
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
        for (const std::string& k : keys) {
            auto deeper = conditioning(*linked, k, depth + 1);
            // An empty result from deeper down does not count, and the next key gets its turn.
            if (!deeper.first.empty()) return deeper;
        }
        return {};
    }
};

}  // namespace

TEST(ComfyUIPromptParserTest, MemoisedWalkAgreesWithDirectSearch) {
    std::mt19937 random(2024);
    const char* keys[] = {"positive", "negative", "conditioning", "conditioning_1", "conditioning_to"};
    for (int round = 0; round < 3000; ++round) {
        json g;
        // There are 2 to 8 nodes, with node 0 reserved for the sampler. At least 2 keeps the
        // modulus count - 1 below from being zero.
        const int count = 2 + static_cast<int>(random() % 7);
        for (int i = 1; i < count; ++i) {
            json inputs = json::object();
            for (const char* key : keys) {
                // The target may be the node itself, an earlier one or the sampler, so cycles
                // arise often. The output index of 0 or 1 exercises the choice of side.
                if (random() % 3 == 0) inputs[key] = linkTo(std::to_string(random() % count), static_cast<int>(random() % 2));
            }
            // About a quarter of the nodes carry a text, and a third of those are empty. The
            // others include the node's id, so a mismatch shows which node was read.
            if (random() % 4 == 0) inputs["text"] = random() % 3 ? "t" + std::to_string(i) : "";
            g[std::to_string(i)] = node(random() % 2 ? "CLIPTextEncode" : "ConditioningCombine", inputs);
        }
        // Node 0 is the only sampler, which leaves no doubt about where the parser starts.
        g["0"] = node("KSampler", {{"positive", linkTo(std::to_string(1 + random() % (count - 1)), static_cast<int>(random() % 2))},
                                   {"negative", linkTo(std::to_string(1 + random() % (count - 1)), static_cast<int>(random() % 2))}});
        const Reference reference{g};
        const auto positive = reference.conditioning(g["0"]["inputs"], "positive", 0);
        const auto negative = reference.conditioning(g["0"]["inputs"], "negative", 0);
        std::string expectedPrompt = positive.first;
        if (expectedPrompt.empty()) {  // the fallback: the first encoder that is not the negative's node
            // All ids are single digits, so counting up matches the parser's node order.
            for (int i = 1; i < count; ++i) {
                const json& n = g[std::to_string(i)];
                if (n["class_type"] == "CLIPTextEncode" && std::to_string(i) != negative.second) {
                    // An encoder with an empty text also ends the loop, leaving the expected
                    // prompt empty.
                    if (auto text = reference.nodeText(n["inputs"])) {
                        expectedPrompt = *text;
                        break;
                    }
                }
            }
        }
        const ExtractedMediaMetadata r = parse(g);
        // The dumped graph is all that is needed to replay a failing round.
        ASSERT_EQ(r.prompt, expectedPrompt) << g.dump();
        ASSERT_EQ(r.negativePrompt, negative.first) << g.dump();
    }
}
