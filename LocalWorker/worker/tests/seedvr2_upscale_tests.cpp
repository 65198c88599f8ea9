// The real lumagen binary with the SeedVR2 upscaler on a tiny random model of the released structure:
// the upscale job's events and output, repeatability, cancellation, and sources and model folders that
// must be refused.

#if LUMAGEN_WITH_SEEDVR2

#include <gtest/gtest.h>

#include "LocalWorker/SeedVR2/seedvr2_layout.h"
#include "LocalWorker/SeedVR2/testing/seedvr2_test_weights.h"
#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/tensor/tests/test_parallelism.h"
#include "worker_test_support.h"

namespace lumagen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One tiny model folder for the whole process.
const fs::path& tinyModelFolder() {
    // The folder is built on first use, and function-local statics keep it until the process
    // exits. The order of the two statics matters: the path must exist before the model is written
    // into it. Every test shares this folder, so a test that needs a damaged model works on a
    // copy.
    static TemporaryFolder folder;
    static const bool written = [] {
        SeedVR2TestWeights::writeModel(folder.path(), SeedVR2Architecture::tiny(), 21);
        return true;
    }();
    (void)written;
    return folder.path();
}

// The pixels depend only on the seed and the size, so a test gets the same source on each run. A
// 48 x 40 image takes 48 * 40 * 3 = 5760 bytes.
std::string randomPNG(std::int64_t width, std::int64_t height, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height * 3));
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short cycles.
        // Unsigned arithmetic wraps, so overflow is well defined here.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    const auto png = ImageOutput::pngData(ImageOutput::RGBImage(width, height, std::move(bytes)));
    return {png.begin(), png.end()};
}

// A PNG whose header claims a size its data does not hold: only a check made before decoding can
// answer with anything but a decoding failure.
std::string headerOnlyPNG(std::uint32_t width, std::uint32_t height) {
    // IHDR stores width and height as big-endian 32-bit numbers, so 100000 (0x000186A0) becomes
    // the bytes 00 01 86 A0.
    std::string ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0}) ihdr += static_cast<char>(v >> shift);
    // Bit depth 8 and colour type 2 (RGB), then zero for compression, filter and interlace, which
    // completes the 13 bytes of an IHDR.
    ihdr += std::string{8, 2, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunkWithCRC("IHDR", ihdr) + chunkWithCRC("IDAT", "xx") +
           chunkWithCRC("IEND", "");
}

class RealUpscale : public WorkerTest {
protected:
    // The base class is set up first, before source() is used. The sizes 96 x 80 expected in the
    // first test follow from these 48 x 40 pixels.
    void SetUp() override {
        WorkerTest::SetUp();
        writeFile(source(), randomPNG(48, 40, 1));
    }
    fs::path source() const { return folder_ / "source.png"; }

    std::map<std::string, std::string> realEnvironment() const {
        // Idle OpenMP threads sleep instead of spinning: test programs run side by side on few cores.
        auto env = environment({{"VARDEL_WORKER_SEEDVR2_ARCHITECTURE", "tiny"},
                                {"VARDEL_WORKER_THREADS", parallelThreadsText},
                                {"OMP_WAIT_POLICY", "PASSIVE"}});
        // With this variable set the worker would run its simulated engine, and these tests would
        // never reach the real upscaler.
        env.erase("VARDEL_WORKER_FAKE_ENGINE");
        return env;
    }

    // Builds a complete valid request, so a test names only what it changes. The output file is
    // named after the job ID, which keeps the results of several runs in one test apart.
    json request(const std::string& jobID, const json& overrides = json::object()) const {
        json r = {{"type", "upscale"},       {"version", 2},           {"jobID", jobID},
                  {"family", "seedvr2-3b"},  {"modelDirectory", tinyModelFolder().string()},
                  {"sourceImagePath", source().string()}, {"scale", 2}, {"softness", 0.25}, {"seed", 5},
                  {"outputPath", output(jobID + ".png").string()}, {"cacheLimitMB", 0},
                  {"textChunks", {{"parameters", "a lighthouse, upscaled"}, {"Software", "Vardel"}}}};
        // Overrides replace whole top-level values and do not merge nested objects. A null
        // override, as from an empty brace list in a case table, iterates over nothing and leaves
        // the request as it is.
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }

