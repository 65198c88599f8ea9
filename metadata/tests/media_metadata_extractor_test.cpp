/*
 * Runs whole files through the extractor and checks the record that comes out: container
 * detection, pixel size, choice of text source, parser dispatch and platform name. Most tests
 * build image bytes in memory, write them to the fixture's temporary directory and extract from
 * that path. The comment reader and the property map can also be passed in directly, which lets
 * tests count reads and try malformed properties without a real image. Logging goes through one
 * shared logger, so the test that captures it has to put the logger back as it was.
 */
#include "metadata/media_metadata_extractor.h"
#include "metadata/tests/test_files.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/stat.h>

#include <sstream>

namespace provenix {
namespace {

using testing::asciiPrefix;
using testing::Bytes;
using testing::bytesOf;
using testing::makePNG;
using testing::tEXt;
using testing::tiffBlock;
using testing::userCommentEntry;

// Maps a PNG text keyword to the platform name that is reported when the keyword accompanies a
// "parameters" text.
const std::vector<PNGProvenanceMarker> kMarkers = {{"vardel", "Vardel"}};

// A small ComfyUI graph whose nodes refer to each other by id. The sampler node "3" links positive
// to "6" and negative to "7", so the prompt "a cat" and the negative prompt "blurry" are found by
// following links, not by node order. The model name comes from node "4" in the same way.
const char* const kGraph =
    R"({"3":{"class_type":"KSampler","inputs":{"seed":42,"steps":20,"cfg":7.5,"sampler_name":"euler",)"
    R"("scheduler":"normal","denoise":1,"model":["4",0],"positive":["6",0],"negative":["7",0],"latent_image":["5",0]}},)"
    R"("4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"sd15.safetensors"}},)"
    R"("5":{"class_type":"EmptyLatentImage","inputs":{"width":512,"height":512,"batch_size":1}},)"
    R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":"a cat","clip":["4",1]}},)"
    R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"blurry","clip":["4",1]}},)"
    R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["4",2]}},)"
    R"("9":{"class_type":"SaveImage","inputs":{"images":["8",0]}}})";

const char* const kA1111 =
    "a red fox\nNegative prompt: blurry\nSteps: 30, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 6.5, "
    "Seed: 1234, Model: dream";

// An EXIF user comment starts with an eight-byte character code; eight NUL bytes mean that the
// encoding is undefined.
Bytes commentTiff(std::string_view text, bool littleEndian = false) {
    return tiffBlock(littleEndian, {}, {userCommentEntry(std::string(8, '\0') /*undefined*/, bytesOf(text))});
}

Bytes unicodeCommentTiff(std::string_view text) {
    // The explicit length 8 keeps the trailing NUL, which belongs to the character code and would
    // be lost if the literal were read as a C string.
    return tiffBlock(false, {}, {userCommentEntry(std::string("UNICODE\0", 8), testing::utf16(text, true))});
}

class MediaMetadataExtractorTest : public ::testing::Test {
protected:
    // Writes the bytes under the given name and extracts from the resulting path, so a test
    // controls content and extension independently.
    ExtractedMediaMetadata extractBytes(std::string_view name, const Bytes& bytes) {
        return MediaMetadataExtractor::extract(dir.write(name, bytes), kMarkers);
    }
    // The fixed size of 64 x 48 is what the dispatch test expects back, with 4:3 as its ratio
    // after division by 16.
    ExtractedMediaMetadata extractPNG(const std::vector<Bytes>& chunks) { return extractBytes("x.png", makePNG(64, 48, chunks)); }
    testing::TempDir dir;
};

