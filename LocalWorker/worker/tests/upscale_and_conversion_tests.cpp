// Upscale and conversion workers: their request checks, and the real binary with the simulated
// upscaler and converter.

#include <gtest/gtest.h>

#include <functional>

#include "LocalWorker/worker/convert_job.h"
#include "LocalWorker/worker/upscale_job.h"
#include "worker_test_support.h"

namespace lumagen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class UpscaleAndConversion : public WorkerTest {
protected:
    // The release folder gets nothing but an empty JSON object as its index. That is enough for
    // the simulated converter, whose snapshot check fails when this file is absent.
    void SetUp() override {
        WorkerTest::SetUp();
        writeFile(source(), rgbPNG(8, 8));
        fs::create_directories(release());
        writeFile(release() / "model_index.json", "{}");
    }
    fs::path source() const { return folder_ / "source.png"; }
    fs::path release() const { return folder_ / "release"; }
    // The parent folder "converted" is not created here, so a conversion starts without it and
    // leftovers() has to allow for its absence.
    fs::path destination() const { return folder_ / "converted" / "klein-9b"; }

    // Returns a request that passes all checks, so each override introduces just the fault under
    // test. Overrides replace whole top-level values, so a new textChunks object drops the default
    // one.
    json upscale(const std::string& jobID, const json& overrides = json::object()) const {
        json r = {{"type", "upscale"},   {"version", 2},        {"jobID", jobID},
                  {"family", "seedvr2-3b"}, {"modelDirectory", modelDirectory().string()},
                  {"sourceImagePath", source().string()}, {"scale", 2}, {"softness", 0.5}, {"seed", 3},
                  {"outputPath", output(jobID + ".png").string()}, {"cacheLimitMB", 4096},
                  {"textChunks", {{"parameters", "upscaled"}}}};
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }
    // The job ID is "c" unless overridden, which is why the conversion tests look up their events
    // under that name.
    json conversion(const std::string& mode, const json& overrides = json::object()) const {
        json r = {{"type", "convert"}, {"version", 2}, {"jobID", "c"}, {"family", "flux2-klein-9b"},
                  {"sourceDirectory", release().string()}, {"destinationDirectory", destination().string()},
                  {"mode", mode}};
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }
    // The checks take the worker's own JSON type, so the request is turned into text and parsed
    // again. The result is dereferenced without a test, so j must be a JSON object.
    static JSONValue::Object object(const json& j) { return JSONValue::parse(j.dump())->asObject(); }

    // Lists the temporary folders a conversion keeps beside its destination. Tests use it both to
    // see that a conversion has begun and to check that nothing stays behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // A directory iterator throws on a missing folder, and the parent does not exist until a
        // conversion has created it.
        if (!fs::exists(destination().parent_path())) return out;
        for (const auto& entry : fs::directory_iterator(destination().parent_path()))
            if (entry.path().filename().string().rfind(".klein-9b.converting-", 0) == 0)
                out.push_back(entry.path().filename().string());
        return out;
    }
};

