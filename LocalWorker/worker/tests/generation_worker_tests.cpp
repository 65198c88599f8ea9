// Black-box tests of generation workers: the real lumagen binary with the simulated engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <png.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "worker_test_support.h"

namespace lumagen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Text chunks of a PNG file, read by libpng.
// Reads the whole PNG; false when libpng gave up on it. The frame that holds the setjmp point keeps
// no objects with destructors and changes nothing a longjmp back to it would leave undefined.
bool readWholePNG(png_structp png, png_infop info, FILE* file) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

std::map<std::string, std::string> pngTextChunks(const fs::path& path) {
    std::map<std::string, std::string> out;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (readWholePNG(png, info, file)) {
        png_textp texts = nullptr;
        int count = png_get_text(png, info, &texts, nullptr);
        for (int i = 0; i < count; ++i)
            out[texts[i].key] = std::string(texts[i].text, texts[i].itxt_length ? texts[i].itxt_length : texts[i].text_length);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return out;
}

using GenerationWorker = WorkerTest;

TEST_F(GenerationWorker, EventOrderPhasesAndPublishedOutput) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_LOAD_MS", "20"}}));
    const std::string chunks = "Steps: 4, Sampler: Euler, Seed: 7 — ü";
    worker.sendLine(generation("g1", {{"preview", true},
                                      {"textChunks", {{"parameters", chunks}, {"XML:com.adobe.xmp", "<x/>"}}},
                                      {"comment", "ignored"}}));
    auto done = worker.waitForTerminal("g1");
    ASSERT_TRUE(done);
    EXPECT_EQ(worker.eventNames("g1"),
              (std::vector<std::string>{"started", "loaded", "progress", "preview", "progress", "preview", "progress",
                                        "preview", "progress", "done"}));
    auto events = worker.eventsOf("g1");
    EXPECT_EQ(events[0]["metal"], false);
    EXPECT_GE(events[1]["loadMS"].get<std::int64_t>(), 20);
    EXPECT_EQ(events[3]["path"], output("g1.png").string() + ".preview");
    EXPECT_EQ(events[8]["step"], 4);
    EXPECT_EQ(events[8]["total"], 4);
    EXPECT_EQ((*done)["event"], "done");
    EXPECT_EQ((*done)["outputPath"], output("g1.png").string());
    EXPECT_EQ((*done)["loadMS"], events[1]["loadMS"]);
    EXPECT_TRUE((*done)["generationMS"].is_number_integer());
    EXPECT_GT((*done)["peakFootprint"].get<std::uint64_t>(), 0u);
    // Wire form of one line, byte for byte.
    auto lines = worker.rawOutputLines();
    EXPECT_EQ(lines[2], R"({"event":"progress","jobID":"g1","step":1,"total":4,"version":2})");
    EXPECT_NE(lines.back().find("\"outputPath\":\"" + output("g1.png").string() + "\""), std::string::npos);

    // Without reuse the worker exits after its job.
    EXPECT_EQ(worker.waitForExit(), 0);
    EXPECT_EQ(pngTextChunks(output("g1.png")),
              (std::map<std::string, std::string>{{"XML:com.adobe.xmp", "<x/>"}, {"parameters", chunks}}));
    for (const char* suffix : {".partial", ".preview", ".preview.partial"})
        EXPECT_FALSE(fs::exists(output("g1.png").string() + suffix)) << suffix;
    std::string phases = worker.standardError();
    auto at = [&](const char* line) { return phases.find(line); };
    ASSERT_NE(at("phase: load\n"), std::string::npos);
    EXPECT_LT(at("phase: load\n"), at("phase: generate\n"));
    EXPECT_LT(at("phase: generate\n"), at("phase: decode\n"));
    EXPECT_LT(at("phase: decode\n"), at("phase: publish\n"));
}

TEST_F(GenerationWorker, KleinImageToImageStartsAfterTheStrengthSteps) {
    // The simulated engine starts where the real image-to-image run would: max(1, strength x steps) + 1.
    writeFile(folder_ / "start.png", rgbPNG(64, 64));
    struct Case {
        double strength;
        std::int64_t firstStep;
    };
    for (const Case& c : {Case{0.5, 5}, Case{0.1, 2}}) {
        SCOPED_TRACE(c.strength);
        LumagenProcess worker(environment());
        worker.sendLine(generation("k", {{"family", "flux2-klein-9b"}, {"steps", 8}, {"imageStrength", c.strength},
                                         {"sourceImagePath", (folder_ / "start.png").string()}}));
        auto done = worker.waitForTerminal("k");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["event"], "done");
        std::vector<std::int64_t> steps;
        for (const auto& e : worker.eventsOf("k"))
            if (e["event"] == "progress") steps.push_back(e["step"].get<std::int64_t>());
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), c.firstStep);
        EXPECT_EQ(steps.back(), 8);
        EXPECT_EQ(static_cast<std::int64_t>(steps.size()), 8 - c.firstStep + 1);
        EXPECT_EQ(worker.waitForExit(), 0);
    }
}