// Each row fixes one step in the order in which PNG texts are tried. A "parameters" text is
// considered first and ends the search even if it is JSON of an unknown kind: {"foo":1} next to a
// valid graph gives no platform and no prompt. The later sources fall through when their content
// does not fit, so "{}" in invokeai_metadata leads on to the legacy text, and an "image" that is
// not an object leads on to Description. A workflow object alone names ComfyUI but supplies no
// prompt.
TEST_F(MediaMetadataExtractorTest, KeywordDispatchTable) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::string platform;
        std::string prompt;
    };
    const std::string swarm = R"({"sui_image_params":{"prompt":"swarm prompt","steps":25,"seed":7}})";
    const std::string fooocus = R"({"prompt":"fooocus prompt","base_model":"juggernaut","seed":"6952411511246973023"})";
    const std::string invoke = R"({"positive_prompt":"invoke prompt","seed":3})";
    const std::string legacy = R"({"image":{"prompt":"legacy prompt","steps":50}})";
    // The marker rows show that a marker replaces the platform name but leaves the parsed prompt
    // alone. Its value does not matter, as the empty "vardel" text shows, and without a
    // "parameters" text it has no effect.
    const std::vector<Case> cases = {
        {"A1111 text", {tEXt("parameters", kA1111)}, "Automatic1111", "a red fox"},
        {"parameters wins over prompt", {tEXt("prompt", kGraph), tEXt("parameters", kA1111)}, "Automatic1111", "a red fox"},
        {"parameters text without settings", {tEXt("parameters", "just words")}, "Automatic1111", "just words"},
        {"parameters with Steps but nothing else", {tEXt("parameters", "Steps: 20")}, "Automatic1111", ""},
        {"SwarmUI", {tEXt("parameters", swarm)}, "SwarmUI", "swarm prompt"},
        {"Fooocus", {tEXt("parameters", fooocus)}, "Fooocus", "fooocus prompt"},
        {"other JSON in parameters", {tEXt("parameters", R"({"foo":1})"), tEXt("prompt", kGraph)}, "", ""},
        {"other JSON with marker", {tEXt("parameters", R"({"foo":1})"), tEXt("vardel", "x")}, "Vardel", ""},
        {"parameters with marker", {tEXt("parameters", kA1111), tEXt("vardel", "")}, "Vardel", "a red fox"},
        {"marker alone", {tEXt("vardel", "x")}, "", ""},
        {"ComfyUI prompt", {tEXt("prompt", kGraph), tEXt("workflow", "{}")}, "ComfyUI", "a cat"},
        {"wrapped ComfyUI prompt", {tEXt("prompt", std::string(R"({"prompt":)") + kGraph + "}")}, "ComfyUI", "a cat"},
        {"InvokeAI", {tEXt("prompt", "not a graph"), tEXt("invokeai_metadata", invoke)}, "InvokeAI", "invoke prompt"},
        {"legacy InvokeAI", {tEXt("invokeai_metadata", "{}"), tEXt("sd-metadata", legacy)}, "InvokeAI", "legacy prompt"},
        {"Midjourney", {tEXt("sd-metadata", R"({"image":1})"), tEXt("Description", "a castle --v 6 Job ID: 1-2")},
         "Midjourney", "a castle"},
        {"Description without job id", {tEXt("Description", "a castle --v 6")}, "", ""},
        {"workflow only", {tEXt("Description", "x"), tEXt("workflow", R"({"nodes":[]})")}, "ComfyUI", ""},
        {"workflow that is not an object", {tEXt("workflow", "[1,2]")}, "", ""},
        {"nothing", {tEXt("Software", "x")}, "", ""},
    };
    // The size must be right in the rows without a recognised platform too, because it does not
    // depend on the texts. A still image has duration 0 and no codec.
    for (const Case& c : cases) {
        const auto record = extractPNG(c.chunks);
        EXPECT_EQ(record.sourcePlatform, c.platform) << c.name;
        EXPECT_EQ(record.prompt, c.prompt) << c.name;
        EXPECT_EQ(record.width, 64) << c.name;
        EXPECT_EQ(record.height, 48) << c.name;
        EXPECT_EQ(record.aspectRatio, "4:3") << c.name;
        EXPECT_EQ(record.duration, 0) << c.name;
        EXPECT_FALSE(record.codec.has_value()) << c.name;
    }
}

TEST_F(MediaMetadataExtractorTest, ParsersFillTheirFields) {
    // The schedule type has its own field here, so sampler holds just "DPM++ 2M".
    const auto a1111 = extractPNG({tEXt("parameters", kA1111)});
    EXPECT_EQ(a1111.negativePrompt, "blurry");
    EXPECT_EQ(a1111.steps, 30);
    EXPECT_EQ(a1111.sampler, "DPM++ 2M");
    EXPECT_EQ(a1111.scheduler, "Karras");
    EXPECT_EQ(a1111.guidanceScale, 6.5);
    EXPECT_EQ(a1111.seed, "1234");
    EXPECT_EQ(a1111.model, "dream");

    const auto comfy = extractPNG({tEXt("prompt", kGraph)});
    EXPECT_EQ(comfy.negativePrompt, "blurry");
    EXPECT_EQ(comfy.model, "sd15.safetensors");
    EXPECT_EQ(comfy.seed, "42");
    EXPECT_EQ(comfy.steps, 20);

    // The seed is a JSON string of 19 digits; it must come through digit for digit, which a double
    // could not guarantee.
    const auto fooocus =
        extractPNG({tEXt("parameters", R"({"prompt":"p","base_model":"juggernaut","seed":"6952411511246973023"})")});
    EXPECT_EQ(fooocus.model, "juggernaut");
    EXPECT_EQ(fooocus.seed, "6952411511246973023");
}

