/*
 * Tests the parser for "parameters" text, its key-value scanner, and the SwarmUI and Fooocus JSON
 * parsers with their number conversions. Most tests are tables of an input and the expected
 * fields, parsed onto a start record whose preset values show what the parser leaves alone. The
 * scanner is also compared with std::regex on random lines, and fed very large lines that a
 * backtracking matcher would struggle with.
 */
#include "metadata/a1111_parameters_parser.h"
#include "metadata/format_parsers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <regex>
#include <string>

using namespace provenix::FormatParsers;
using provenix::ExtractedMediaMetadata;
using nlohmann::json;

namespace {

const char* const kSettings =
    "Steps: 20, Sampler: S, Schedule type: C, CFG scale: 7.5, Seed: 123, Size: 512x512, Model: M";

ExtractedMediaMetadata parse(const std::string& text, ExtractedMediaMetadata start = {}) {
    return parseAutomatic1111(text, std::move(start));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs scannerPairs(std::string_view line) {
    Pairs pairs;
    forEachKeyValuePair(line, [&](std::string_view k, std::string_view v) { pairs.emplace_back(k, v); });
    return pairs;
}

// Strips spaces and tabs only. Newlines stay, which matters because the random lines contain them
// and both sides of the comparison must trim alike.
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The same pattern through a backtracking regex engine; for ASCII input (without \v, whose class
// differs between engines) its classes agree with the Unicode ones the scanner uses.
Pairs regexPairs(const std::string& line) {
    // Group 1 is the key, which starts at a word character. Group 2 is a quoted value with
    // backslash escapes or, failing that, everything up to the next comma. An unclosed quote
    // therefore falls to the second form and keeps its quote mark.
    static const std::regex pattern(R"re((\w[\w\s]*?):\s*("(?:[^"\\]|\\.)*"|[^,]+))re");
    Pairs pairs;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator(); ++it) {
        std::string value = trimmed((*it)[2].str());
        // A value that is a single quote mark is its own front and back; it becomes the empty
        // string.
        if (!value.empty() && value.front() == '"' && value.back() == '"') {
            value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        }
        pairs.emplace_back(trimmed((*it)[1].str()), value);
    }
    return pairs;
}

}  // namespace

TEST(A1111ParametersParserTest, PromptNegativeAndSettings) {
    ExtractedMediaMetadata start;
    // Neither field occurs in the text, so both must come back unchanged.
    start.denoise = 0.5;
    start.sourcePlatform = "kept";
    const ExtractedMediaMetadata r = parse(std::string("P\nNegative prompt: N\n") + kSettings, start);
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "N");
    EXPECT_EQ(r.steps, 20);
    EXPECT_EQ(r.sampler, "S");
    EXPECT_EQ(r.scheduler, "C");
    EXPECT_EQ(r.guidanceScale, 7.5);
    EXPECT_EQ(r.seed, "123");
    EXPECT_EQ(r.model, "M");
    EXPECT_EQ(r.denoise, 0.5);
    EXPECT_EQ(r.sourcePlatform, "kept");
}

TEST(A1111ParametersParserTest, LayoutCases) {
    ExtractedMediaMetadata withNegative;
    // Where a case expects "previous", the parser must not have written the field.
    withNegative.negativePrompt = "previous";
    // Without a settings line the entire text is the prompt, including a "Negative prompt:" line,
    // and steps stays 0. The settings line is recognised by its "Steps:", and the last such line
    // counts.
    const struct {
        std::string text;
        const char* prompt;
        const char* negative;
        int steps;
    } cases[] = {
        {std::string("line one\nline two\nNegative prompt: n1\nn2\n") + kSettings, "line one\nline two", "n1\nn2", 20},
        {std::string("only\nprompt lines\n") + kSettings, "only\nprompt lines", "previous", 20},
        {"P\nNegative prompt: N, no settings here", "P\nNegative prompt: N, no settings here", "previous", 0},
        // The later "Steps:" line is the settings; the earlier belongs to the negative prompt.
        {"P\nNegative prompt: Steps: 5 in text\nSteps: 30, Seed: 1", "P", "Steps: 5 in text", 30},
        // Lines after the settings line are dropped.
        {std::string("P\n") + kSettings + "\nTemplate: extra\nmore", "P", "previous", 20},
        // CRLF line ends leave no "\r" anywhere.
        {"P1\r\nP2\r\nNegative prompt: N\r\nSteps: 25, Sampler: Euler a\r\n", "P1\nP2", "N", 25},
        {"  \n", "", "previous", 0},
    };
    for (const auto& c : cases) {
        const ExtractedMediaMetadata r = parse(c.text, withNegative);
        EXPECT_EQ(r.prompt, c.prompt) << c.text;
        EXPECT_EQ(r.negativePrompt, c.negative) << c.text;
        EXPECT_EQ(r.steps, c.steps) << c.text;
        EXPECT_EQ(r.sampler.find('\r'), std::string::npos) << c.text;
    }
    // Here the sampler is the last value on its line, so a carriage return left in place would end
    // up in it.
    EXPECT_EQ(parse("P\r\nSteps: 25, Sampler: Euler a\r\n").sampler, "Euler a");
}

TEST(A1111ParametersParserTest, SettingsValues) {
    // Text numbers must convert as a whole: 20.5 is no integer and 99999999999 does not fit 32
    // bits, so both give 0 rather than a truncated or clamped value. "nan" and "inf" are refused
    // as well. Seeds stay text, so the largest unsigned 64-bit value survives. A repeated key
    // takes its last value, and a quoted value keeps its commas and backslashes.
    const struct {
        const char* line;
        int steps;
        double cfg;
        const char* seed;
        const char* model;
    } cases[] = {
        {"Steps: 20.5, CFG scale: abc", 0, 0, "", ""},
        {"Steps: abc, CFG scale: nan", 0, 0, "", ""},
        {"Steps: 99999999999, CFG scale: inf", 0, 0, "", ""},
        {"Steps: +7, CFG scale: 1e1, Seed: -1", 7, 10, "-1", ""},
        {"Steps: 20, Seed: 18446744073709551615", 20, 0, "18446744073709551615", ""},
        {"Steps: 20, Seed: 42, Seed: 43", 20, 0, "43", ""},
        {R"(Steps: 20, Model: "sd, xl \"v2\"", Seed: 42)", 20, 0, "42", R"(sd, xl \"v2\")"},
        {"Steps: 1, Model: ,", 1, 0, "", ""},
    };
    for (const auto& c : cases) {
        const ExtractedMediaMetadata r = parse(std::string("p\n") + c.line);
        EXPECT_EQ(r.steps, c.steps) << c.line;
        EXPECT_EQ(r.guidanceScale, c.cfg) << c.line;
        EXPECT_EQ(r.seed, c.seed) << c.line;
        EXPECT_EQ(r.model, c.model) << c.line;
    }
}

TEST(A1111ParametersParserTest, KeyValueScannerMatchesThePattern) {
    // Accented and CJK letters count as word characters, while the dash before "Lora hashes" does
    // not join the key. The colons inside that quoted value must not start pairs of their own.
    const struct {
        const char* line;
        Pairs pairs;
    } cases[] = {
        {"Steps: 20, Schedule type: Karras", {{"Steps", "20"}, {"Schedule type", "Karras"}}},
        {"Key: , Next: 1", {{"Key", ""}, {"Next", "1"}}},           // \s* gives back its space
        {"Key:, Next: 1", {{"Next", "1"}}},                          // no value: no pair
        {"a b, c: d", {{"c", "d"}}},                                 // a run ending at a comma
        {R"(M: "x, y", S: 2)", {{"M", "x, y"}, {"S", "2"}}},
        {R"(M: "unclosed, S: 2)", {{"M", "\"unclosed"}, {"S", "2"}}},
        {R"(M: "esc\"aped", S: 2)", {{"M", R"(esc\"aped)"}, {"S", "2"}}},
        {R"(M: "a"tail: 1, S: 2)", {{"M", "a"}, {"tail", "1"}, {"S", "2"}}},  // the match ends at the quote
        {"M: \"", {{"M", ""}}},
        {"Mod\xC3\xA8le: x, \xE6\xA8\xA1\xE5\x9E\x8B: y", {{"Mod\xC3\xA8le", "x"}, {"\xE6\xA8\xA1\xE5\x9E\x8B", "y"}}},
        {"\xE2\x80\x94 Lora hashes: \"a: 1, b: 2\"", {{"Lora hashes", "a: 1, b: 2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scannerPairs(c.line), c.pairs) << c.line;
    }
    // The map form keeps the last value of a repeated key.
    EXPECT_EQ(keyValuePairs("A: 1, B: 2, A: 3"), (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));
}

// Random short lines over the characters that steer the pattern, checked against a regex engine.
TEST(A1111ParametersParserTest, KeyValueScannerAgreesWithRegexEngine) {
    // Colon, comma and quote are listed twice, so 6 of the 14 draws hit a character that steers
    // the match.
    const std::string alphabet = "ab_1 :,:,\"\"\\\t\n";
    // The fixed seed makes a failing line come up again on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 23, so the empty line is covered too.
        std::string line(random() % 24, ' ');
        for (char& ch : line) {
            ch = alphabet[random() % alphabet.size()];
        }
        // The JSON dump prints tabs, newlines and quotes escaped, so the failing line can be read
        // and copied.
        ASSERT_EQ(scannerPairs(line), regexPairs(line)) << json(line).dump();
    }
}

