/*
 * Checks how JSON becomes the wire records and back, mostly with tables of JSON text and expected
 * result. AnyCodableValue picks one kind for a value and rejects null; records built from it, such
 * as nodes and node info, pass that rejection on as a DecodingError. The history cases then show
 * how an entry's outputs and status lead to a pending, succeeded or failed outcome.
 */
#include "comfyui-client/comfyui_wire_records.h"
#include "comfyui-client/platform_errors.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace comfyui {
namespace {

using Json = nlohmann::json;
using V = AnyCodableValue;

V decode(const char* text) {
    return V::fromJSON(Json::parse(text));
}

TEST(AnyCodableValueTest, InterpretationOrder) {
    struct Case {
        const char* json;
        V value;
    };
    // Integers that fit 64 signed bits stay integers, up to 9223372036854775807;
    // 18446744073709551615 is too large and becomes a double. Booleans and quoted digits keep
    // their own kind and are not read as numbers.
    const Case cases[] = {
        {"true", V(true)},
        {"7", V(std::int64_t{7})},
        {"-7", V(std::int64_t{-7})},
        {"9223372036854775807", V(std::int64_t{9223372036854775807})},
        {"18446744073709551615", V(18446744073709551615.0)},
        {"7.5", V(7.5)},
        {"1e30", V(1e30)},
        {"\"7\"", V("7")},
        {"[1, 2.5, true, \"x\"]", V(V::Array{V(1), V(2.5), V(true), V("x")})},
        {"{\"a\": {\"b\": [false]}}", V(V::Dictionary{{"a", V(V::Dictionary{{"b", V(V::Array{V(false)})}})}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.json), c.value) << c.json;
    }
}

TEST(AnyCodableValueTest, NullFailsAnywhere) {
    // One null spoils the whole value, however deep it sits.
    for (const char* text : {"null", "[1, 2.5, true, \"x\", null]", "{\"a\": {\"b\": null}}"}) {
        try {
            decode(text);
            ADD_FAILURE() << text;
        } catch (const DecodingError& error) {
            EXPECT_STREQ(error.what(), "Unsupported JSON value");
        }
    }
}

// The kind counts as well as the payload, so 1 and 1.0 differ. Doubles follow the usual
// floating-point rules, by which 0.0 equals -0.0 and NaN equals nothing, itself included. Array
// order and length count; the order in which dictionary keys are given doesn't.
TEST(AnyCodableValueTest, EqualityIsByCaseAndPayload) {
    EXPECT_NE(V(1), V(1.0));
    EXPECT_NE(V(1), V("1"));
    EXPECT_NE(V(true), V(1));
    EXPECT_EQ(V(0.0), V(-0.0));
    EXPECT_NE(V(std::nan("")), V(std::nan("")));
    EXPECT_NE(V(V::Array{V(1), V(2)}), V(V::Array{V(2), V(1)}));
    EXPECT_NE(V(V::Array{V(1)}), V(V::Array{V(1), V(1)}));
    EXPECT_EQ(V(V::Dictionary{{"a", V(1)}, {"b", V("x")}}), V(V::Dictionary{{"b", V("x")}, {"a", V(1)}}));
    EXPECT_NE(V(V::Dictionary{{"a", V(1)}}), V(V::Dictionary{{"a", V(1)}, {"b", V(1)}}));
}

TEST(AnyCodableValueTest, RoundTripKeepsKinds) {
    const V value(V::Array{V(1), V(2.5), V(true), V("x"), V(V::Dictionary{{"k", V(-3)}})});
    EXPECT_EQ(value.toJSON().dump(), R"([1,2.5,true,"x",{"k":-3}])");
    EXPECT_EQ(V::fromJSON(value.toJSON()), value);
    // 3.0 must come back as a double, though its value is whole.
    EXPECT_TRUE(V::fromJSON(V(3.0).toJSON()).isDouble());
}

TEST(ComfyUIWireRecordsTest, PromptRequestWritesAllKeys) {
    ComfyUIPromptRequest request;
    request.prompt["3"] = ComfyUINode{"KSampler", {{"seed", V(5)}, {"model", V(V::Array{V("4"), V(0)})}}};
    request.clientID = "c1";
    // extra_data is written even when empty. The JSON object sorts its keys, which is why "model"
    // precedes "seed" although it was set second; the comparison of text relies on that.
    EXPECT_EQ(request.toJSON().dump(),
              R"({"client_id":"c1","extra_data":{},"prompt":{"3":{"class_type":"KSampler","inputs":{"model":["4",0],"seed":5}}}})");
}

TEST(ComfyUIWireRecordsTest, RequiredAndOptionalMembers) {
    // An optional member may be absent, as here, or null, as in the next check.
    EXPECT_EQ(ComfyUISystemStats::fromJSON(Json::parse(R"({"system": {"os": "posix"}})")).system.comfyuiVersion,
              std::nullopt);
    EXPECT_EQ(ComfyUISystemStats::fromJSON(Json::parse(R"({"system": {"os": "nt", "comfyui_version": null}})")).system.os,
              "nt");
    // The required os member may be neither absent nor of another type.
    EXPECT_THROW(ComfyUISystemStats::fromJSON(Json::parse(R"({"system": {"comfyui_version": "1"}})")), DecodingError);
    EXPECT_THROW(ComfyUISystemStats::fromJSON(Json::parse(R"({"system": {"os": 5}})")), DecodingError);
    // Optional doesn't mean unchecked: a version of the wrong type fails rather than counting as
    // absent.
    EXPECT_THROW(ComfyUISystemStats::fromJSON(Json::parse(R"({"system": {"os": "x", "comfyui_version": 5}})")),
                 DecodingError);
    EXPECT_THROW(ComfyUIUploadResponse::fromJSON(Json::parse(R"({"name": "a.png"})")), DecodingError);
    EXPECT_EQ(ComfyUIUploadResponse::fromJSON(Json::parse(R"({"name": "a.png", "subfolder": "", "type": "input"})")).name,
              "a.png");
    EXPECT_EQ(ComfyUIPromptResponse::fromJSON(Json::parse(R"({"prompt_id": "p", "number": 3, "node_errors": {}})")).number,
              3);
    EXPECT_THROW(ComfyUIPromptResponse::fromJSON(Json::parse(R"({"prompt_id": "p", "number": 3.5})")), DecodingError);
    EXPECT_THROW(ComfyUINode::fromJSON(Json::parse(R"({"class_type": "X", "inputs": {"a": null}})")), DecodingError);
    EXPECT_THROW(ComfyUIHistoryEntry::fromJSON(Json::parse(R"({"status": {}})")), DecodingError);
}

ComfyUIHistoryOutcome outcomeOf(const char* text) {
    return ComfyUIHistoryEntry::fromJSON(Json::parse(text)).outcome();
}

TEST(ComfyUIWireRecordsTest, HistoryOutcomes) {
    using O = ComfyUIHistoryOutcome;
    const std::string generic = "ComfyUI reported an error while generating";
    struct Case {
        const char* json;
        O outcome;
    };
    // Without a status the outputs decide: none is pending, one is succeeded. An empty status or
    // plain success means succeeded unless completed is false, while "error" with completed true
    // and an unknown text with completed false both fail. For the reason, an empty
    // exception_message is passed over, " Boom " keeps its spaces, and entries such as [] or [5]
    // are skipped. A null in the details or a messages value that isn't a list leaves the generic
    // text instead of a decoding failure.
    const Case cases[] = {
        {R"({"outputs": {}})", O::pending()},
        {R"({"outputs": {"9": {}}})", O::succeeded()},
        {R"({"outputs": {}, "status": null})", O::pending()},
        {R"({"outputs": {}, "status": {}})", O::succeeded()},
        {R"({"outputs": {}, "status": {"completed": false}})", O::pending()},
        {R"({"outputs": {}, "status": {"status_str": "error", "completed": true, "messages": []}})", O::failed(generic)},
        {R"({"outputs": {}, "status": {"status_str": "success", "completed": false}})", O::pending()},
        {R"({"outputs": {}, "status": {"status_str": "success"}})", O::succeeded()},
        {R"({"outputs": {}, "status": {"status_str": "weird", "completed": false}})", O::failed(generic)},
        {R"({"outputs": {}, "status": {"status_str": "error", "messages": [["execution_start", {}],
             ["execution_error", {"exception_message": ""}], ["execution_error", {"exception_message": " Boom "}]]}})",
         O::failed(" Boom ")},
        {R"({"outputs": {}, "status": {"status_str": "error", "messages": [[], [5], ["execution_interrupted", {}]]}})",
         O::failed(std::string(kInterruptedMessage))},
        {R"({"outputs": {}, "status": {"status_str": "error", "messages": [["execution_error", {"exception_message": "x", "n": null}]]}})",
         O::failed(generic)},
        {R"({"outputs": {}, "status": {"status_str": "error", "messages": "not a list"}})", O::failed(generic)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf(c.json), c.outcome) << c.json;
    }
}