TEST_F(MediaMetadataExtractorTest, SizeAndContainerRules) {
    // Orientation 6 turns a 4000 x 3000 JPEG upright.
    const Bytes turned = testing::makeJPEG(4000, 3000, tiffBlock(true, {testing::orientationEntry(6, true)}));
    const auto upright = extractBytes("turned.jpg", turned);
    EXPECT_EQ(upright.width, 3000);
    EXPECT_EQ(upright.height, 4000);
    EXPECT_EQ(upright.aspectRatio, "3:4");
    // Orientation 3 is a half turn, so width and height stay in place, unlike the quarter turn
    // above.
    const auto flipped = extractBytes("flipped.jpg",
                                      testing::makeJPEG(40, 30, tiffBlock(false, {testing::orientationEntry(3, false)})));
    EXPECT_EQ(flipped.width, 40);
    EXPECT_EQ(flipped.aspectRatio, "4:3");

    // The content decides over the name: a JPEG named .png takes the JPEG path, comment included.
    const auto jpegNamedPNG = extractBytes("really-a-jpeg.png", testing::makeJPEG(30, 20, unicodeCommentTiff(kA1111)));
    EXPECT_EQ(jpegNamedPNG.width, 30);
    EXPECT_EQ(jpegNamedPNG.aspectRatio, "3:2");
    EXPECT_EQ(jpegNamedPNG.sourcePlatform, "Automatic1111");
    EXPECT_EQ(jpegNamedPNG.prompt, "a red fox");

    // The WebP comment uses the little-endian TIFF layout, while the JPEG comment above uses the
    // big-endian one, so both byte orders are read.
    const auto webp = extractBytes("x.webp", testing::makeWebP(20, 10, commentTiff(kA1111, true)));
    EXPECT_EQ(webp.width, 20);
    EXPECT_EQ(webp.height, 10);
    EXPECT_EQ(webp.sourcePlatform, "Automatic1111");
    EXPECT_EQ(webp.steps, 30);

    // A PNG header size is taken as stored, whatever the file's other contents.
    EXPECT_EQ(extractBytes("big.png", makePNG(1920, 1080, {})).aspectRatio, "16:9");
}

TEST_F(MediaMetadataExtractorTest, UnrecognisedContentFollowsTheExtension) {
    int calls = 0;
    // Stands in for the real comment reader and counts its calls. It returns usable text whatever
    // the path, so an empty platform below means that the reader was not consulted.
    const CommentReader reader = [&](const std::filesystem::path&) -> std::optional<std::string> {
        ++calls;
        return std::string(kA1111);
    };
    // TIFF content is none of the kinds the sniffer names, so the extension decides whether a
    // comment is looked for. The size is read under all three names.
    const Bytes tiff = testing::makeTIFF(12, 9);
    const auto asJPG = MediaMetadataExtractor::extract(dir.write("x.jpg", tiff), kMarkers, reader);
    // The counter is not reset between the three extractions, so it must stay at 1 after this one.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asJPG.width, 12);
    EXPECT_EQ(asJPG.aspectRatio, "4:3");
    EXPECT_EQ(asJPG.sourcePlatform, "Automatic1111");

    const auto asPNG = MediaMetadataExtractor::extract(dir.write("y.png", tiff), kMarkers, reader);
    EXPECT_EQ(calls, 1);  // no comment for a "png" name
    EXPECT_EQ(asPNG.width, 12);
    EXPECT_EQ(asPNG.sourcePlatform, "");

    const auto asTIF = MediaMetadataExtractor::extract(dir.write("z.tif", tiff), kMarkers, reader);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asTIF.height, 9);
}