    // Runs one upscale worker to its end; returns its exit status.
    int run(const json& r, std::vector<std::string>* names = nullptr, std::string* lastMessage = nullptr) {
        // Each call starts a fresh process, so no loaded model or random state carries over from
        // one run to the next.
        LumagenProcess worker(realEnvironment());
        worker.sendLine(r);
        const std::string jobID = r["jobID"];
        auto terminal = worker.waitForTerminal(jobID, std::chrono::seconds(120));
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns int. The code below must therefore cope with a missing terminal event.
        EXPECT_TRUE(terminal) << worker.standardError();
        if (names) *names = worker.eventNames(jobID);
        // A terminal event without a message gives an empty string. If no terminal event came, the
        // caller's string stays as it was.
        if (lastMessage && terminal) *lastMessage = (*terminal).value("message", "");
        return worker.waitForExit();
    }
};

TEST_F(RealUpscale, EventsOutputTextChunksAndRepeatability) {
    LumagenProcess worker(realEnvironment());
    worker.sendLine(request("u"));
    auto done = worker.waitForTerminal("u", std::chrono::seconds(120));
    ASSERT_TRUE(done) << worker.standardError();
    // This stops the test on a mismatch, because the checks below index the events by position.
    ASSERT_EQ(worker.eventNames("u"), (std::vector<std::string>{"started", "loaded", "progress", "done"}))
        << worker.eventsOf("u").back().dump();
    const auto events = worker.eventsOf("u");
    EXPECT_EQ(events[0]["metal"], false);
    EXPECT_EQ(events[2]["step"], 1);
    EXPECT_EQ(events[2]["total"], 1);
    EXPECT_EQ((*done)["outputPath"], output("u.png").string());
    EXPECT_GT((*done)["peakFootprint"].get<std::int64_t>(), 0);
    EXPECT_EQ(worker.waitForExit(), 0);

    // 48 x 40 at scale 2: shortest side 80, so 96 x 80, 8-bit RGB, with the request's text chunks.
    const auto image = ImageOutput::readRGBPNG(output("u.png"));
    EXPECT_EQ(image.width(), 96);
    EXPECT_EQ(image.height(), 80);
    const std::string png = readFile(output("u.png"));
    // In an iTXt chunk five zero bytes stand between keyword and text: the keyword's terminator,
    // the compression flag, the compression method, and the terminators of the empty language tag
    // and translated keyword. They are built by count because a string literal would end at the
    // first zero.
    EXPECT_NE(png.find("iTXtparameters" + std::string(5, '\0') + "a lighthouse, upscaled"), std::string::npos);
    EXPECT_NE(png.find("iTXtSoftware"), std::string::npos);
    EXPECT_LT(png.find("iTXtparameters"), png.find("IDAT"));
    EXPECT_FALSE(fs::exists(output("u.png").string() + ".partial"));

    // The same seed gives the same bytes; another seed does not.
    ASSERT_EQ(run(request("again", {{"outputPath", output("again.png").string()}})), 0);
    // Whole files are compared, text chunks included. That works because both requests carry the
    // same chunks and neither the job ID nor the output path reaches the file.
    EXPECT_EQ(readFile(output("again.png")), png);
    ASSERT_EQ(run(request("other", {{"seed", 6}})), 0);
    EXPECT_NE(readFile(output("other.png")), png);
}

