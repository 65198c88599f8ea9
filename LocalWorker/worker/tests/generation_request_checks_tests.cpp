#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "LocalWorker/worker/generation_request_checks.h"
#include "lumagen_process.h"

namespace lumagen {
namespace {

using nlohmann::json;
using testing::chunk;
using testing::chunkWithCRC;
using testing::pngBytes;
using testing::rgbPNG;
using testing::TemporaryFolder;
using testing::writeFile;

class GenerationRequestChecks : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(model());
        writeFile(model() / "model.safetensors.index.json", "{}");
        std::filesystem::create_directories(model() / "transformer");
        writeFile(model() / "transformer" / "diffusion_pytorch_model-00001.safetensors", "x");
        writeFile(model() / "tokenizer.json", "{}");
        writeFile(model() / "chat_template.jinja", "");
        writeFile(model() / ".DS_Store", "");
        std::filesystem::create_directories(model() / ".cache");
        writeFile(model() / ".cache" / "notes.txt", "");
        std::filesystem::create_directories(folder_ / "out");
        writeFile(start(), rgbPNG(64, 64));
    }

    std::filesystem::path model() const { return folder_ / "model"; }
    std::filesystem::path start() const { return folder_ / "start.png"; }
    std::string out() const { return (folder_ / "out" / "image.png").string(); }

    json base() const {
        return {{"version", 2},   {"jobID", "j"},       {"family", "z-image-turbo"}, {"modelDirectory", model().string()},
                {"quantize", 4},  {"prompt", "a cat"},  {"seed", 1},                 {"width", 64},
                {"height", 64},   {"steps", 4},         {"outputPath", out()},       {"cacheLimitMB", 0}};
    }

    std::optional<std::string> check(const json& request) const {
        auto value = JSONValue::parse(request.dump());
        return validateGenerationRequest(value->asObject());
    }

    TemporaryFolder folder_;
};

