/*
 * Checks how a Midjourney description is split into a prompt and a model name. The prompt ends at
 * the first flag or at "Job ID:", and a version flag after the job id is ignored.
 */
#include "metadata/format_parsers.h"

#include <gtest/gtest.h>

using namespace provenix::FormatParsers;
using provenix::ExtractedMediaMetadata;

TEST(MidjourneyParserTest, PromptAndModelFlags) {
    const struct {
        const char* text;
        const char* prompt;
        const char* model;  // "previous" = not written
    } cases[] = {
        {"a lighthouse at dusk --ar 16:9 --v 6.1 Job ID: 1234-abcd", "a lighthouse at dusk", "Midjourney v6.1"},
        {"P --niji", "P", "Niji"},
        {"P --niji 6", "P", "Niji v6"},
        {"P --v 6 --niji 6", "P", "Niji v6"},
        {"P --version 5.2 --stylize 250", "P", "Midjourney v5.2"},
        {"P --v", "P", "previous"},
        {"P --V 6", "P", "previous"},
        {"P --v  6", "P", "Midjourney v"},
        {"P --v\t6\nJob ID: x", "P", "Midjourney v6"},
        {"  just a prompt \nJob ID: 42 --v 6", "just a prompt", "previous"},
        {"Job ID: only", "", "previous"},
    };
    for (const auto& c : cases) {
        ExtractedMediaMetadata start;
        start.model = "previous";
        start.seed = "kept";
        const ExtractedMediaMetadata r = parseMidjourney(c.text, start);
        EXPECT_EQ(r.prompt, c.prompt) << c.text;
        EXPECT_EQ(r.model, c.model) << c.text;
        EXPECT_EQ(r.seed, "kept") << c.text;
    }
}