TEST_F(UpscaleAndConversion, UpscaleChecksInOrder) {
    // This file serves the accepted request at the end: an output path that already exists is no
    // reason to refuse an upscale.
    writeFile(output("exists.png"), "x");
    // linked.png itself does not exist and is not the source. Only its ".preview" companion points
    // there, so the refusal proves that companion paths are resolved too.
    fs::create_symlink(source(), output("linked.png").string() + ".preview");
    struct Case {
        const char* name;
        json overrides;
        std::string message;
    };
    // The first case has two faults, and the version message must win over the one for the job ID.
    // The others have one fault each. A softness given as text is refused, not converted, and
    // scale 1.0 is refused, so the lower bound is exclusive.
    const std::vector<Case> cases = {
        {"version 1 before the job id", {{"version", 1}, {"jobID", 5}}, "Unsupported contract version 1"},
        {"integer job id", {{"jobID", 5}}, "Invalid request"},
        {"other family", {{"family", "seedvr2-7b"}}, "Unsupported upscale model 'seedvr2-7b'"},
        {"model folder missing", {{"modelDirectory", (folder_ / "none").string()}}, "Model directory not found"},
        {"source missing", {{"sourceImagePath", (folder_ / "none.png").string()}}, "Source image not found or not readable"},
        {"scale 1.0", {{"scale", 1.0}}, "Invalid scale"},
        {"softness above 1", {{"softness", 1.01}}, "Invalid softness"},
        {"softness as text", {{"softness", "0.5"}}, "Invalid softness"},
        {"fractional seed", {{"seed", 3.5}}, "Invalid seed"},
        {"negative cache limit", {{"cacheLimitMB", -1}}, "Invalid cacheLimitMB"},
        {"relative output", {{"outputPath", "out.png"}}, "Invalid outputPath"},
        {"output in the model folder", {{"outputPath", (modelDirectory() / "up.png").string()}},
         "Output path must be outside the model directory"},
        {"preview companion links to the source", {{"outputPath", output("linked.png").string()}},
         "The output must not replace the source image"},
        {"bad text chunk key", {{"textChunks", {{"k\tey", "v"}}}}, "Invalid textChunks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is called directly, without starting a worker, so each case tests only the
        // request checks.
        auto result = parseUpscaleRequest(object(upscale("u", c.overrides)));
        ASSERT_TRUE(std::holds_alternative<UpscaleFailure>(result));
        EXPECT_EQ(std::get<UpscaleFailure>(result).message, c.message);
    }
    // Softness 0 is the lower end of the range and must be accepted. With textChunks removed, the
    // parser has to supply an empty set.
    json minimal = upscale("u", {{"softness", 0}, {"outputPath", output("exists.png").string()}});
    minimal.erase("textChunks");
    auto accepted = parseUpscaleRequest(object(minimal));
    ASSERT_TRUE(std::holds_alternative<LocalWorkerUpscaleRequest>(accepted));
    const auto& request = std::get<LocalWorkerUpscaleRequest>(accepted);
    // The request holds the integer 2, and the parser must accept it as the number 2.0.
    EXPECT_EQ(request.scale, 2.0);
    EXPECT_EQ(request.softness, 0.0);
    EXPECT_TRUE(request.textChunks.empty());
}

TEST_F(UpscaleAndConversion, ConvertChecksInOrder) {
    // Because the destination already exists, every case below carries that fault as well. The
    // other messages can only appear if their checks run first, and the last case shows what
    // remains when nothing else is wrong.
    fs::create_directories(destination());
    struct Case {
        const char* name;
        std::string mode;
        json overrides;
        std::string code;
        std::string message;
    };
    // The relative source case also has a relative destination, so its message proves that the
    // source is checked first.
    const std::vector<Case> cases = {
        {"version 3", "convert", {{"version", 3}}, "invalid_request", "Unsupported contract version 3"},
        {"no version", "convert", {{"version", nullptr}}, "invalid_request", "Unsupported contract version None"},
        {"integer job id", "convert", {{"jobID", 1}}, "invalid_request", "Invalid request"},
        {"4B family", "convert", {{"family", "flux2-klein-4b"}}, "unsupported_family",
         "Unsupported model family 'flux2-klein-4b': only flux2-klein-9b can be converted"},
        {"mode", "copy", json::object(), "invalid_request", "Invalid mode"},
        {"relative source", "convert", {{"sourceDirectory", "release"}, {"destinationDirectory", "x"}}, "invalid_request",
         "Invalid sourceDirectory"},
        {"relative destination", "convert", {{"destinationDirectory", "x"}}, "invalid_request", "Invalid destinationDirectory"},
        {"source is a file", "convert", {{"sourceDirectory", source().string()}}, "source_not_found", "Source directory not found"},
        {"destination exists", "convert", json::object(), "output_exists", "Destination already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json request = conversion(c.mode, c.overrides);
        // Overrides can set a key but not remove one, so a null version stands for "leave it out".
        // The check then reports the missing version as None.
        if (request["version"].is_null()) request.erase("version");
        auto result = validateConvertRequest(object(request));
        ASSERT_TRUE(std::holds_alternative<ConvertFailure>(result));
        EXPECT_EQ(rawValue(std::get<ConvertFailure>(result).code), c.code);
        EXPECT_EQ(std::get<ConvertFailure>(result).message(), c.message);
    }
    // Validation writes nothing to the destination, so the existing folder that stops "convert"
    // does not stop "validate".
    EXPECT_TRUE(std::holds_alternative<LocalWorkerConvertRequest>(validateConvertRequest(object(conversion("validate")))));
}

TEST_F(UpscaleAndConversion, UpscaleWorkerEventOrderAndOutput) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_UPSCALE_MS", "10"}}));
    worker.sendLine(upscale("u"));
    auto done = worker.waitForTerminal("u");
    ASSERT_TRUE(done);
    EXPECT_EQ(worker.eventNames("u"), (std::vector<std::string>{"started", "loaded", "progress", "done"}));
    auto events = worker.eventsOf("u");
    EXPECT_EQ(events[0]["metal"], false);
    EXPECT_EQ(events[2]["step"], 1);
    EXPECT_EQ(events[2]["total"], 1);
    EXPECT_EQ((*done)["outputPath"], output("u.png").string());
    EXPECT_EQ(worker.waitForExit(), 0);
    std::string png = readFile(output("u.png"));
    // The text chunk adds 12 bytes for length, type and checksum, 10 for the keyword, 5 for the
    // zero bytes between keyword and text, and 8 for the text. With the 68 bytes of the rest of
    // the image that makes 103, so an extra or missing chunk would show.
    EXPECT_EQ(png.size(), 68u + 12 + std::string("parameters").size() + 5 + std::string("upscaled").size());
    EXPECT_NE(png.find("iTXtparameters"), std::string::npos);
    // The search string spans three lines, so the phases must appear in this order with no other
    // output between them.
    EXPECT_NE(worker.standardError().find("phase: load\nphase: upscale\nphase: publish\n"), std::string::npos);
}

TEST_F(UpscaleAndConversion, UpscaleWorkerRefusalFailureAndCancel) {
    {
        LumagenProcess worker(environment());
        worker.sendLine(upscale("r", {{"scale", 1}}));
        EXPECT_EQ(worker.waitForExit(), 1);
        // The request is refused before the job starts, so "started" is not sent.
        EXPECT_EQ(worker.eventNames("r"), std::vector<std::string>{"error"});
    }
    {
        LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_FAIL_AT", "1"}}));
        worker.sendLine(upscale("f"));
        EXPECT_EQ(worker.waitForExit(), 1);
        // The simulated failure comes after loading, so the job reports "loaded" but no progress.
        EXPECT_EQ(worker.eventNames("f"), (std::vector<std::string>{"started", "loaded", "error"}));
        EXPECT_EQ(worker.eventsOf("f").back()["message"], "FakeFailure: fake engine failure");
        EXPECT_FALSE(fs::exists(output("f.png")));
    }
    {
        // The two-second load leaves time for the cancel to arrive before loading ends.
        LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_LOAD_MS", "2000"}}));
        worker.sendLine(upscale("c"));
        // "phase: load" comes after the check that follows "started": the cancel lands in the load.
        ASSERT_TRUE(worker.waitForStandardError("phase: load\n"));
        worker.sendLine(cancel());
        EXPECT_EQ(worker.waitForExit(), 0);
        // A cancel during the load does not cut it short: "loaded" is still reported, and the job
        // ends before any progress.
        EXPECT_EQ(worker.eventNames("c"), (std::vector<std::string>{"started", "loaded", "cancelled"}));
        EXPECT_FALSE(fs::exists(output("c.png")));
    }
    {
        // Without the simulated engine the real upscaler loads the folder, which holds no SeedVR2 weights
        // (or, in a build without the tensor layer, reports that it is not built in).
        auto env = environment();
        env.erase("VARDEL_WORKER_FAKE_ENGINE");
        // This requests the metrics line that the last check of this block looks for.
        env["VARDEL_WORKER_MLX_METRICS"] = "1";
#if LUMAGEN_WITH_SEEDVR2
        {
            // The released architecture does not run on the build's random stand-in embedding: without
            // the real one in the model folder, that is the answer.
            LumagenProcess refused(env);
            refused.sendLine(upscale("e"));
            EXPECT_EQ(refused.waitForExit(), 1);
            EXPECT_EQ(refused.eventsOf("e").back()["message"],
                      "SeedVR2Error: SeedVR2 weights: the bundled pos_emb.safetensors is missing");
        }
        // An embedding installed with the model (zeros of the released layout) comes first.
        {
            // The data takes 58 * 5120 values of 2 bytes, which is 593920, the end offset in the
            // header. Spaces then pad the header to a multiple of 8 bytes. The padding must come
            // before the length is written, since the length counts it.
            std::string header = R"({"embedding":{"dtype":"F16","shape":[58,5120],"data_offsets":[0,593920]}})";
            while (header.size() % 8 != 0) header.push_back(' ');
            std::string bytes;
            // A safetensors file begins with the header's length as a 64-bit little-endian number,
            // so the lowest byte goes first.
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
            bytes += header + std::string(593920, '\0');
            fs::create_directories(modelDirectory());
            writeFile(modelDirectory() / "pos_emb.safetensors", bytes);
        }
#endif
        LumagenProcess worker(env);
        // With the embedding in place the load gets one step further and stops at the missing
        // transformer file instead.
        worker.sendLine(upscale("n"));
        EXPECT_EQ(worker.waitForExit(), 1);
        EXPECT_EQ(worker.eventNames("n"), (std::vector<std::string>{"started", "error"}));
#if LUMAGEN_WITH_SEEDVR2
        EXPECT_EQ(worker.eventsOf("n").back()["message"],
                  "SeedVR2Error: SeedVR2 weights: seedvr2_ema_3b_fp16.safetensors is missing from " +
                      modelDirectory().string());
#else
        EXPECT_EQ(worker.eventsOf("n").back()["message"],
                  "EngineUnavailable: the SeedVR2 upscaler is not built into this worker");
#endif
        // The metrics line is written although the job failed, so the measurement does not depend
        // on success.
        EXPECT_NE(worker.standardError().find(R"(metrics: {"label":"after-job","activeBytes":)"), std::string::npos);
    }
}

TEST_F(UpscaleAndConversion, ConversionWorkerValidateAndConvert) {
    auto env = environment({{"VARDEL_WORKER_FAKE_CONVERT", "1"}, {"VARDEL_WORKER_FAKE_CONVERT_MS", "100"}});
    {
        LumagenProcess worker(env);
        worker.sendLine(conversion("validate"));
        EXPECT_EQ(worker.waitForExit(), 0);
        auto events = worker.eventsOf("c");
        // Validation answers with a single event and sends no progress.
        ASSERT_EQ(events.size(), 1u);
        // The whole object is compared, so an added or missing field fails the test too.
        EXPECT_EQ(events[0], (json{{"version", 2}, {"jobID", "c"}, {"event", "validated"},
                                   {"variant", "flux2-klein-9b"}, {"requiredBytes", 4096}}));
    }
    {
        LumagenProcess worker(env);
        worker.sendLine(conversion("convert"));
        EXPECT_EQ(worker.waitForExit(), 0);
        auto events = worker.eventsOf("c");
        // One inspect report, 20 convert reports and "done" make 22. The count is asserted first
        // because the checks below index up to 21.
        ASSERT_EQ(events.size(), 22u);
        EXPECT_EQ(events[0]["phase"], "inspect");
        EXPECT_EQ(events[0]["completedBytes"], 0);
        EXPECT_EQ(events[0]["totalBytes"], 2000);
        for (int i = 1; i <= 20; ++i) {
            EXPECT_EQ(events[i]["phase"], "convert");
            // Progress grows by 100 bytes per report, from 100 to 2000, so the last report reaches
            // the totalBytes announced by the inspect report.
            EXPECT_EQ(events[i]["completedBytes"], i * 100);
        }
        EXPECT_EQ(events[21]["event"], "done");
        EXPECT_EQ(events[21]["outputPath"], destination().string());
        // This is the size of the written weights.bin, not the 2000 bytes that the progress
        // reports count.
        EXPECT_EQ(events[21]["outputBytes"], 4096);
        EXPECT_TRUE(events[21]["durationMS"].is_number_integer());
        EXPECT_GT(events[21]["peakFootprint"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(readFile(destination() / "weights.bin"), std::string(4096, '\0'));
        // The temporary folder must be gone once the result is at its destination.
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(UpscaleAndConversion, ConversionWorkerFailuresCancelAndGrace) {
    auto env = environment({{"VARDEL_WORKER_FAKE_CONVERT", "1"}});
    {
        // The index is removed only for this block and written back at its end, because the later
        // blocks need a release that passes inspection.
        fs::remove(release() / "model_index.json");
        LumagenProcess worker(env);
        worker.sendLine(conversion("convert"));
        EXPECT_EQ(worker.waitForExit(), 1);
        auto last = worker.eventsOf("c").back();
        EXPECT_EQ(last["code"], "not_klein");
        EXPECT_EQ(last["message"], "not a FLUX.2 Klein snapshot: model_index.json is missing");
        writeFile(release() / "model_index.json", "{}");
    }
    {
        LumagenProcess worker(env);
        worker.sendLine(conversion("convert", {{"jobID", 9}}));
        EXPECT_EQ(worker.waitForExit(), 1);
        // The integer job ID is reported as the text "9", so the event is taken from the full list
        // and not looked up under "c". Even a refused request thus gets an answer the sender can
        // match.
        EXPECT_EQ(worker.events().back(), (json{{"version", 2}, {"jobID", "9"}, {"event", "error"},
                                                {"code", "invalid_request"}, {"message", "Invalid request"}}));
    }
    {
        // The conversion would run for 20 seconds, so the cancel is certain to arrive while it is
        // busy. These settings stay in env for the next block, which overrides the duration.
        env["VARDEL_WORKER_FAKE_CONVERT_MS"] = "20000";
        env["VARDEL_WORKER_FAKE_CONVERT_STUCK_MS"] = "100";
        LumagenProcess worker(env);
        worker.sendLine(conversion("convert"));
        // The first progress event proves that the converter is running, so the cancel does not
        // meet a job that has yet to start.
        ASSERT_TRUE(worker.waitForEvent("c", "convertProgress"));
        worker.sendLine(cancel());
        EXPECT_EQ(worker.waitForExit(), 0);
        EXPECT_EQ(worker.eventsOf("c").back()["event"], "cancelled");
        EXPECT_FALSE(fs::exists(destination()));
        EXPECT_TRUE(leftovers().empty());
    }
    {
        // The parent goes away while the converter is busy: the grace timer cleans up and reports.
        env["VARDEL_WORKER_FAKE_CONVERT_MS"] = "600000";
        // With a 200 ms grace period the test ends quickly, although the conversion itself would
        // take ten minutes.
        env["VARDEL_WORKER_PARENT_GRACE_MS"] = "200";
        LumagenProcess worker(env);
        worker.sendLine(conversion("convert"));
        // The temporary folder appears right after the inspect report.
        auto deadline = std::chrono::steady_clock::now() + defaultWait;
        while (leftovers().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        // The folder must exist before the input is closed. Otherwise the final check for
        // leftovers would pass without any cleanup having taken place.
        ASSERT_EQ(leftovers().size(), 1u);
        // Closing the worker's input is how the test makes the host disappear. No cancel is sent,
        // so the worker has to notice the end of input itself.
        worker.closeInput();
        // Status 3 sets this ending apart from a normal end or cancel (0) and from a refused or
        // failed job (1).
        EXPECT_EQ(worker.waitForExit(), 3);
        EXPECT_EQ(worker.eventsOf("c").back(), (json{{"version", 2}, {"jobID", "c"}, {"event", "error"},
                                                     {"code", "internal"},
                                                     {"message", "Worker stopped: the host went away"}}));
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(fs::exists(destination()));
    }
}

}  // namespace
}  // namespace lumagen::testing
