/*
 * Assembles tiny PNG files byte by byte, writes them to a temporary folder and checks which scale
 * upscaleScale finds in them. A value is expected only for a positive, finite JSON number at
 * upscale.scale, in a text chunk with the keyword "vardel" that comes before IEND. The other
 * inputs, from malformed JSON to a missing file, must give no value.
 */
#include "Vardel/scanning/upscale_scale.h"

#include "Vardel/support/testing/project_bookmark_test_folder.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace vardel;
using vardel::test::TestFolder;

namespace {

// The length is written high byte first and counts the data alone, without type or CRC: 13 bytes
// of data give 00 00 00 0d.
void appendChunk(std::string& png, const std::string& type, const std::string& data)
{
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        png.push_back(static_cast<char>((length >> shift) & 0xff));
    png += type + data + std::string(4, '\0');  // the reader does not check CRCs
}

std::string pngWith(const std::string& type, const std::string& data, bool textAfterEnd = false)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // The header has the right length but only zero bytes, so these files exercise the walk over
    // the chunks and not image decoding.
    appendChunk(png, "IHDR", std::string(13, '\0'));
    if (!textAfterEnd)
        appendChunk(png, type, data);
    appendChunk(png, "IEND", "");
    if (textAfterEnd)
        appendChunk(png, type, data);
    return png;
}

std::string tEXt(const std::string& keyword, const std::string& text)
{
    // The separator is built as a one-character string because appending the literal "\0" would
    // add nothing.
    return keyword + std::string(1, '\0') + text;
}

// After the keyword come the compression flag, the compression method, the language "en" and an
// empty translated keyword, the last two each ended by a zero byte.
std::string iTXt(const std::string& keyword, const std::string& text, bool compressed = false)
{
    return keyword + std::string(1, '\0') + std::string(1, compressed ? '\1' : '\0') + std::string(1, '\0') +
           "en" + std::string(1, '\0') + std::string(1, '\0') + text;
}

}  // namespace

TEST(UpscaleScale, ReadsTheApplicationsOwnEntry)
{
    TestFolder folder;
    struct ScaleCase {
        std::string name;
        std::string png;
        std::optional<double> scale;
    };
    const ScaleCase cases[] = {
        {"itxt", pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":4}})")), 4.0},
        {"text", pngWith("tEXt", tEXt("vardel", R"({"upscale":{"scale":2.5},"other":1})")), 2.5},
        {"zero", pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":0}})")), std::nullopt},
        {"negative", pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":-2}})")), std::nullopt},
        {"infinite", pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":1e999}})")), std::nullopt},
        {"string", pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":"4"}})")), std::nullopt},
        {"no-upscale", pngWith("iTXt", iTXt("vardel", R"({"scale":4})")), std::nullopt},
        {"not-json", pngWith("iTXt", iTXt("vardel", "{upscale")), std::nullopt},
        {"array", pngWith("iTXt", iTXt("vardel", "[4]")), std::nullopt},
        {"other-keyword", pngWith("tEXt", tEXt("parameters", R"({"upscale":{"scale":4}})")), std::nullopt},
        {"after-iend", pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":4}})"), true), std::nullopt},
        {"compressed", pngWith("iTXt", iTXt("vardel", "x\x9c", true)), std::nullopt},
        {"not-png", "GIF89a" + std::string(40, '\0'), std::nullopt},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file is named .png, even the one with GIF content, so that one has to be rejected
        // by its bytes.
        EXPECT_EQ(upscaleScale(folder.writeFile(c.name + ".png", c.png)), c.scale);
    }
    EXPECT_EQ(upscaleScale(folder.root() / "missing.png"), std::nullopt);

    // A chunk whose length runs past the end of the file ends the read without a result.
    std::string truncated = pngWith("iTXt", iTXt("vardel", R"({"upscale":{"scale":4}})"));
    // The signature takes 8 bytes and the IHDR chunk 25, so 40 leaves only the text chunk's length
    // and three letters of its type.
    truncated.resize(40);
    EXPECT_EQ(upscaleScale(folder.writeFile("truncated.png", truncated)), std::nullopt);
}
