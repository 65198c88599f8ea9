// Template files: the decoding rules case by case, the exact layout written back, the value
// rules of the form (resolution, messages, server lists, graph filling, prompt text) and the two
// built-in templates.
#include "Vardel/generation/workflow_template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vardel {
namespace {
namespace workflow_template_test {

using comfyui::AnyCodableValue;
using Json = nlohmann::json;
using Kind = ParameterType::Kind;

Json baseTemplate() {
    return Json::parse(R"({
      "id": "user.upscale", "name": "Upscale", "description": "Makes it larger",
      "parameters": [
        {"id": "prompt", "label": "Prompt", "node_id": "6", "field_name": "text", "type": {"text": {}}, "defaultValue": ""},
        {"id": "scale", "label": "Scale", "node_id": "3", "field_name": "cfg", "type": {"double": {"min": 1.0, "max": 4.0}}, "defaultValue": 2.0}
      ],
      "workflow": {
        "3": {"class_type": "KSampler", "inputs": {"cfg": 2.0, "model": ["4", 0]}},
        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": ""}}
      },
      "isBuiltIn": false
    })");
}

TEST(WorkflowTemplateDecodingTest, FilesDecodeOrFailAsTheLayoutSays) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<std::string> error;  // a text the error holds; none: decodes
        std::function<void(const WorkflowTemplate&)> check = [](const WorkflowTemplate&) {};
    };
    const auto p1 = [](Json& t) -> Json& { return t["parameters"][1]; };
    const std::vector<Case> cases = {
        {"as written", [](Json&) {}, std::nullopt,
         [](const WorkflowTemplate& t) {
             EXPECT_EQ(t.id, "user.upscale");
             EXPECT_FALSE(t.isBuiltIn);
             ASSERT_EQ(t.parameters.size(), 2u);
             EXPECT_EQ(t.parameters[1].type.kind(), Kind::double_);
             EXPECT_EQ(t.parameters[1].type.doubleMax(), 4.0);
             EXPECT_EQ(t.workflow.at("3").inputs.at("model"), (AnyCodableValue::Array{"4", 0}));
         }},
        {"no isBuiltIn", [](Json& t) { t.erase("isBuiltIn"); }, "isBuiltIn"},
        {"isBuiltIn true", [](Json& t) { t["isBuiltIn"] = true; }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_TRUE(t.isBuiltIn); }},
        {"no workflow", [](Json& t) { t.erase("workflow"); }, "workflow"},
        {"a role", [&](Json& t) { p1(t)["role"] = "negative_prompt"; }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_EQ(t.parameters[1].role, PromptRole::negativePrompt); }},
        {"a role of another text", [&](Json& t) { p1(t)["role"] = "positive"; }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_FALSE(t.parameters[1].role.has_value()); }},
        {"a role that is a number", [&](Json& t) { p1(t)["role"] = 1; }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_FALSE(t.parameters[1].role.has_value()); }},
        {"a null role", [&](Json& t) { p1(t)["role"] = nullptr; }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_FALSE(t.parameters[1].role.has_value()); }},
        {"a type without a case", [&](Json& t) { p1(t)["type"] = Json::object({{"other", Json::object()}}); },
         "Invalid number of keys found, expected one."},
        {"a type with two cases",
         [&](Json& t) { p1(t)["type"]["int"] = Json::parse(R"({"min": 1, "max": 2})"); },
         "Invalid number of keys found, expected one."},
        {"an int with only min", [&](Json& t) { p1(t)["type"] = Json::parse(R"({"int": {"min": 1}})"); }, "max"},
        {"an int bound beyond the 64-bit range",
         [&](Json& t) { p1(t)["type"] = Json::parse(R"({"int": {"min": 1, "max": 9223372036854775808}})"); },
         "64-bit"},
        {"an int bound written 5.0", [&](Json& t) { p1(t)["type"] = Json::parse(R"({"int": {"min": 1, "max": 5.0}})"); },
         std::nullopt, [](const WorkflowTemplate& t) { EXPECT_EQ(t.parameters[1].type.intMax(), 5); }},
        {"text beside a member of another name",
         [&](Json& t) { p1(t)["type"] = Json::parse(R"({"text": {}, "comment": 1})"); }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_EQ(t.parameters[1].type.kind(), Kind::text); }},
        {"seed as true", [&](Json& t) { p1(t)["type"] = Json::parse(R"({"seed": true})"); }, "not an object"},
        {"a selection", [&](Json& t) { p1(t)["type"] = Json::parse(R"({"selection": {"_0": ["a", "b"]}})"); },
         std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_EQ(t.parameters[1].type.choices(), (std::vector<std::string>{"a", "b"})); }},
        {"a selection with a number", [&](Json& t) { p1(t)["type"] = Json::parse(R"({"selection": {"_0": ["a", 2]}})"); },
         "not a string"},
        {"a whole-number default for a double", [&](Json& t) { p1(t)["defaultValue"] = 7; }, std::nullopt,
         [](const WorkflowTemplate& t) { EXPECT_EQ(t.parameters[1].defaultValue, AnyCodableValue(7)); }},
        {"a default beyond the 64-bit range", [&](Json& t) { p1(t)["defaultValue"] = Json::parse("18446744073709551615"); },
         std::nullopt, [](const WorkflowTemplate& t) { EXPECT_TRUE(t.parameters[1].defaultValue.isDouble()); }},
        {"a null default", [&](Json& t) { p1(t)["defaultValue"] = nullptr; }, "Unsupported JSON value"},
        {"no default", [&](Json& t) { p1(t).erase("defaultValue"); }, "defaultValue"},
        {"a null workflow input", [](Json& t) { t["workflow"]["3"]["inputs"]["cfg"] = nullptr; }, "Unsupported JSON value"},
        {"a node without inputs", [](Json& t) { t["workflow"]["3"].erase("inputs"); }, "inputs"},
        {"members the layout does not name",
         [](Json& t) {
             t["comment"] = "hand written";
             t["workflow"]["3"]["_meta"] = Json::parse(R"({"title": "Sampler"})");
             t["parameters"][0]["hint"] = 3;
         },
         std::nullopt},
        {"a name that is no text", [](Json& t) { t["name"] = 3; }, "name"},
        {"parameters that are no list", [](Json& t) { t["parameters"] = Json::object(); }, "parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = baseTemplate();
        c.change(json);
        try {
            const auto t = WorkflowTemplate::fromJSON(json);
            EXPECT_FALSE(c.error.has_value()) << "decoded although it should fail with " << *c.error;
            c.check(t);
        } catch (const TemplateDecodingError& e) {
            ASSERT_TRUE(c.error.has_value()) << e.what();
            EXPECT_NE(std::string(e.what()).find(*c.error), std::string::npos) << e.what();
        }
    }
}