TEST(ComfyUIWireRecordsTest, HistoryImagesAndNodeInfo) {
    const auto entry = ComfyUIHistoryEntry::fromJSON(Json::parse(
        R"({"outputs": {"9": {"images": [{"filename": "a.png", "subfolder": "s", "type": "output"}], "text": ["t"]},
                        "10": {"images": null}}})"));
    // The "text" member doesn't stop the images beside it from being read, and "images": null
    // counts as absent.
    ASSERT_TRUE(entry.outputs.at("9").images);
    EXPECT_EQ(entry.outputs.at("9").images->front(), (ComfyUIHistoryEntry::OutputImage{"a.png", "s", "output"}));
    EXPECT_FALSE(entry.outputs.at("10").images);
    const auto info = ComfyUINodeInfo::fromJSON(Json::parse(
        R"({"input": {"required": {"ckpt_name": [["a", "b"], {}], "steps": ["INT", {"default": 20}]}, "optional": {}}})"));
    EXPECT_EQ(info.input.required.at("steps").front(), V("INT"));
    // The null rule reaches the option lists of a node's inputs too.
    EXPECT_THROW(ComfyUINodeInfo::fromJSON(Json::parse(R"({"input": {"required": {"x": [null]}}})")), DecodingError);
}

}  // namespace
}  // namespace comfyui