TEST_F(RealUpscale, CancelDuringTheUpscale) {
    // 256 x 256 at scale 2 takes the tiny model long enough for a cancel sent at "loaded" to land.
    writeFile(source(), randomPNG(256, 256, 2));
    LumagenProcess worker(realEnvironment());
    worker.sendLine(request("c"));
    // Waiting for "loaded" places the cancel after the load, so it has to interrupt the upscale
    // itself.
    ASSERT_TRUE(worker.waitForEvent("c", "loaded", std::chrono::seconds(60)));
    worker.sendLine(cancel());
    auto terminal = worker.waitForTerminal("c", std::chrono::seconds(120));
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["event"], "cancelled") << terminal->dump();
    // A cancelled job is a normal end with status 0, while refused and failed jobs end with 1.
    EXPECT_EQ(worker.waitForExit(), 0);
    EXPECT_FALSE(fs::exists(output("c.png")));
    EXPECT_FALSE(fs::exists(output("c.png").string() + ".partial"));
}

TEST_F(RealUpscale, SourcesRefusedBeforeTheyAreDecoded) {
    // Each case spoils either the source file, through write, or the request, through overrides.
    // The event list tells the two apart: a bad request is answered with "error" alone, a bad
    // source only after "started" and "loaded".
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
        json overrides;
        std::vector<std::string> events;
        std::string message;
    };
    // The sizes are chosen to hit one limit each. 100000 x 100000 is far over the pixel limit,
    // while 6000 x 5000 is only 30 million pixels but doubles to a shortest side of 10000, over
    // 8192. 1100 x 8 doubles to 2200 x 16, which is small but 137.5 : 1.
    const Case cases[] = {
        {"a PNG bomb", [](const fs::path& p) { writeFile(p, headerOnlyPNG(100000, 100000)); }, {},
         {"started", "loaded", "error"},
         "ImageError: source.png: 100000 x 100000 pixels exceed the limit of 67108864 pixels"},
        {"an output beyond 8192 pixels", [](const fs::path& p) { writeFile(p, headerOnlyPNG(6000, 5000)); }, {},
         {"started", "loaded", "error"},
         "SeedVR2Error: SeedVR2 request: the scale factor 2.0 would make the shortest side larger than 8192 pixels"},
        {"an aspect ratio beyond the position tables", [](const fs::path& p) { writeFile(p, headerOnlyPNG(1100, 8)); },
         {}, {"started", "loaded", "error"},
         "SeedVR2Error: SeedVR2 request: the output would be 2200 x 16, too elongated for the transformer's position "
         "tables (attention windows of at most 128 tokens per side, about 41 : 1)"},
        {"a file too large to be a source",
         [](const fs::path& p) {
             // The header claims a harmless 64 x 64, so only the file's own size can cause the
             // refusal. 300 << 20 is 314572800 bytes, against a limit of 256 << 20.
             writeFile(p, headerOnlyPNG(64, 64));
             fs::resize_file(p, 300u << 20);
         },
         {}, {"started", "loaded", "error"}, "ImageError: source.png: 314572800 bytes exceed the limit of 268435456 bytes"},
        {"not an image", [](const fs::path& p) { writeFile(p, "plain text, not a picture"); }, {},
         {"started", "loaded", "error"}, "ImageError: cannot decode source.png"},
        {"scale 1", [](const fs::path&) {}, {{"scale", 1}}, {"error"}, "Invalid scale"},
        {"scale below 1", [](const fs::path&) {}, {{"scale", 0.5}}, {"error"}, "Invalid scale"},
        {"softness above 1", [](const fs::path&) {}, {{"softness", 1.5}}, {"error"}, "Invalid softness"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good source is restored before each case, so the cases that change only the request do
        // not inherit the previous case's bad file.
        writeFile(source(), randomPNG(16, 16, 3));
        c.write(source());
        std::vector<std::string> names;
        std::string message;
        EXPECT_EQ(run(request("b", c.overrides), &names, &message), 1);
        EXPECT_EQ(names, c.events);
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(fs::exists(output("b.png")));
    }
}

