/*
 * Checks both directions of an upscale's PNG metadata: reading text entries from a source file,
 * and composing the chunks written with the result. The reading tests assemble PNG bytes chunk by
 * chunk, write them to a temporary folder and compare the map that pngTextEntries returns; one
 * test uses real generator files. The composing tests need no files: they pass a Source and a
 * fixed upscale record to textChunks and inspect the resulting map of keywords to texts. Smaller
 * helpers for keywords, settings lines and the size bound are tested on their own.
 */
#include "Vardel/upscale/local_upscale_metadata.h"

#include "Vardel/upscale/tests/png_test_files.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::internationalChunk;
using test::pngChunk;
using test::textChunk;

class PNGTextEntries : public ::testing::Test {
protected:
    // The counter gives each call its own file name, so one case never reads the bytes of another.
    fs::path write(const std::string& bytes) {
        const auto file = fs::path(dir.path().toStdString()) / ("f" + std::to_string(++count) + ".png");
        test::writeBytes(file, bytes);
        return file;
    }
    QTemporaryDir dir;
    int count = 0;
    // A small valid image cut into parts. with() puts its first argument before the image data and
    // its second after it.
    test::PNGParts png = test::pngParts(8, 6);
};

TEST_F(PNGTextEntries, ReadsWhatThePNGHolds) {
    struct Case {
        const char* name;
        std::string bytes;
        std::map<std::string, std::string> expected;
    };
    // 0xE9 opens a three-byte sequence in UTF-8, so a string that ends with it is invalid.
    const std::string invalidUTF8 = std::string("caf") + static_cast<char>(0xE9);
    // Strings holding zero bytes are built with an explicit length, since a plain literal would
    // stop at the first one. The cut case keeps 10 bytes of its chunk: 4 of length, 4 of type and
    // 2 of the 3 data bytes.
    const std::vector<Case> cases = {
        {"plain and international", png.with(textChunk("parameters", "a cat\nSteps: 20") + internationalChunk("vardel", "{\"seed\":7}")),
         {{"parameters", "a cat\nSteps: 20"}, {"vardel", "{\"seed\":7}"}}},
        {"after the image data too", png.with(textChunk("a", "1"), textChunk("b", "2")), {{"a", "1"}, {"b", "2"}}},
        {"nothing after IEND", png.with(textChunk("a", "1")) + textChunk("late", "x"), {{"a", "1"}}},
        {"a later chunk wins", png.with(textChunk("parameters", "old") + textChunk("parameters", "new")),
         {{"parameters", "new"}}},
        {"compressed iTXt and zTXt are not read",
         png.with(internationalChunk("c", "zz", true) + pngChunk("zTXt", std::string("z\0\0xx", 5)) + textChunk("k", "v")),
         {{"k", "v"}}},
        {"text that is not UTF-8 is skipped", png.with(textChunk("latin", invalidUTF8) + textChunk("ok", "yes")),
         {{"ok", "yes"}}},
        {"no zero byte", png.with(pngChunk("tEXt", "nokeyword") + textChunk("ok", "1")), {{"ok", "1"}}},
        {"not a PNG", std::string("\xFF\xD8\xFF\xE0JFIF", 8) + textChunk("a", "1"), {}},
        {"cut inside a chunk", png.with(textChunk("a", "1")).substr(0, png.head.size() + 10) , {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pngTextEntries(write(c.bytes)), c.expected);
    }
    // Cut inside the second chunk: the first is kept.
    const std::string two = png.head + textChunk("first", "1") + textChunk("second", "22222");
    EXPECT_EQ(pngTextEntries(write(two.substr(0, two.size() - 6))), (std::map<std::string, std::string>{{"first", "1"}}));
    EXPECT_TRUE(pngTextEntries(dir.path().toStdString() + "/missing.png").empty());
}

// The limit applies to the chunk's whole data, not just its text: 1 keyword byte, 1 zero byte and
// 3,999,997 characters make 3,999,999 and are read, while one byte more is skipped. The entry "z"
// behind the large chunk shows that reading goes on after it.
TEST_F(PNGTextEntries, ChunksFromFourMillionBytesAreSkipped) {
    const std::string under(3'999'999 - 2, 'x');  // keyword "k", its zero byte and the text
    const std::string over(4'000'000 - 2, 'y');
    const auto entries = pngTextEntries(write(png.with(textChunk("k", under) + textChunk("m", over) + textChunk("z", "1"))));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("k").size(), under.size());
    EXPECT_EQ(entries.at("z"), "1");
}