TEST(WorkflowTemplateDecodingTest, EncodingWritesTheLayoutInItsOrderAndDecodesToTheSame) {
    for (const auto& builtIn : WorkflowTemplate::builtIns()) {
        SCOPED_TRACE(builtIn.id);
        const auto written = builtIn.toJSON();
        std::vector<std::string> keys;
        for (const auto& [key, value] : written.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "parameters", "workflow", "isBuiltIn"}));
        const auto again = WorkflowTemplate::fromJSON(Json::parse(written.dump()));
        EXPECT_EQ(again.toJSON(), written);
        EXPECT_EQ(again.workflow, builtIn.workflow);
    }
    WorkflowTemplate t = WorkflowTemplate::fromJSON(baseTemplate());
    t.parameters[0].role = PromptRole::positivePrompt;
    const auto parameter = t.toJSON()["parameters"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : parameter.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "type", "defaultValue", "role", "node_id", "field_name"}));
    EXPECT_EQ(parameter["type"].dump(), R"({"text":{}})");
    EXPECT_EQ(parameter["role"], "positive_prompt");
    EXPECT_FALSE(t.toJSON()["parameters"][1].contains("role"));
    EXPECT_EQ(t.toJSON()["parameters"][1]["type"].dump(), R"({"double":{"min":1.0,"max":4.0}})");
}

TemplateParameter param(ParameterType type, AnyCodableValue defaultValue, std::string field = "value",
                        std::string label = "Value") {
    return TemplateParameter{"p", std::move(label), "1", std::move(field), std::move(type), std::move(defaultValue),
                             std::nullopt};
}

std::string message(const TemplateParameter& p, const AnyCodableValue& v) { return p.valueError(&v).value_or(""); }