TEST_F(RealUpscale, ModelFoldersThatDoNotLoad) {
    TemporaryFolder models;
    // A shard with one tensor of the wrong shape.
    const fs::path wrong = models / "wrong";
    fs::create_directories(wrong);
    auto layout = SeedVR2Layout::transformer(SeedVR2Architecture::tiny());
    // One bias is made a single element shorter and the file is written from the changed layout.
    // The tensor is thus stored consistently and differs only from what the loader expects.
    layout["txt_in.bias"].shape = {255};
    SeedVR2TestWeights::writeFile(wrong / SeedVR2Layout::transformerFile, layout, 1);
    // The second weight file is a good copy, so the changed shape is the only thing left to
    // report.
    fs::copy_file(tinyModelFolder() / SeedVR2Layout::vaeFile, wrong / SeedVR2Layout::vaeFile);
    // A folder without the transformer.
    const fs::path partial = models / "partial";
    fs::create_directories(partial);
    fs::copy_file(tinyModelFolder() / SeedVR2Layout::vaeFile, partial / SeedVR2Layout::vaeFile);
    const std::pair<fs::path, std::string> cases[] = {
        {wrong,
         "SeedVR2Error: SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors: txt_in.bias is F16 [255], expected F16 [256]"},
        {partial, "SeedVR2Error: SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors is missing from " + partial.string()},
    };
    for (const auto& [folder, expected] : cases) {
        std::vector<std::string> names;
        std::string message;
        EXPECT_EQ(run(request("m", {{"modelDirectory", folder.string()}}), &names, &message), 1);
        // Both folders fail while loading, so "started" is sent but "loaded" is not.
        EXPECT_EQ(names, (std::vector<std::string>{"started", "error"}));
        EXPECT_EQ(message, expected);
    }
}

TEST_F(RealUpscale, TheWeightsArePinnedByTheSizesTheRequestCarries) {
    // The sizes the program read from the hub for the two weight files, and the commit.
    const std::string revision(40, '7');
    // The sizes are the real ones, but the digest is just a well-formed string of 64 characters.
    // The first run completes with it, which shows that the load compares sizes and not digests.
    json pins = {{"revision", revision}, {"files", json::object()}};
    for (const char* name : {SeedVR2Layout::transformerFile, SeedVR2Layout::vaeFile})
        pins["files"][name] = {{"size", static_cast<std::int64_t>(fs::file_size(tinyModelFolder() / name))},
                               {"sha256", std::string(64, 'e')}};
    std::vector<std::string> names;
    EXPECT_EQ(run(request("p", {{"pins", pins}}), &names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"started", "loaded", "progress", "done"}));

    // A transformer file that grew after it was checked is refused before it is read.
    TemporaryFolder models;
    const fs::path grown = models / "grown";
    // The growth is made on a copy, because the tiny model folder is shared by the other tests.
    fs::copy(tinyModelFolder(), grown, fs::copy_options::recursive);
    const auto size = fs::file_size(grown / SeedVR2Layout::transformerFile);
    // The pins still hold the old size, so the message must name size + 64 as found and size as
    // expected.
    fs::resize_file(grown / SeedVR2Layout::transformerFile, size + 64);
    std::string message;
    EXPECT_EQ(run(request("g", {{"pins", pins}, {"modelDirectory", grown.string()}}), &names, &message), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"started", "error"}));
    EXPECT_EQ(message, "SeedVR2Error: SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors is " + std::to_string(size + 64) +
                           " bytes, expected " + std::to_string(size) + " (revision " + revision + ")");

    // Pins that cannot be checked with are refused with the request.
    json bad = pins;
    // Only one digest is malformed, and the worker answers before "started", as it does for other
    // invalid requests.
    bad["files"][SeedVR2Layout::vaeFile]["sha256"] = "not a digest";
    EXPECT_EQ(run(request("x", {{"pins", bad}}), &names, &message), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"error"}));
    EXPECT_EQ(message, "Invalid pins");
}

}  // namespace
}  // namespace lumagen::testing

#endif