TEST_F(PNGTextEntries, RealGeneratorFiles) {
    const fs::path fixtures = fs::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers";
    // Skips the test when the fixture folder is absent; a single missing file in an existing
    // folder still fails it.
    if (!fs::exists(fixtures)) GTEST_SKIP() << "no generator files at " << fixtures;
    const auto a1111 = pngTextEntries(fixtures / "automatic1111_cropped.png");
    ASSERT_TRUE(a1111.contains("parameters"));
    EXPECT_NE(a1111.at("parameters").find("Steps: "), std::string::npos);
    const auto comfy = pngTextEntries(fixtures / "img2img_cropped.png");
    EXPECT_TRUE(comfy.contains("prompt"));
    EXPECT_TRUE(comfy.contains("workflow"));
    // Text after the image data is read; the compressed "parameters" there is not.
    const auto late = pngTextEntries(fixtures / "text_after_idat.png");
    EXPECT_TRUE(late.contains("date:create"));
    EXPECT_FALSE(late.contains("parameters"));
}

TEST(LocalUpscaleMetadata, Keywords) {
    // A writable keyword has 1 to 79 bytes of plain printable text, so the two UTF-8 bytes of an
    // accented letter are refused as well as a tab. The three keywords that textChunks writes
    // itself are refused too, so that a carried chunk cannot replace them.
    const std::pair<std::string, bool> writable[] = {
        {"parameters", false}, {"vardel", false}, {"XML:com.adobe.xmp", false}, {"", false},
        {std::string(79, 'k'), true}, {std::string(80, 'k'), false}, {"Software", true}, {"with space", true},
        {"tab\there", false}, {"caf\xC3\xA9", false}, {"prompt", true}};
    for (const auto& [keyword, expected] : writable) EXPECT_EQ(LocalUpscaleMetadata::isWritableKeyword(keyword), expected) << keyword;
    EXPECT_FALSE(LocalUpscaleMetadata::isOtherKeyword("vardel"));
    // Being another program's keyword does not make it writable: the empty one passes here and
    // fails above, so one check cannot stand in for the other.
    EXPECT_TRUE(LocalUpscaleMetadata::isOtherKeyword(""));
}

