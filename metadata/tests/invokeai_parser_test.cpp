/*
 * Checks how InvokeAI metadata text becomes record fields, both for the flat JSON object and for
 * the legacy form nested under "image". Each format pairs a predicate that recognises the text
 * with a parser that takes a starting record and returns an updated copy. The tests preload fields
 * of that starting record, so a field the parser writes can be told from one it leaves alone.
 */
#include "metadata/format_parsers.h"

#include <gtest/gtest.h>

using namespace provenix::FormatParsers;
using provenix::ExtractedMediaMetadata;

TEST(InvokeAIParserTest, CurrentMetadataObject) {
    // The model object carries both keys to show that "name" wins over "model_name". The
    // "scheduler" text is expected in sampler, so the preloaded scheduler has to survive.
    const char* text = R"({"positive_prompt": "P", "negative_prompt": "N", "model": {"name": "M", "model_name": "x"},
        "steps": 30, "cfg_scale": 7.5, "scheduler": "S", "seed": 42})";
    ASSERT_TRUE(isInvokeAIMetadata(text));
    ExtractedMediaMetadata start;
    start.scheduler = "kept";
    start.denoise = 0.7;
    const ExtractedMediaMetadata r = parseInvokeAI(text, start);
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "N");
    EXPECT_EQ(r.model, "M");
    EXPECT_EQ(r.steps, 30);
    EXPECT_EQ(r.guidanceScale, 7.5);
    EXPECT_EQ(r.sampler, "S");
    EXPECT_EQ(r.seed, "42");
    EXPECT_EQ(r.scheduler, "kept");
    EXPECT_EQ(r.denoise, 0.7);
}

TEST(InvokeAIParserTest, MembersOfOtherShapes) {
    // A member of an unexpected type gives empty text or 0 and does not fail the parse. The step
    // count 4e10 is clamped to 2147483647, while 20.5 and the text "30" both give 0. Seeds stay
    // text, so 18446744073709551615 survives although it exceeds a signed 64-bit integer.
    const struct {
        const char* text;
        const char* model;
        int steps;
        const char* seed;
    } cases[] = {
        {R"({"model": {"model_name": "M"}, "steps": 4e10, "seed": 18446744073709551615})", "M", 2147483647,
         "18446744073709551615"},
        {R"({"model": "text model", "steps": 20.5, "seed": -1})", "", 0, "-1"},
        {R"({"model": {"name": 5}, "steps": "30", "seed": [1]})", "", 0, ""},
    };
    for (const auto& c : cases) {
        ExtractedMediaMetadata start;
        start.prompt = "previous";
        const ExtractedMediaMetadata r = parseInvokeAI(c.text, start);
        EXPECT_EQ(r.model, c.model) << c.text;
        EXPECT_EQ(r.steps, c.steps) << c.text;
        EXPECT_EQ(r.seed, c.seed) << c.text;
        EXPECT_EQ(r.prompt, "") << c.text;  // every field is written
    }
}

TEST(InvokeAIParserTest, Tests) {
    EXPECT_TRUE(isInvokeAIMetadata(R"({"seed": 1})"));
    // The presence of the key decides, so even a null value counts; "steps" alone is not enough.
    EXPECT_TRUE(isInvokeAIMetadata(R"({"cfg_scale": null})"));
    for (const char* text : {"{}", R"({"steps": 30})", "not json", "[1]", ""}) {
        EXPECT_FALSE(isInvokeAIMetadata(text)) << text;
    }
    for (const char* text : {"not json", "[1]", "", R"({"seed": 1} trailing)"}) {
        ExtractedMediaMetadata start;
        start.prompt = "unchanged";
        EXPECT_EQ(parseInvokeAI(text, start), start) << text;
    }
    EXPECT_TRUE(isLegacyInvokeAIMetadata(R"({"image": {}})"));
    for (const char* text : {R"({"image": "x"})", R"({"images": {}})", "{", "[]"}) {
        EXPECT_FALSE(isLegacyInvokeAIMetadata(text)) << text;
        ExtractedMediaMetadata start;
        start.prompt = "unchanged";
        EXPECT_EQ(parseLegacyInvokeAI(text, start), start) << text;
    }
}

TEST(InvokeAIParserTest, LegacyImageObject) {
    // A prompt is taken from a string or from the first object of an array; the other shapes give
    // empty text.
    const struct {
        const char* prompt;
        const char* expected;
    } prompts[] = {
        {R"("a cat")", "a cat"},
        {R"([{"prompt": "a cat, first", "weight": 1.0}, {"prompt": "second", "weight": 0.5}])", "a cat, first"},
        {R"([])", ""},
        {R"(["bare text"])", ""},
        {R"({"prompt": "an object"})", ""},
    };
    for (const auto& c : prompts) {
        const std::string text = std::string(R"({"model": "stable diffusion", "image": {"prompt": )") + c.prompt +
                                 R"(, "steps": 50, "cfg_scale": 7.5, "sampler": "k_lms", "seed": 3357757885}})";
        ASSERT_TRUE(isLegacyInvokeAIMetadata(text));
        ExtractedMediaMetadata start;
        // The top-level "model" of the text is not read, so this value must remain.
        start.model = "kept";
        start.negativePrompt = "kept";
        const ExtractedMediaMetadata r = parseLegacyInvokeAI(text, start);
        EXPECT_EQ(r.prompt, c.expected) << c.prompt;
        EXPECT_EQ(r.steps, 50);
        EXPECT_EQ(r.guidanceScale, 7.5);
        EXPECT_EQ(r.sampler, "k_lms");
        EXPECT_EQ(r.seed, "3357757885");
        EXPECT_EQ(r.model, "kept");
        EXPECT_EQ(r.negativePrompt, "kept");
    }
}