TEST_F(MediaMetadataExtractorTest, UnreadableFilesGiveTheEmptyRecordWithoutLogging) {
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    // The sink is added to the shared logger, so messages of the code under test land in the local
    // stream.
    MediaMetadataExtractor::logger()->sinks().push_back(sink);

    const auto fifo = dir.file("fifo.png");
    // Opening a FIFO for reading normally blocks until a writer appears, so the extractor has to
    // reject it before opening it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir.file("folder.png");
    std::filesystem::create_directory(folder);
    Bytes truncated = makePNG(10, 10, {tEXt("parameters", kA1111)});
    // Twenty bytes hold the 8-byte signature, the length and type of IHDR and the 4-byte width, so
    // the height is missing.
    truncated.resize(20);
    Bytes badSignature = makePNG(10, 10, {tEXt("parameters", kA1111)});
    badSignature[0] = 0;
    // The list mixes paths that are not regular files with files that are empty, cut short,
    // damaged or of zero width. Each must give a default record, without even a partial size.
    const std::vector<std::filesystem::path> paths = {
        dir.file("missing.png"), fifo, folder, dir.write("empty.png", {}), dir.write("empty.jpg", {}),
        dir.write("truncated.png", truncated), dir.write("bad.png", badSignature),
        dir.write("zero.png", makePNG(0, 10, {})), dir.write("garbage.jpg", bytesOf("not an image at all")),
        dir.write("half.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00})};
    for (const auto& path : paths) {
        EXPECT_EQ(MediaMetadataExtractor::extract(path, kMarkers), ExtractedMediaMetadata{}) << path;
    }
    EXPECT_EQ(logged.str(), "");

    // The budget message names the file only as a private argument.
    std::vector<Bytes> chunks(65, tEXt("other", "v"));
    chunks.push_back(tEXt("parameters", kA1111));
    const auto over = extractPNG(chunks);
    EXPECT_EQ(over.sourcePlatform, "");
    EXPECT_NE(logged.str().find("Skipped PNG metadata over the per-image budget in <private>"), std::string::npos)
        << logged.str();
    // With debug logging on, the private argument is shown.
    MediaMetadataExtractor::logger()->set_level(spdlog::level::debug);
    (void)MediaMetadataExtractor::extract(dir.write("over-budget.png", makePNG(1, 1, chunks)), kMarkers);
    MediaMetadataExtractor::logger()->set_level(spdlog::level::info);
    EXPECT_NE(logged.str().find("per-image budget in over-budget.png"), std::string::npos) << logged.str();
    // The sink refers to the local stream, so it must leave the logger before the stream is
    // destroyed; it is the last entry because it was pushed last.
    MediaMetadataExtractor::logger()->sinks().pop_back();
}

// A user comment can hold arbitrary captions, so it is judged more strictly than a PNG
// "parameters" text: "just a caption" gives no platform here, while "just words" in a PNG counts
// as Automatic1111.
TEST_F(MediaMetadataExtractorTest, ExifCommentInterpretations) {
    struct Case {
        const char* name;
        std::string comment;
        std::string platform;
        std::string prompt;
    };
    // With a negative marker but no settings line the text is not split, so the whole of it
    // becomes the prompt. JSON is never read as Automatic1111 text, even if it contains "Steps:".
    const std::vector<Case> cases = {
        {"A1111 text", kA1111, "Automatic1111", "a red fox"},
        {"Steps without a prompt", "Steps: 20, Sampler: Euler", "", ""},
        {"negative marker only", "a\nNegative prompt: b", "Automatic1111", "a\nNegative prompt: b"},
        {"plain text", "just a caption", "", ""},
        {"ComfyUI graph", kGraph, "ComfyUI", "a cat"},
        {"wrapped ComfyUI graph", std::string("  {\"prompt\":") + kGraph + ",\"workflow\":{}}\n", "ComfyUI", "a cat"},
        {"SwarmUI JSON", R"({"sui_image_params":{"prompt":"swarm"}})", "SwarmUI", "swarm"},
        {"other JSON", R"({"prompt":"not a graph","Steps:":1})", "", ""},
    };
    for (const Case& c : cases) {
        const auto record = extractBytes("c.jpg", testing::makeJPEG(8, 8, commentTiff(c.comment)));
        EXPECT_EQ(record.sourcePlatform, c.platform) << c.name;
        EXPECT_EQ(record.prompt, c.prompt) << c.name;
        EXPECT_EQ(record.width, 8) << c.name;
    }
    // Settings are still stored when there is no prompt; only the platform stays empty in that
    // case.
    EXPECT_EQ(extractBytes("s.jpg", testing::makeJPEG(8, 8, commentTiff("Steps: 20, Sampler: Euler"))).sampler,
              "Euler");
}

TEST_F(MediaMetadataExtractorTest, CommentSourceChoice) {
    int calls = 0;
    // Its text differs from the text in the properties, so the resulting prompt reveals which
    // source was used.
    const CommentReader reader = [&](const std::filesystem::path&) -> std::optional<std::string> {
        ++calls;
        return std::string("from reader\nSteps: 1");
    };
    struct Case {
        const char* name;
        std::optional<ImagePropertyMap> properties;
        int calls;
        std::string prompt;
    };
    using J = nlohmann::json;
    // An EXIF dictionary without a comment settles the matter: the file has none, and the reader
    // is not called. The reader is the fallback for properties that cannot answer, because they or
    // the dictionary are absent, or because a member has the wrong type.
    const std::vector<Case> cases = {
        {"no properties", std::nullopt, 1, "from reader"},
        {"empty properties", J::object(), 1, "from reader"},
        {"no EXIF dictionary", J{{"PixelWidth", 1}}, 1, "from reader"},
        {"EXIF is not a dictionary", J{{"{Exif}", 3}}, 1, "from reader"},
        {"comment is not text", J{{"{Exif}", {{"UserComment", 5}}}}, 1, "from reader"},
        {"empty EXIF dictionary", J{{"{Exif}", J::object()}}, 0, ""},
        {"EXIF without comment", J{{"{Exif}", {{"ExposureTime", 1}}}}, 0, ""},
        {"comment as text", J{{"{Exif}", {{"UserComment", "from properties\nSteps: 2"}}}}, 0, "from properties"},
    };
    for (const Case& c : cases) {
        calls = 0;
        ExtractedMediaMetadata record;
        // The path is just handed to the stub reader, which ignores it, so no such file has to
        // exist.
        MediaMetadataExtractor::applyExifUserComment("unused.jpg", c.properties, reader, record);
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(record.prompt, c.prompt) << c.name;
    }
}

TEST(MediaMetadataPixelSizeTest, OrientationAndBadValues) {
    using J = nlohmann::json;
    struct Case {
        std::optional<ImagePropertyMap> properties;
        PixelSize expected;
    };
    // Orientations 6 and 8 swap the sides before the ratio is formed: 768 x 1344 becomes 1344 x
    // 768, and division by 192 gives 7:4. A side that is missing, zero, fractional or text voids
    // the whole size, so the valid height 5 is not reported alone.
    const std::vector<Case> cases = {
        {J{{"PixelWidth", 4000}, {"PixelHeight", 3000}, {"Orientation", 6}}, {3000, 4000, "3:4"}},
        {J{{"PixelWidth", 4000}, {"PixelHeight", 3000}, {"Orientation", 4}}, {4000, 3000, "4:3"}},
        {J{{"PixelWidth", 768}, {"PixelHeight", 1344}, {"Orientation", 8}}, {1344, 768, "7:4"}},
        {J{{"PixelWidth", 768}, {"PixelHeight", 1344}}, {768, 1344, "4:7"}},
        {J{{"PixelWidth", 0}, {"PixelHeight", 5}}, {}},
        {J{{"PixelWidth", "7"}, {"PixelHeight", 5}}, {}},
        {J{{"PixelWidth", 7.5}, {"PixelHeight", 5}}, {}},
        {J{{"PixelHeight", 5}}, {}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MediaMetadataExtractor::pixelSize(c.properties), c.expected) << (c.properties ? c.properties->dump() : "none");
    }
}

TEST_F(MediaMetadataExtractorTest, SniffingReadsContentNotNames) {
    using MediaMetadataExtractor::sniffImageKind;
    EXPECT_EQ(sniffImageKind(dir.write("a.jpg", makePNG(1, 1, {}))), ImageFileKind::png);
    EXPECT_EQ(sniffImageKind(dir.write("b.png", Bytes{0xFF, 0xD8, 0xFF})), ImageFileKind::jpeg);
    // The four bytes after RIFF are a length field and may hold other values; WEBP must follow at
    // offset 8. The next case lacks the last letter and is therefore not recognised.
    EXPECT_EQ(sniffImageKind(dir.write("c.png", bytesOf("RIFF\x01\x02\x03\x04WEBP"))), ImageFileKind::webp);
    EXPECT_EQ(sniffImageKind(dir.write("d.webp", bytesOf("RIFF\x01\x02\x03\x04WEB"))), ImageFileKind::other);
    // Half of the eight-byte PNG signature is not enough, whereas three bytes suffice for JPEG
    // above.
    EXPECT_EQ(sniffImageKind(dir.write("e.png", Bytes{0x89, 0x50, 0x4E, 0x47})), ImageFileKind::other);
    EXPECT_EQ(sniffImageKind(dir.file("missing")), ImageFileKind::other);
}

}  // namespace
}  // namespace provenix