TEST_F(GenerationWorker, FailuresEndWithOneErrorAndExitOne) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        json overrides;
        std::vector<std::string> events;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"engine fails at step 2", {{"VARDEL_WORKER_FAKE_FAIL_AT", "2"}}, json::object(),
         {"started", "loaded", "progress", "error"}, "FakeFailure: fake engine failure"},
        {"request refused by the checks", {}, {{"steps", 13}},
         {"error"}, "Unsupported steps 13: the supported range is 4 to 12"},
        {"output folder missing", {}, {{"outputPath", (outputDirectory() / "missing" / "x.png").string()}},
         {"started", "loaded", "progress", "progress", "progress", "progress", "error"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LumagenProcess worker(environment(c.env));
        worker.sendLine(generation("f", c.overrides));
        auto terminal = worker.waitForTerminal("f");
        ASSERT_TRUE(terminal);
        EXPECT_EQ(worker.eventNames("f"), c.events);
        if (!c.message.empty()) EXPECT_EQ((*terminal)["message"], c.message);
        else EXPECT_EQ((*terminal)["message"].get<std::string>().rfind("Failure: cannot create ", 0), 0u);
        EXPECT_EQ(worker.waitForExit(), 1);
        EXPECT_FALSE(fs::exists(output("f.png")));
        EXPECT_FALSE(fs::exists(output("f.png").string() + ".partial"));
    }
}