TEST_F(GenerationRequestChecks, EachMessageInItsPlace) {
    const std::string klein = "flux2-klein-4b";
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"valid z-image request", [](json&) {}, ""},
        {"family unknown", [](json& r) { r["family"] = "sdxl"; r.erase("modelDirectory"); },
         "Unsupported model family 'sdxl'"},
        {"family missing", [](json& r) { r.erase("family"); }, "Unsupported model family None"},
        {"family number", [](json& r) { r["family"] = 7; }, "Unsupported model family 7"},
        {"model folder missing", [this](json& r) { r["modelDirectory"] = (folder_ / "nope").string(); },
         "Model directory not found"},
        {"model folder is a file", [this](json& r) { r["modelDirectory"] = start().string(); },
         "Model directory not found"},
        {"non-data file deep inside",
         [this](json& r) { writeFile(model() / "transformer" / "README.md", ""); (void)r; },
         "Model directory contains a non-data file: README.md"},
        {"negative width", [](json& r) { r["width"] = -16; }, "Invalid width"},
        {"negative seed", [](json& r) { r["seed"] = -1; }, "Invalid seed"},
        {"quantize as text", [](json& r) { r["quantize"] = "4"; }, "Invalid quantize"},
        {"fractional steps", [](json& r) { r["steps"] = 4.5; }, "Invalid steps"},
        {"missing cache limit", [](json& r) { r.erase("cacheLimitMB"); }, "Invalid cacheLimitMB"},
        {"cache limit whose bytes overflow", [](json& r) { r["cacheLimitMB"] = maxCacheLimitMB + 1; },
         "Invalid cacheLimitMB"},
        {"largest cache limit", [](json& r) { r["cacheLimitMB"] = maxCacheLimitMB; }, ""},
        {"blank prompt", [](json& r) { r["prompt"] = " \t\n\u3000\u2028"; }, "Empty prompt"},
        {"output path number", [](json& r) { r["outputPath"] = 5; }, "Invalid outputPath"},
        {"relative output path", [](json& r) { r["outputPath"] = "out.png"; }, "Invalid outputPath"},
        {"output inside the model folder",
         [this](json& r) { r["outputPath"] = (model() / ".." / "model" / "x.png").string(); },
         "Output path must be outside the model directory"},
        {"output path climbing out of its folder",
         [this](json& r) { r["outputPath"] = (folder_ / "out" / ".." / ".." / "x.png").string(); },
         "Output path must not have a \"..\" component"},
        {"output path with a \"..\" that stays inside",
         [this](json& r) { r["outputPath"] = (folder_ / "out" / "sub" / ".." / "x.png").string(); },
         "Output path must not have a \"..\" component"},
        {"output path naming its folder", [this](json& r) { r["outputPath"] = (folder_ / "out" / ".").string(); },
         "Output path must name a file inside its folder"},
        {"output path ending in a slash", [this](json& r) { r["outputPath"] = (folder_ / "out").string() + "/"; },
         "Output path must name a file inside its folder"},
        {"output path with a \".\" component", [this](json& r) { r["outputPath"] = (folder_ / "out" / "." / "x.png").string(); },
         ""},
        {"only one starting-image key", [](json& r) { r["sourceImagePath"] = nullptr; r["imageStrength"] = 0.5; },
         "sourceImagePath and imageStrength must be set together"},
        {"starting image on z-image",
         [this](json& r) { r["sourceImagePath"] = start().string(); r["imageStrength"] = 0.5; },
         "Image input is not supported for model family 'z-image-turbo'"},
        {"starting image missing",
         [&](json& r) { r["family"] = klein; r["sourceImagePath"] = (folder_ / "none.png").string(); r["imageStrength"] = 0.5; },
         "Starting image not found or not readable"},
        {"strength of one",
         [&](json& r) { r["family"] = klein; r["sourceImagePath"] = start().string(); r["imageStrength"] = 1; },
         "Invalid imageStrength"},
        {"one step with a starting image",
         [&](json& r) { r["family"] = klein; r["sourceImagePath"] = start().string(); r["imageStrength"] = 0.5; r["steps"] = 1; },
         "A starting image needs at least 2 steps, with at least one left to change it"},
        {"text chunk key of 80 bytes", [](json& r) { r["textChunks"] = {{std::string(80, 'k'), "v"}}; },
         "Invalid textChunks"},
        {"text chunk keys that pass", [](json& r) { r["textChunks"] = {{"parameters", ""}, {" Comment  x", "v"}}; }, ""},
        {"guidance on klein", [&](json& r) { r["family"] = klein; r["guidance"] = 1; },
         "Guidance and a negative prompt are not supported for model family 'flux2-klein-4b'"},
        {"negative guidance", [](json& r) { r["family"] = "z-image-base"; r["guidance"] = -1; }, "Invalid guidance"},
        {"negative prompt number", [](json& r) { r["family"] = "z-image-base"; r["negativePrompt"] = 3; },
         "Invalid negativePrompt"},
        {"negative prompt, guidance rounds to 1",
         [](json& r) { r["family"] = "z-image-base"; r["negativePrompt"] = "blur"; r["guidance"] = 1.00000005; },
         "A negative prompt needs guidance above 1"},
        {"negative prompt with guidance", [](json& r) { r["family"] = "z-image-base"; r["negativePrompt"] = "blur"; r["guidance"] = 1.0000001; }, ""},
        {"quantize 8", [](json& r) { r["quantize"] = 8; },
         "Unsupported quantization 8: the native worker loads pre-quantized 4-bit models only"},
        {"turbo with 3 steps", [](json& r) { r["steps"] = 3; }, "Unsupported steps 3: the supported range is 4 to 12"},
        {"z-image side above 8192", [](json& r) { r["width"] = 8208; r["height"] = 1024; },
         "Unsupported size 8208x1024: both sides must be multiples of 16 from 16 to 8192"},
        {"klein 8192x16", [&](json& r) { r["family"] = klein; r["width"] = 8192; r["height"] = 16; }, ""},
        {"starting image is the job's partial file",
         [&](json& r) {
             writeFile(out() + ".partial", pngBytes(64, 64));
             r["family"] = klein; r["sourceImagePath"] = (folder_ / "out" / "." / "image.png.partial").string(); r["imageStrength"] = 0.5;
         },
         "Starting image must not be the job's own output or temporary file: " + out() + ".partial"},
        {"starting image of the wrong size",
         [&](json& r) { r["family"] = klein; r["sourceImagePath"] = start().string(); r["imageStrength"] = 0.5; r["width"] = 128; },
         "Starting image is not a prepared 128x64 8-bit RGB PNG (the native worker reads only the host's prepared copy): "
         "invalid input: prepared input must be exact-size, noninterlaced 8-bit RGB PNG"},
        {"prepared starting image", [&](json& r) { r["family"] = klein; r["sourceImagePath"] = start().string(); r["imageStrength"] = 0.5; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json request = base();
        c.change(request);
        auto message = check(request);
        if (c.message.empty()) EXPECT_EQ(message, std::nullopt);
        else EXPECT_EQ(message, c.message);
        std::filesystem::remove(model() / "transformer" / "README.md");
        std::filesystem::remove(out() + ".partial");
    }
}

TEST_F(GenerationRequestChecks, UpperCaseSuffixIsNotData) {
    writeFile(model() / "weights.SAFETENSORS", "");
    EXPECT_EQ(firstNonDataFile(model()), "weights.SAFETENSORS");
}