TEST(TemplateValuesTest, NumbersResolveAndReportAsTheFormExpects) {
    struct Case {
        const char* name;
        TemplateParameter parameter;
        AnyCodableValue given;
        AnyCodableValue resolved;
        std::string message;
    };
    const auto width = param(ParameterType::integer(64, 4096), 1024, "width", "Width");
    const auto cfg = param(ParameterType::number(1.0, 30.0), 7.0, "cfg", "CFG Scale");
    const auto seed = param(ParameterType::of(Kind::seed), 0, "seed", "Seed");
    const auto prefix = param(ParameterType::of(Kind::string), "Vardel", "filename_prefix", "Filename Prefix");
    const auto badPrefix = param(ParameterType::of(Kind::string), ".hidden", "filename_prefix", "Filename Prefix");
    const std::vector<Case> cases = {
        {"empty width", width, "", 1024, "Width is required"},
        {"12.5 as text", width, "12.5", 1024, "Width must be a whole number"},
        {"12.9 counts as 12", width, 12.9, 64, "Width must be between 64 and 4096"},
        {"5000 clamps", width, 5000, 4096, "Width must be between 64 and 4096"},
        {"text with spaces", width, "  512 ", 512, ""},
        {"a plus sign", width, "+512", 512, ""},
        {"two signs", width, "+-512", 1024, "Width must be a whole number"},
        {"overflowing text", width, "99999999999999999999", 1024, "Width must be a whole number"},
        {"a huge double saturates", width, 1e300, 4096, "Width must be between 64 and 4096"},
        {"a boolean", width, true, 1024, "Width must be a whole number"},
        {"7,5 reads as 7.5", cfg, "7,5", 7.5, ""},
        {"abc", cfg, "abc", 7.0, "CFG Scale must be a number"},
        {"31 is out of range", cfg, 31, 30.0, "CFG Scale must be between 1 and 30"},
        {"blank", cfg, "   ", 7.0, "CFG Scale is required"},
        {"nan is no number", cfg, "nan", 7.0, "CFG Scale must be a number"},
        {"inf is no number", cfg, "inf", 7.0, "CFG Scale must be a number"},
        {"a NaN double", cfg, std::numeric_limits<double>::quiet_NaN(), 7.0, "CFG Scale must be a number"},
        {"1e999 overflows", cfg, "1e999", 7.0, "CFG Scale must be a number"},
        {"an array", cfg, AnyCodableValue::Array{1}, 7.0, "CFG Scale must be a number"},
        {"fraction bounds", param(ParameterType::number(0.5, 2.5), 1.0, "d", "Denoise"), 3, 2.5,
         "Denoise must be between 0.5 and 2.5"},
        {"seed -1 as text", seed, "-1", 0, "Seed must be a whole number from 0 to 9223372036854775807"},
        {"seed -5 as a number", seed, -5, 0, ""},
        {"empty seed", seed, "", 0, ""},
        {"seed text", seed, " 42 ", 42, ""},
        {"spaces as a prefix", prefix, "   ", "Vardel", "Filename Prefix is required"},
        {"a dotted prefix", prefix, "a/.b", "Vardel", "Filename Prefix must not start with a dot"},
        {"a good prefix", prefix, "renders/cat", "renders/cat", ""},
        {"a bad default gives Vardel", badPrefix, ".x", "Vardel", "Filename Prefix must not start with a dot"},
        {"a prefix that is no text is kept", prefix, 5, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parameter.resolvedValue(&c.given), c.resolved);
        EXPECT_EQ(message(c.parameter, c.given), c.message);
        // Resolving a resolved value changes nothing.
        const auto resolved = c.parameter.resolvedValue(&c.given);
        EXPECT_EQ(c.parameter.resolvedValue(&resolved), resolved);
    }
    EXPECT_EQ(width.resolvedValue(nullptr), 1024);
    EXPECT_FALSE(width.valueError(nullptr).has_value());
    // min above max: min wins.
    EXPECT_EQ(param(ParameterType::integer(10, 5), 7).resolvedValue(nullptr), 10);
    EXPECT_EQ(param(ParameterType::number(10, 5), 7.0).resolvedValue(nullptr), 10.0);
    EXPECT_EQ(param(ParameterType::integer(1, 9), "x").resolvedValue(nullptr), 1) << "an unusable default gives min";
}