TEST(A1111ParametersParserTest, HugeSettingsLineFinishes) {
    // 16 MiB of word runs broken by commas, a key pattern's worst case for a backtracking engine.
    std::string line = "Steps: 12, ";
    while (line.size() < (16u << 20)) {
        line += "word word word word, ";
    }
    line += "Seed: 5, Model: \"" + std::string(1 << 20, 'q');  // and an unclosed quote
    const ExtractedMediaMetadata r = parse("prompt\n" + line);
    EXPECT_EQ(r.steps, 12);
    EXPECT_EQ(r.seed, "5");
    // Without a closing quote the value keeps its opening one: 1,048,576 letters plus 1.
    EXPECT_EQ(r.model.size(), (1u << 20) + 1);
    EXPECT_EQ(r.prompt, "prompt");

    // One enormous run with no colon at all.
    const ExtractedMediaMetadata noPairs = parse("p\nSteps:" + std::string(16u << 20, 'w'));
    // The run is the value of "Steps", and as it is no integer, steps stays 0. The line still
    // counts as settings and is kept out of the prompt.
    EXPECT_EQ(noPairs.steps, 0);
    EXPECT_EQ(noPairs.prompt, "p");
}

TEST(A1111ParametersParserTest, SwarmUIAndFooocusObjects) {
    // This format spells the key "negativeprompt"; the entry with the underscore is a decoy that
    // must be ignored. Steps given as text with blanks around it still converts, while "abc" gives
    // 0.
    const json swarm = json::parse(R"({"prompt": "P", "negativeprompt": "N", "model": "M", "steps": " 30 ",
        "cfgscale": "abc", "sampler": "S", "scheduler": "C", "seed": 42, "negative_prompt": "wrong"})");
    ExtractedMediaMetadata start;
    start.denoise = 0.3;
    ExtractedMediaMetadata r = parseSwarmUI(swarm, start);
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.negativePrompt, "N");
    EXPECT_EQ(r.model, "M");
    EXPECT_EQ(r.steps, 30);
    EXPECT_EQ(r.guidanceScale, 0);
    EXPECT_EQ(r.sampler, "S");
    EXPECT_EQ(r.scheduler, "C");
    EXPECT_EQ(r.seed, "42");
    EXPECT_EQ(r.denoise, 0.3);

    // Steps of 4e10 is clamped to the 32-bit maximum, and a sampler that is a number rather than
    // text gives the empty string.
    const json fooocus = json::parse(R"({"prompt": "P", "negative_prompt": "N", "base_model": "B", "steps": 4e10,
        "guidance_scale": "4.5", "sampler": 3, "seed": "18446744073709551615"})");
    start.model = "previous";
    r = parseFooocus(fooocus, start);
    EXPECT_EQ(r.negativePrompt, "N");
    EXPECT_EQ(r.model, "B");
    EXPECT_EQ(r.steps, 2147483647);
    EXPECT_EQ(r.guidanceScale, 4.5);
    EXPECT_EQ(r.sampler, "");
    EXPECT_EQ(r.scheduler, "");
    EXPECT_EQ(r.seed, "18446744073709551615");
}

TEST(A1111ParametersParserTest, JsonNumberConversions) {
    // JSON numbers are truncated toward zero and clamped to 32 bits, unlike numbers in text, which
    // must be whole integers: 20.9 gives 20, but "12.5" gives 0 as an integer and 12.5 as a
    // double. Booleans, arrays and null give 0.
    const struct {
        const char* json;
        int int32;
        double dbl;
    } cases[] = {
        {"20.9", 20, 20.9},         {"-20.9", -20, -20.9},  {"-4e10", -2147483648, -4e10},
        {"18446744073709551615", 2147483647, 18446744073709551615.0},
        {"\"\\t-12 \"", -12, -12},  {"\"12.5\"", 0, 12.5},  {"\"nan\"", 0, 0},
        {"true", 0, 0},             {"[1]", 0, 0},          {"null", 0, 0},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.json);
        EXPECT_EQ(int32Value(&value), c.int32) << c.json;
        EXPECT_EQ(doubleValue(&value), c.dbl) << c.json;
    }
    // A null pointer converts to 0 as well.
    EXPECT_EQ(int32Value(nullptr), 0);
    EXPECT_EQ(doubleValue(nullptr), 0);
}