// A device node at the output path (what a request naming /dev/full meets) or a pipe there is an
// output error: the job fails and the node stays.
TEST_F(GenerationWorker, ANodeAtTheOutputPathIsAnOutputErrorAndStays) {
    struct Case {
        const char* name;
        mode_t type;
    };
    for (const Case& c : {Case{"device", S_IFCHR}, Case{"pipe", S_IFIFO}}) {
        SCOPED_TRACE(c.name);
        const fs::path at = output(std::string(c.name) + ".png");
        if (::mknod(at.c_str(), c.type | 0666, c.type == S_IFCHR ? ::makedev(1, 7) : 0) != 0) {
            std::cout << "no " << c.name << " node can be made here (" << std::strerror(errno) << "); skipped\n";
            continue;
        }
        LumagenProcess worker(environment({}));
        worker.sendLine(generation(c.name, {{"outputPath", at.string()}}));
        auto terminal = worker.waitForTerminal(c.name);
        ASSERT_TRUE(terminal);
        EXPECT_EQ((*terminal)["event"], "error");
        EXPECT_EQ((*terminal)["message"], "Failure: cannot publish " + at.string() + ": not a regular file");
        EXPECT_EQ(worker.waitForExit(), 1);
        struct stat info {};
        ASSERT_EQ(::lstat(at.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
        EXPECT_FALSE(fs::exists(at.string() + ".partial"));
    }
}

TEST_F(GenerationWorker, ReuseKeepsTheModelWhileTheLoadKeyStaysTheSame) {
    fs::create_directories(folder_ / "other-model");
    writeFile(folder_ / "other-model" / "model.safetensors", "x");
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_LOAD_MS", "50"}}));
    worker.sendLine(generation("r1", {{"reuse", true}}));
    struct Step {
        const char* jobID;
        json overrides;
        bool loads;
    };
    const std::vector<Step> steps = {
        {"r2", {{"prompt", "another prompt"}, {"seed", 99}, {"width", 128}, {"steps", 5}, {"preview", true}}, false},
        {"r3", {{"cacheLimitMB", 1024}}, true},
        {"r4", {{"cacheLimitMB", 1024}, {"family", "z-image-base"}}, true},
        {"r5", {{"cacheLimitMB", 1024}, {"family", "z-image-base"}, {"modelDirectory", (folder_ / "other-model").string()}}, true},
        {"r6", {{"cacheLimitMB", 1024}, {"family", "z-image-base"}, {"modelDirectory", (folder_ / "other-model").string()}}, false},
    };
    auto first = worker.waitForEvent("r1", "loaded");
    ASSERT_TRUE(first);
    EXPECT_GE((*first)["loadMS"].get<std::int64_t>(), 50);
    ASSERT_TRUE(worker.waitForTerminal("r1"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.jobID);
        worker.sendLine(next(generation(step.jobID, step.overrides)));
        auto loaded = worker.waitForEvent(step.jobID, "loaded");
        ASSERT_TRUE(loaded);
        if (step.loads) EXPECT_GE((*loaded)["loadMS"].get<std::int64_t>(), 50);
        else EXPECT_EQ((*loaded)["loadMS"], 0);
        auto done = worker.waitForTerminal(step.jobID);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["event"], "done");
        EXPECT_EQ((*done)["loadMS"], (*loaded)["loadMS"]);
        EXPECT_TRUE(fs::exists(output(std::string(step.jobID) + ".png")));
    }
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(GenerationWorker, CancelDuringTheLoadKeepsTheModelForTheNextJob) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_LOAD_MS", "2000"}}));
    worker.sendLine(generation("c1", {{"reuse", true}}));
    // "phase: load" comes after the check that follows "started": the cancel lands in the load.
    ASSERT_TRUE(worker.waitForStandardError("phase: load\n"));
    worker.sendLine(cancel());
    auto terminal = worker.waitForTerminal("c1");
    ASSERT_TRUE(terminal);
    EXPECT_EQ(worker.eventNames("c1"), (std::vector<std::string>{"started", "loaded", "cancelled"}));
    EXPECT_GE(worker.eventsOf("c1")[1]["loadMS"].get<std::int64_t>(), 2000);

    worker.sendLine(next(generation("c2")));
    ASSERT_TRUE(worker.waitForTerminal("c2"));
    EXPECT_EQ(worker.eventNames("c2"),
              (std::vector<std::string>{"started", "loaded", "progress", "progress", "progress", "progress", "done"}));
    EXPECT_EQ(worker.eventsOf("c2")[1]["loadMS"], 0);
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(GenerationWorker, CancelDuringStepsAndNextClearsTheFlag) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "300"}}));
    worker.sendLine(generation("s1", {{"reuse", true}, {"family", "z-image-base"}, {"steps", 30}, {"preview", true}}));
    ASSERT_TRUE(worker.waitForEvent("s1", "progress"));
    worker.sendLine(cancel());
    auto terminal = worker.waitForTerminal("s1");
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["event"], "cancelled");
    auto names = worker.eventNames("s1");
    EXPECT_EQ(std::count(names.begin(), names.end(), "done"), 0);
    EXPECT_LT(std::count(names.begin(), names.end(), "progress"), 30);
    for (const char* suffix : {"", ".partial", ".preview", ".preview.partial"})
        EXPECT_FALSE(fs::exists(output("s1.png").string() + suffix)) << suffix;

    // A cancel sent while the worker waits idle stays pending; the next "next" line clears it.
    worker.sendLine(cancel());
    worker.sendLine(next(generation("s2", {{"steps", 4}})));
    auto second = worker.waitForTerminal("s2");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["event"], "done");
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(GenerationWorker, CancelOrEndOfInputDuringPublishingIsTooLate) {
    for (bool closeInput : {false, true}) {
        SCOPED_TRACE(closeInput ? "end of input" : "cancel");
        LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_PUBLISH_PAUSE_MS", "1500"}}));
        worker.sendLine(generation("p"));
        ASSERT_TRUE(worker.waitForStandardError("phase: publish\n"));
        if (closeInput) worker.closeInput();
        else worker.sendLine(cancel());
        auto terminal = worker.waitForTerminal("p");
        ASSERT_TRUE(terminal);
        EXPECT_EQ((*terminal)["event"], "done");
        // Exits at once after the job, not after the 60-second grace period.
        EXPECT_EQ(worker.waitForExit(), 0);
        EXPECT_TRUE(fs::exists(output("p.png")));
        EXPECT_FALSE(fs::exists(output("p.png").string() + ".partial"));
    }
}