TEST(TemplateValuesTest, ConversionHelpers) {
    EXPECT_EQ(wholeNumber(AnyCodableValue(-9.99)), -9);
    EXPECT_EQ(wholeNumber(AnyCodableValue(-1e30)), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(wholeNumber(AnyCodableValue("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(wholeNumber(AnyCodableValue("-9223372036854775809")).has_value());
    EXPECT_FALSE(wholeNumber(AnyCodableValue(std::numeric_limits<double>::quiet_NaN())).has_value());
    EXPECT_FALSE(truncatedInt(std::nan("")).has_value());
    EXPECT_EQ(truncatedInt(1e19), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(isBlankText(AnyCodableValue(" \n\t")));
    EXPECT_FALSE(isBlankText(AnyCodableValue(0)));
    EXPECT_TRUE(hasDotComponent("a/ .b"));
    EXPECT_FALSE(hasDotComponent("a.b/c"));
    EXPECT_FALSE(hasDotComponent("//"));
}

TEST(TemplateValuesTest, EachModelTypeHasTheListOfItsNameAndNoOtherTypeHasOne) {
    const std::pair<Kind, std::optional<ModelListKind>> cases[] = {
        {Kind::checkpoint, ModelListKind::checkpoint}, {Kind::diffusionModel, ModelListKind::diffusionModel},
        {Kind::sampler, ModelListKind::sampler},       {Kind::scheduler, ModelListKind::scheduler},
        {Kind::weightDtype, ModelListKind::weightDtype}, {Kind::clipModel, ModelListKind::clipModel},
        {Kind::vae, ModelListKind::vae},               {Kind::string, std::nullopt},
        {Kind::text, std::nullopt},                    {Kind::seed, std::nullopt},
    };
    for (const auto& [kind, list] : cases) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(ServerModelLists::kindOf(ParameterType::of(kind)), list);
    }
    EXPECT_FALSE(ServerModelLists::kindOf(ParameterType::integer(0, 1)));
    EXPECT_FALSE(ServerModelLists::kindOf(ParameterType::number(0, 1)));
    EXPECT_FALSE(ServerModelLists::kindOf(ParameterType::selection({"a", "b"})));
}

TEST(TemplateValuesTest, ModelListsAreCheckedOnlyAgainstAKnownServerList) {
    const auto& sdxl = WorkflowTemplate::textToImageSDXL();
    ServerModelLists lists;
    EXPECT_TRUE(sdxl.validationErrors({{"checkpoint", "missing.safetensors"}}, lists).empty())
        << "no list known yet: nothing to report";
    lists.availableCheckpoints = {"sd_xl_base_1.0.safetensors", "juggernaut.safetensors"};
    lists.availableSamplers = {"euler"};
    const auto messages = sdxl.validationErrors({{"checkpoint", "missing.safetensors"}, {"sampler", ""}}, lists);
    EXPECT_EQ(messages, (TemplateMessages{{"checkpoint", "Checkpoint missing.safetensors isn\u2019t on the server"},
                                          {"sampler", "Choose a Sampler"}}));
    EXPECT_TRUE(sdxl.validationErrors({{"checkpoint", "juggernaut.safetensors"}, {"sampler", "euler"}}, lists).empty());
    EXPECT_EQ(sdxl.validationErrors({{"checkpoint", 3}, {"sampler", "euler"}}, lists).size(), 0u)
        << "a value that is not a text is not checked";
}

TEST(TemplateValuesTest, ResolvedValuesKeepOtherKeysAndFillTheGraph) {
    WorkflowTemplate t = WorkflowTemplate::fromJSON(baseTemplate());
    t.parameters.push_back(TemplateParameter{"ghost", "Ghost", "99", "x", ParameterType::of(Kind::string), "g", {}});
    t.parameters.push_back(TemplateParameter{"extra", "Extra", "6", "clip_skip", ParameterType::integer(1, 4), 2, {}});
    const GenerationValues given{{"scale", "3,5"}, {"sourceImage", "in.png"}};
    const auto resolved = t.resolvedValues(given);
    EXPECT_EQ(resolved.at("sourceImage"), AnyCodableValue("in.png"));
    EXPECT_EQ(resolved.at("scale"), 3.5);
    EXPECT_EQ(t.resolvedValues(resolved), resolved) << "idempotent";
    const auto graph = t.resolvedWorkflow(given);
    EXPECT_EQ(graph.at("3").inputs.at("cfg"), 3.5);
    EXPECT_EQ(graph.at("6").inputs.at("clip_skip"), 2) << "a missing input is added";
    EXPECT_FALSE(graph.count("99")) << "a parameter without its node changes nothing";
    EXPECT_EQ(t.workflow.at("3").inputs.at("cfg"), 2.0) << "the template itself is unchanged";
    EXPECT_EQ(t.valueErrors({{"scale", "x"}}), (TemplateMessages{{"scale", "Scale must be a number"}}));
    EXPECT_EQ(t.denoiseParameter(), nullptr);
    EXPECT_EQ(WorkflowTemplate::textToImageSDXL().denoiseParameter()->id, "denoise");
}

TEST(TemplateValuesTest, PromptTextPrefersThePositivePrompt) {
    const auto& sdxl = WorkflowTemplate::textToImageSDXL();
    EXPECT_EQ(sdxl.promptText({{"prompt", "a cat"}, {"negative_prompt", "blurry"}}), "a cat");
    EXPECT_EQ(sdxl.promptText({{"prompt", ""}, {"negative_prompt", "blurry"}}), "Text to Image (SDXL)");
    EXPECT_EQ(sdxl.promptText({}), "Text to Image (SDXL)");
    WorkflowTemplate t;
    t.name = "Caption";
    t.parameters = {TemplateParameter{"words", "Words", "1", "text", ParameterType::of(Kind::text), "", {}},
                    TemplateParameter{"other", "Other", "1", "t", ParameterType::of(Kind::text), "", PromptRole::positivePrompt}};
    EXPECT_EQ(t.promptText({{"words", "only words"}}), "only words");
    EXPECT_EQ(t.promptText({{"words", "only words"}, {"other", "by role"}}), "by role");
    EXPECT_EQ(t.parameters[0].promptTarget(), std::nullopt);
    const TemplateParameter negative{"NegativePrompt", "", "", "", ParameterType::of(Kind::text), "", {}};
    const TemplateParameter positive{"my_Prompt", "", "", "", ParameterType::of(Kind::text), "", {}};
    EXPECT_EQ(negative.promptTarget(), "negative");
    EXPECT_EQ(positive.promptTarget(), "positive");
}

TEST(BuiltInTemplatesTest, BothPassTheReferenceCheckAndResolveToTheirOwnGraph) {
    const auto& builtIns = WorkflowTemplate::builtIns();
    ASSERT_EQ(builtIns.size(), 2u);
    EXPECT_EQ(builtIns[0].id, "builtin.txt2img.sdxl");
    EXPECT_EQ(builtIns[1].id, "builtin.txt2img.flux");
    std::vector<std::set<std::string>> ids;
    for (const auto& t : builtIns) {
        SCOPED_TRACE(t.id);
        EXPECT_TRUE(t.isBuiltIn);
        EXPECT_EQ(t.referenceError(), std::nullopt);
        EXPECT_EQ(t.resolvedWorkflow({}), t.workflow);
        EXPECT_EQ(t.promptText({}), t.name);
        EXPECT_TRUE(t.valueErrors(t.resolvedValues({})).empty());
        std::set<std::string> mine;
        for (const auto& p : t.parameters) {
            EXPECT_TRUE(mine.insert(p.id).second) << "duplicate id " << p.id;
            EXPECT_FALSE(p.role.has_value());
            // Each default has the kind of the graph input it replaces.
            EXPECT_EQ(t.workflow.at(p.nodeID).inputs.at(p.fieldName).storage().index(), p.defaultValue.storage().index())
                << p.id;
        }
        ids.push_back(mine);
    }
    for (const char* shared : {"prompt", "width", "height", "steps", "cfg", "seed", "sampler", "scheduler", "denoise",
                               "batch_size", "filename_prefix"})
        EXPECT_TRUE(ids[0].count(shared) && ids[1].count(shared)) << shared;
    EXPECT_EQ(builtIns[0].workflow.size(), 7u);
    EXPECT_EQ(builtIns[1].workflow.size(), 9u);
    EXPECT_EQ(builtIns[1].workflow.at("11").inputs.at("type"), AnyCodableValue("flux"));
    EXPECT_EQ(builtIns[1].workflow.at("7").inputs.at("text"), AnyCodableValue(""));
    EXPECT_EQ(builtIns[0].parameters[6].type.doubleMax(), 30.0);
    EXPECT_EQ(builtIns[1].parameters[9].label, "Guidance");
    EXPECT_EQ(&WorkflowTemplate::builtIns(), &builtIns) << "made once";
}

TEST(BuiltInTemplatesTest, ReferenceErrorsNameTheFirstBrokenParameter) {
    WorkflowTemplate t = WorkflowTemplate::fromJSON(baseTemplate());
    t.parameters[0].nodeID = "99";
    t.parameters[1].fieldName = "nope";
    EXPECT_EQ(t.referenceError(), "Parameter \"prompt\" refers to node 99, which the workflow does not have");
    t.parameters[0].nodeID = "6";
    EXPECT_EQ(t.referenceError(), "Parameter \"scale\" refers to input nope, which node 3 does not have");
}

}  // namespace workflow_template_test
}  // namespace
}  // namespace vardel