TEST_F(GenerationRequestChecks, OutputMatchingFindsLinksAndHardLinks) {
    writeFile(out(), "png");
    std::filesystem::create_hard_link(out(), folder_ / "hard.png");
    EXPECT_EQ(outputFileMatching((folder_ / "hard.png").string(), out()), out());
    writeFile(out() + ".preview", "jpg");
    std::filesystem::create_symlink(out() + ".preview", folder_ / "link.png");
    EXPECT_EQ(outputFileMatching((folder_ / "link.png").string(), out()), out() + ".preview");
    EXPECT_EQ(outputFileMatching(start().string(), out()), std::nullopt);
}

// A big-endian TIFF block with one orientation entry.
std::string exif(std::uint16_t orientation) {
    std::string t("MM\0*\0\0\0\x08", 8);
    t += std::string("\0\x01", 2);                              // one entry
    t += std::string("\x01\x12\0\x03\0\0\0\x01", 8);             // tag 0x0112, SHORT, count 1
    t += static_cast<char>(orientation >> 8);
    t += static_cast<char>(orientation & 0xFF);
    t += std::string(2, '\0');
    return t + std::string(4, '\0');                             // no next IFD
}

TEST_F(GenerationRequestChecks, PreparedStartingImageReaderTexts) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
#if LUMAGEN_WITH_KLEIN
    // The klein pipeline's reader, with the texts of its checks; the PNG summary's and the decoder's
    // errors come through as they are.
    const std::string invalid = "invalid input: ";
    const std::vector<Case> cases = {
        {"interlaced", pngBytes(64, 64, 2, 1), invalid + "prepared input must be exact-size, noninterlaced 8-bit RGB PNG"},
        {"alpha", pngBytes(64, 64, 6), invalid + "prepared input must be exact-size, noninterlaced 8-bit RGB PNG"},
        {"animated", pngBytes(64, 64, 2, 0, chunk("acTL", std::string(8, '\0'))), invalid + "one still PNG required"},
        {"jpeg", "\xff\xd8\xff\xe0 not a png, but long enough for a header", "start.png is not a PNG"},
        {"32 bytes", pngBytes(64, 64).substr(0, 32), "start.png is not a PNG"},
        {"truncated", pngBytes(64, 64).substr(0, 45), invalid + "truncated PNG chunk"},
        {"ends before IEND", pngBytes(64, 64).substr(0, 47), invalid + "invalid still PNG"},
        {"trailing bytes", pngBytes(64, 64) + "junk", invalid + "invalid still PNG"},
        {"rotated", pngBytes(64, 64, 2, 0, chunk("eXIf", exif(6))), invalid + "unprepared or malformed PNG EXIF orientation"},
        {"malformed EXIF", pngBytes(64, 64, 2, 0, chunk("eXIf", "MM\0*")), invalid + "unprepared or malformed PNG EXIF orientation"},
        {"pixel data that does not decode", pngBytes(64, 64), "cannot decode start.png"},
    };
#else
    const std::string invalid = "invalid input: ";
    const std::vector<Case> cases = {
        {"interlaced", pngBytes(64, 64, 2, 1), invalid + "prepared input must be exact-size, noninterlaced 8-bit RGB PNG"},
        {"alpha", pngBytes(64, 64, 6), invalid + "prepared input must be exact-size, noninterlaced 8-bit RGB PNG"},
        {"animated", pngBytes(64, 64, 2, 0, chunk("acTL", std::string(8, '\0'))), invalid + "one still PNG required"},
        {"jpeg", "\xff\xd8\xff\xe0 not a png", invalid + "prepared input must be a local PNG file"},
        {"truncated", pngBytes(64, 64).substr(0, 40), invalid + "truncated PNG chunk"},
        {"trailing bytes", pngBytes(64, 64) + "junk", invalid + "invalid PNG IEND"},
        {"rotated", pngBytes(64, 64, 2, 0, chunk("eXIf", exif(6))), invalid + "unprepared EXIF orientation"},
        {"malformed EXIF", pngBytes(64, 64, 2, 0, chunk("eXIf", "MM\0*")), invalid + "unprepared or malformed PNG EXIF orientation"},
        {"pixel data that does not decode", pngBytes(64, 64), invalid + "invalid still PNG"},
    };
#endif
    writeFile(start(), rgbPNG(64, 64, chunkWithCRC("eXIf", exif(1))));
    json upright = base();
    upright["family"] = "flux2-klein-9b";
    upright["sourceImagePath"] = start().string();
    upright["imageStrength"] = 0.5;
    EXPECT_EQ(check(upright), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(start(), c.bytes);
        json request = base();
        request["family"] = "flux2-klein-9b";
        request["sourceImagePath"] = start().string();
        request["imageStrength"] = 0.5;
        EXPECT_EQ(check(request), "Starting image is not a prepared 64x64 8-bit RGB PNG (the native worker reads only "
                                  "the host's prepared copy): " + c.text);
    }
}

}  // namespace
}  // namespace lumagen