TEST_F(GenerationWorker, EndOfInputDuringStepsCancelsAndExitsZero) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "300"}}));
    worker.sendLine(generation("e", {{"reuse", true}, {"family", "z-image-base"}, {"steps", 30}}));
    ASSERT_TRUE(worker.waitForEvent("e", "progress"));
    worker.closeInput();
    auto terminal = worker.waitForTerminal("e");
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["event"], "cancelled");
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(GenerationWorker, QueuedNextLinesRunInArrivalOrder) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "50"}}));
    worker.write(generation("q1", {{"reuse", true}}).dump() + "\n" + next(generation("q2")).dump() + "\n" +
                 next(generation("q3", {{"reuse", false}})).dump() + "\n");
    ASSERT_TRUE(worker.waitForTerminal("q3"));
    std::vector<std::string> order;
    for (const auto& e : worker.events()) order.push_back(e["jobID"].get<std::string>() + ":" + e["event"].get<std::string>());
    std::vector<std::string> expected;
    for (const char* id : {"q1", "q2", "q3"})
        for (const char* name : {"started", "loaded", "progress", "progress", "progress", "progress", "done"})
            expected.push_back(std::string(id) + ":" + name);
    EXPECT_EQ(order, expected);
    // Only the first line's "reuse" decides: the worker still waits for more.
    worker.sendLine(next(generation("q4")));
    ASSERT_TRUE(worker.waitForTerminal("q4"));
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(GenerationWorker, FailedReusedJobReportsEveryQueuedRequest) {
    // q2 fails at step 5 (q1 has only four steps); q3 and q4 are queued long before that.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "200"}, {"VARDEL_WORKER_FAKE_FAIL_AT", "5"}}));
    worker.sendLine(generation("q1", {{"reuse", true}}));
    ASSERT_TRUE(worker.waitForTerminal("q1"));
    worker.write(next(generation("q2", {{"steps", 8}})).dump() + "\n" + next(generation("q3")).dump() + "\n" +
                 next(generation("q4")).dump() + "\n");
    auto failed = worker.waitForTerminal("q2");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["message"], "FakeFailure: fake engine failure");
    EXPECT_EQ(worker.waitForExit(), 1);
    for (const char* id : {"q3", "q4"}) {
        SCOPED_TRACE(id);
        auto events = worker.eventsOf(id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["event"], "error");
        EXPECT_EQ(events[0]["message"], "Worker stopped before this job started");
    }
}

TEST_F(GenerationWorker, UnusableQueuedItemEndsTheLoop) {
    for (const json& line : {json{{"type", "next"}, {"request", 5}}, json{{"type", "next"}},
                             json{{"type", "next"}, {"request", {{"jobID", true}}}}}) {
        SCOPED_TRACE(line.dump());
        LumagenProcess worker(environment());
        worker.sendLine(generation("u1", {{"reuse", true}}));
        ASSERT_TRUE(worker.waitForTerminal("u1"));
        worker.sendLine(line);
        auto error = worker.waitForTerminal("");
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["message"], "Invalid request");
        EXPECT_EQ(worker.waitForExit(), 1);
    }
}

TEST_F(GenerationWorker, WithoutTheSimulatedEngineTheLoadReportsTheMissingPipeline) {
    auto env = environment({{"VARDEL_WORKER_MLX_METRICS", "1"}});
    env.erase("VARDEL_WORKER_FAKE_ENGINE");
    LumagenProcess worker(env);
    worker.sendLine(generation("m", {{"reuse", true}, {"family", "flux2-klein-4b"}}));
    EXPECT_EQ(worker.waitForExit(), 1);
    EXPECT_EQ(worker.eventNames("m"), (std::vector<std::string>{"started", "error"}));
#if LUMAGEN_WITH_KLEIN
    // The klein engine is built in: the folder without a tokenizer fails its load.
    EXPECT_EQ(worker.eventsOf("m").back()["message"], "system_error: cannot read " +
                                                          (modelDirectory() / "tokenizer" / "tokenizer.json").string() +
                                                          ": No such file or directory");
#else
    EXPECT_EQ(worker.eventsOf("m").back()["message"],
              "EngineUnavailable: no model engine for 'flux2-klein-4b' is built into this worker");
#endif
    std::string text = worker.standardError();
    auto afterJob = text.find(R"(metrics: {"label":"after-job","activeBytes":)");
    auto afterUnload = text.find(R"(metrics: {"label":"after-unload","activeBytes":)");
    ASSERT_NE(afterJob, std::string::npos);
    ASSERT_NE(afterUnload, std::string::npos);
    EXPECT_LT(afterJob, afterUnload);
    EXPECT_NE(text.find(R"(,"cacheBytes":0,"peakBytes":)"), std::string::npos);
}

TEST_F(GenerationWorker, SimulatedEngineWritesNoMetrics) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_MLX_METRICS", "1"}}));
    worker.sendLine(generation("m"));
    EXPECT_EQ(worker.waitForExit(), 0);
    EXPECT_EQ(worker.standardError().find("metrics: "), std::string::npos);
}

TEST_F(GenerationWorker, IdleWorkerExitsAfterTheIdleTime) {
    LumagenProcess worker(environment({{"VARDEL_WORKER_IDLE_MS", "300"}}));
    worker.sendLine(generation("i", {{"reuse", true}}));
    ASSERT_TRUE(worker.waitForTerminal("i"));
    EXPECT_EQ(worker.waitForExit(), 0);
    EXPECT_EQ(worker.eventNames("i").back(), "done");
}

}  // namespace
}  // namespace lumagen::testing