// A value that is unset, zero or empty drops out of the line, and a size needs both sides: 5 by 0
// is left out. A negative prompt alone gives no text at all, because there is no settings line for
// it to precede.
TEST(LocalUpscaleMetadata, SettingsLine) {
    using S = LocalUpscaleMetadata::ExtractedSettings;
    struct Case {
        S settings;
        std::optional<std::string> expected;
    };
    // Each line-break character becomes one space, so "\r\n" leaves two. Numbers lose trailing
    // zeros and keep six significant digits: 7.0 is written as 7, and 0.333333333 as 0.333333.
    const Case cases[] = {
        {S{std::nullopt, 20, "Euler", "Karras", 7.0, "42", 1024, 768, "sdxl"},
         "Steps: 20, Sampler: Euler, Schedule type: Karras, CFG scale: 7, Seed: 42, Size: 1024x768, Model: sdxl"},
        {S{"ugly\r\nblurry", 20, std::nullopt, std::nullopt, 4.5, std::nullopt, 0, 0, std::nullopt},
         "Negative prompt: ugly  blurry\nSteps: 20, CFG scale: 4.5"},
        {S{"ugly", 0, std::nullopt, std::nullopt, 0, std::nullopt, 0, 0, std::nullopt}, std::nullopt},
        {S{std::nullopt, 0, "", std::nullopt, 0, std::nullopt, 0, 0, "m"}, "Model: m"},  // an empty sampler drops
        {S{std::nullopt, 0, std::nullopt, std::nullopt, 0.333333333, std::nullopt, 5, 0, std::nullopt},
         "CFG scale: 0.333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.settings.settingsText(), c.expected);
    EXPECT_EQ(LocalUpscaleMetadata::negativePromptLine(""), std::nullopt);
    // U+2028, the Unicode line separator, counts as a line break too; left in place, it could
    // split the line for some readers.
    EXPECT_EQ(LocalUpscaleMetadata::negativePromptLine("a\u2028b"), "Negative prompt: a b\n");
}

// One fixed record for the tests below, whose expected texts spell out its numbers. Changing a
// value here means changing those texts.
LocalUpscaleMetadata::Upscale upscaleRecord() {
    return {LocalUpscalerDescriptor::seedVR2_3B(), 2, 0.5, 7, 2048, 2048, "test runtime/1"};
}

TEST(LocalUpscaleMetadata, ParametersText) {
    using Source = LocalUpscaleMetadata::Source;
    // Begins with a comma because it continues the last line of existing settings. A bare prompt
    // does not get it, as the addition would read as part of the prompt.
    const std::string line = ", Upscale: SeedVR2 3B x2, Detail: 0.5, Upscaled size: 2048x2048";
    struct Case {
        const char* name;
        Source source;
        std::optional<std::string> expected;
    };
    // Source is filled by position: first the source's own parameters text, third the prompt,
    // sixth the settings text. A new or moved field would shift these values.
    const std::vector<Case> cases = {
        {"the source's text", Source{"a cat\nSteps: 20, Sampler: Euler", {}, {}, {}, {}, {}},
         "a cat\nSteps: 20, Sampler: Euler" + line},
        {"prompt and settings", Source{{}, {}, "a cat", {}, {}, "Steps: 20"}, "a cat\nSteps: 20" + line},
        {"an empty text counts as none", Source{"", {}, "a cat", {}, {}, "Steps: 20"}, "a cat\nSteps: 20" + line},
        {"settings without a prompt", Source{{}, {}, {}, {}, {}, "Steps: 20"}, "Steps: 20" + line},
        {"the prompt alone", Source{{}, {}, "a cat", {}, {}, {}}, "a cat"},
        {"nothing", Source{}, std::nullopt},
        {"carriage returns go", Source{"a\r\ncat\r", {}, {}, {}, {}, {}}, "a\ncat" + line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = LocalUpscaleMetadata::textChunks(c.source, upscaleRecord());
        if (c.expected) {
            ASSERT_TRUE(chunks.contains("parameters"));
            EXPECT_EQ(chunks.at("parameters"), *c.expected);
        } else {
            EXPECT_FALSE(chunks.contains("parameters"));
        }
        // Both chunks are present in every case, even when the source brings nothing.
        EXPECT_TRUE(chunks.contains("vardel"));
        EXPECT_TRUE(chunks.contains("XML:com.adobe.xmp"));
    }
}

TEST(LocalUpscaleMetadata, ApplicationJSON) {
    LocalUpscaleMetadata::Source kept;
    // A valid object is kept and extended: its seed stays, while its width of 1024 gives way to
    // the 2048 of the result.
    kept.vardel = R"({"seed":7,"width":1024,"path":"a/b"})";
    const auto chunks = LocalUpscaleMetadata::textChunks(kept, upscaleRecord());
    const std::string text = chunks.at("vardel");
    // Checked on the raw text, because parsing would turn the escaped slash back into a plain one.
    EXPECT_NE(text.find("\"path\":\"a\\/b\""), std::string::npos) << text;  // slashes escaped
    EXPECT_EQ(text.find("generator"), std::string::npos);
    const auto object = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    EXPECT_EQ(object.value("seed").toInt(), 7);
    EXPECT_EQ(object.value("width").toInt(), 2048);
    const auto upscale = object.value("upscale").toObject();
    // QJsonObject returns its keys sorted, so this checks which keys exist, not the order in which
    // they were written; that needs the raw text.
    EXPECT_EQ(upscale.keys(), (QStringList{"height", "model", "repository", "revision", "runtime", "scale", "seed",
                                           "softness", "width"}));
    EXPECT_EQ(upscale.value("model").toString(), "seedvr2-3b");
    EXPECT_EQ(upscale.value("scale").toDouble(), 2.0);
    // Keys sorted at every level.
    EXPECT_LT(text.find("\"height\""), text.find("\"path\""));

    // The first is valid JSON but not an object, the second does not parse. Both are discarded,
    // and a new object is made from the source's other fields.
    for (const char* replaced : {"[1,2]", "not json"}) {
        LocalUpscaleMetadata::Source s;
        s.vardel = replaced;
        s.prompt = "a cat";
        s.model = "sdxl";
        const auto o = QJsonDocument::fromJson(QByteArray::fromStdString(LocalUpscaleMetadata::textChunks(s, upscaleRecord()).at("vardel"))).object();
        EXPECT_EQ(o.value("generator").toString(), "Vardel");
        EXPECT_EQ(o.value("prompt").toString(), "a cat");
        EXPECT_EQ(o.value("sourceModel").toString(), "sdxl");
    }
}

TEST(LocalUpscaleMetadata, OtherChunksAndMarker) {
    LocalUpscaleMetadata::Source s;
    s.prompt = "a cat";
    s.model = "sdxl";
    // Only "Software" and "workflow" are carried over. The others have an unwritable keyword:
    // empty, 80 bytes long, containing a tab, or reserved for the marker made here.
    s.otherChunks = {{"Software", "x"}, {"", "empty"}, {std::string(80, 'k'), "long"}, {"tab\tkey", "t"},
                     {"XML:com.adobe.xmp", "<old/>"}, {"workflow", "{}"}};
    const auto chunks = LocalUpscaleMetadata::textChunks(s, upscaleRecord());
    EXPECT_EQ(chunks.at("Software"), "x");
    EXPECT_EQ(chunks.at("workflow"), "{}");
    EXPECT_FALSE(chunks.contains(""));
    EXPECT_FALSE(chunks.contains(std::string(80, 'k')));
    EXPECT_FALSE(chunks.contains("tab\tkey"));
    const auto& xmp = chunks.at("XML:com.adobe.xmp");
    EXPECT_NE(xmp.find("trainedAlgorithmicMedia"), std::string::npos);
    EXPECT_NE(xmp.find("SeedVR2 3B (numz/SeedVR2_comfyUI) from sdxl"), std::string::npos);
    EXPECT_EQ(xmp.find("<old/>"), std::string::npos);
}

TEST(LocalUpscaleMetadata, CarriedTextIsBoundedLargestFirst) {
    std::map<std::string, std::string> chunks = {
        {"parameters", std::string(3'000'000, 'p')}, {"prompt", std::string(3'000'000, 'q')},
        {"workflow", std::string(3'000'000, 'w')},   {"big", std::string(2'000'000, 'b')},
        {"bigger", std::string(2'500'000, 'c')},     {"small", "s"}};
    // The bound is 8,388,608 bytes, and the three kept texts come to 9,000,000. Even "small" goes,
    // although dropping it cannot bring the total under the bound.
    LocalUpscaleMetadata::boundCarriedText(chunks, std::size_t{8} << 20);
    // The three kept texts alone pass the bound: they stay, every other chunk goes.
    EXPECT_EQ(chunks.size(), 3u);
    EXPECT_TRUE(chunks.contains("parameters"));
    EXPECT_TRUE(chunks.contains("prompt"));
    EXPECT_TRUE(chunks.contains("workflow"));

    std::map<std::string, std::string> some = {{"a", std::string(5'000'000, 'a')}, {"b", std::string(3'000'000, 'b')},
                                               {"c", std::string(1'000'000, 'c')}};
    // The total is 9,000,000 bytes. Dropping "c" would already fit, at 8,000,000, but size decides
    // the order, so "a" goes and 4,000,000 remain.
    LocalUpscaleMetadata::boundCarriedText(some, std::size_t{8} << 20);
    EXPECT_EQ(some.size(), 2u);
    EXPECT_FALSE(some.contains("a"));  // the largest goes first, and one is enough
}

}  // namespace
}  // namespace vardel
