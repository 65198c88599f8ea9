// The real lumagen binary generating with the Z-Image engine on a tiny random model of the released
// structure, driven over its protocol as the application drives it: the events of a job and their
// order, the published PNG with its text chunks, repeatability, model reuse, cancellation, and a run
// the machine's memory cannot hold.

#if LUMAGEN_WITH_ZIMAGE

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/resource.h>

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/product_precision.h"
#include "LocalWorker/zimage/zimage_memory.h"
#include "LocalWorker/zimage/zimage_model_writer.h"
#include "LocalWorker/model-core/tensor/tests/test_parallelism.h"
#include "worker_test_support.h"

namespace lumagen::testing {
namespace {
namespace zimage_generation_tests {

using nlohmann::json;
namespace fs = std::filesystem;

// One tiny model folder for the whole process.
const fs::path& tinyModelFolder() {
    static TemporaryFolder folder;
    static const bool written = [] {
        zimage::ModelWriter::writeModel(folder.path(), zimage::Architecture::tiny(), 31);
        return true;
    }();
    (void)written;
    return folder.path();
}

class ZImageGeneration : public WorkerTest {
protected:
    std::map<std::string, std::string> realEnvironment() const {
        auto env = environment({{"VARDEL_WORKER_ZIMAGE_ARCHITECTURE", "tiny"}, {"VARDEL_WORKER_THREADS", parallelThreadsText}});
        env.erase("VARDEL_WORKER_FAKE_ENGINE");
        return env;
    }

    json request(const std::string& jobID, const json& overrides = json::object()) const {
        json r = generation(jobID, {{"modelDirectory", tinyModelFolder().string()},
                                    {"width", 64},
                                    {"height", 48},
                                    {"steps", 5},
                                    {"seed", 11},
                                    {"reuse", true},
                                    {"preview", true},
                                    {"textChunks", {{"parameters", "a lighthouse at dusk"}, {"Software", "Vardel"}}}});
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }
};

TEST_F(ZImageGeneration, GeneratesReusesTheModelCancelsAndRefusesWhatMemoryCannotHold) {
    LumagenProcess worker(realEnvironment());

    // A first job loads the model, reports every step with previews after steps 1 and 3, and publishes
    // a PNG of the requested size with the request's text chunks.
    worker.sendLine(request("a"));
    auto done = worker.waitForTerminal("a", 120s);
    ASSERT_TRUE(done) << worker.standardError();
    ASSERT_EQ((*done)["event"], "done") << done->dump() << worker.standardError();
    EXPECT_EQ(worker.eventNames("a"),
              (std::vector<std::string>{"started", "loaded", "progress", "preview", "progress", "progress", "preview",
                                        "progress", "progress", "done"}));
    std::vector<std::int64_t> steps;
    for (const json& e : worker.eventsOf("a")) {
        if (e["event"] == "progress") {
            steps.push_back(e["step"].get<std::int64_t>());
            EXPECT_EQ(e["total"], 5);
        }
        if (e["event"] == "preview") {
            EXPECT_EQ(e["path"], output("a.png").string() + ".preview");
        }
    }
    EXPECT_EQ(steps, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(worker.eventsOf("a")[0]["metal"], false);
    EXPECT_EQ((*done)["outputPath"], output("a.png").string());
    const std::string first = readFile(output("a.png"));
    EXPECT_NE(first.find("iTXtparameters" + std::string(5, '\0') + "a lighthouse at dusk"), std::string::npos);
    EXPECT_NE(first.find("iTXtSoftware"), std::string::npos);
    EXPECT_LT(first.find("iTXtparameters"), first.find("IDAT"));
    const auto image = ImageOutput::readRGBPNG(output("a.png"));
    EXPECT_EQ(image.width(), 64);
    EXPECT_EQ(image.height(), 48);
    EXPECT_FALSE(fs::exists(output("a.png").string() + ".preview"));
    EXPECT_FALSE(fs::exists(output("a.png").string() + ".partial"));
    const std::string standardError = worker.standardError();
    const auto load = standardError.find("phase: load\n");
    const auto generate = standardError.find("phase: generate\n");
    const auto decode = standardError.find("phase: decode\n");
    const auto publish = standardError.find("phase: publish\n");
    EXPECT_TRUE(load < generate && generate < decode && decode < publish) << standardError;

    // The same request again reuses the loaded model and gives the same bytes.
    worker.sendLine(next(request("b", {{"preview", false}})));
    done = worker.waitForTerminal("b", 120s);
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["event"], "done") << done->dump();
    EXPECT_EQ(worker.eventNames("b"),
              (std::vector<std::string>{"started", "loaded", "progress", "progress", "progress", "progress", "progress",
                                        "done"}));
    EXPECT_EQ(worker.eventsOf("b")[1]["loadMS"], 0);
    EXPECT_EQ((*done)["loadMS"], 0);
    EXPECT_EQ(readFile(output("b.png")), first);

    // A cancel sent once step 2 is reported stops the job within a step, with no output left behind.
    worker.sendLine(next(request("c", {{"steps", 12}, {"seed", 12}})));
    ASSERT_TRUE(worker.waitForEvent(
        [](const json& e) {
            return e.is_object() && e.value("jobID", "") == "c" && e.value("event", "") == "progress" &&
                   e.value("step", 0) == 2;
        },
        120s));
    worker.sendLine(cancel());
    auto cancelled = worker.waitForTerminal("c", 120s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["event"], "cancelled") << cancelled->dump();
    std::int64_t lastStep = 0;
    for (const json& e : worker.eventsOf("c"))
        if (e["event"] == "progress") lastStep = e["step"].get<std::int64_t>();
    EXPECT_LE(lastStep, 3);
    EXPECT_FALSE(fs::exists(output("c.png")));
    EXPECT_FALSE(fs::exists(output("c.png").string() + ".partial"));
    EXPECT_FALSE(fs::exists(output("c.png").string() + ".preview"));

    // Another load key loads again; a size whose run the machine cannot hold is refused before loading.
    const auto estimate = zimage::estimateMemory(zimage::Architecture::tiny(), tinyModelFolder(), 8192, 8192, false).total(false);
    expectRefusedForMemory(worker, request("d", {{"cacheLimitMB", 1}, {"width", 8192}, {"height", 8192}}), estimate,
                           "Z-Image turbo");
}

// An allocation the process cannot make (its address space limited just above what it holds once the
// model is loaded) ends the job with one error of the "out_of_memory" code, whose message is the
// allocator's text, and not with an abort.
TEST_F(ZImageGeneration, AnAllocationTheProcessCannotMakeEndsTheJobWithTheOutOfMemoryCode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process instead of failing an allocation";
#endif
    LumagenProcess worker(realEnvironment());
    worker.sendLine(request("small", {{"preview", false}}));
    auto done = worker.waitForTerminal("small", 120s);
    ASSERT_TRUE(done) << worker.standardError();
    ASSERT_EQ((*done)["event"], "done") << done->dump();
    const pid_t pid = worker.pid();
    ASSERT_GT(pid, 0);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::int64_t sizeKB = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) sizeKB = std::stoll(line.substr(7));
    ASSERT_GT(sizeKB, 0);
    // 64 MB more: the 1024² decode needs over a gigabyte.
    const rlim_t limit = static_cast<rlim_t>(sizeKB) * 1024 + (rlim_t{64} << 20);
    const struct rlimit tight{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
    worker.sendLine(next(request("large", {{"width", 1024}, {"height", 1024}, {"preview", false}})));
    auto failed = worker.waitForTerminal("large", 120s);
    ASSERT_TRUE(failed) << worker.standardError();
    EXPECT_EQ((*failed)["event"], "error") << failed->dump();
    EXPECT_EQ((*failed)["code"], "out_of_memory") << failed->dump();
    // Where the address space runs out decides whose text it carries: libtorch's allocator's, or that of
    // a standard allocation of the worker's own.
    const std::string message = (*failed)["message"].get<std::string>();
    EXPECT_TRUE(message.find("can't allocate memory") != std::string::npos ||
                message.find("std::bad_alloc") != std::string::npos)
        << failed->dump();
    EXPECT_FALSE(fs::exists(output("large.png")));
    EXPECT_FALSE(fs::exists(output("large.png").string() + ".partial"));
    EXPECT_EQ(worker.waitForExit(), 1) << "a failed job ends the worker";
}

// The same seed through the products at the models' precision (integer products, one byte per
// activation, where the CPU has AVX512-VNNI or no native bfloat16 products) and with VARDEL_WORKER_INTEGER_PRODUCTS=0
// (float32 products there): the worker's tensor line names each road, and the images agree to a small
// fraction of a grey level (the PSNR is printed for comparing the roads); the finer integer forms come
// at least as close.
TEST_F(ZImageGeneration, TheModelPrecisionRoadDrawsTheFloat32Image) {
    const json job = request("road", {{"width", 128}, {"height", 128}, {"steps", 4}, {"preview", false}});
    const RoadRun byDefault = runOnRoad(realEnvironment(), "", job);
    const RoadRun float32 = runOnRoad(realEnvironment(), "0", job);
    EXPECT_EQ(byDefault.road, modelPrecisionDescription());
    // Where bfloat16 is native, "0" keeps the native bfloat16 products, and the finer integer forms
    // need not come closer to those than one byte does.
    const bool float32Reference = !haveFastBFloat16Gemm();
    if (modelPrecisionRoad() == ModelPrecisionRoad::integer) {
        EXPECT_EQ(byDefault.road.rfind("integer (one byte per activation, ", 0), 0u) << byDefault.road;
        EXPECT_EQ(float32.road, float32Reference ? "float32" : "bfloat16 (native)");
    }
    const double decibels = psnr(byDefault.pixels, float32.pixels);
    std::printf("Z-Image Turbo (tiny) 128x128, 4 steps, seed 11: %s against float32 products, PSNR %.1f dB\n",
                byDefault.road.c_str(), decibels);
    EXPECT_GT(decibels, 40.0);
    if (modelPrecisionRoad() == ModelPrecisionRoad::integer && float32Reference)
        expectFinerIntegerFormsCloser(realEnvironment(), job, float32, decibels, "Z-Image Turbo (tiny) 128x128, 4 steps, seed 11");
}

TEST_F(ZImageGeneration, AHugePromptGeneratesWithoutTokenizingItWhole) {
    // A prompt of 16 MB (what a PNG text chunk can carry into Reuse Settings) costs about what a
    // short one does: only the part the kept tokens come from is read.
    const auto peakOf = [&](const std::string& prompt, const std::string& jobID) -> std::int64_t {
        LumagenProcess worker(realEnvironment());
        worker.sendLine(request(jobID, {{"prompt", prompt}, {"preview", false}}));
        auto done = worker.waitForTerminal(jobID, 300s);
        EXPECT_TRUE(done) << worker.standardError();
        if (!done) return -1;
        EXPECT_EQ((*done)["event"], "done") << done->dump() << worker.standardError();
        EXPECT_TRUE(fs::exists(output(jobID + ".png")));
        const std::int64_t peak = worker.peakResidentBytes();
        worker.closeInput();
        EXPECT_EQ(worker.waitForExit(), 0);
        return peak;
    };
    const std::string unit = "a lighthouse at dusk, oil painting, warm light, seen from the dunes ";
    std::string huge;
    huge.reserve(16'000'000 + unit.size());
    while (huge.size() < 16'000'000) huge += unit;
    // The same in Chinese, written without spaces: a single word of 16 MB to the tokenizer.
    const std::string sentence = "\xE9\xBB\x84\xE6\x98\x8F\xE6\x97\xB6\xE7\x9A\x84\xE7\x81\xAF\xE5\xA1\x94"
                                 "\xE6\xB2\xB9\xE7\x94\xBB\xE6\xB8\xA9\xE6\x9A\x96\xE7\x9A\x84\xE5\x85\x89";
    std::string chinese;
    chinese.reserve(16'000'000 + sentence.size());
    while (chinese.size() < 16'000'000) chinese += sentence;
    const std::int64_t shortPeak = peakOf(unit, "short");
    const std::int64_t hugePeak = peakOf(huge, "huge");
    const auto chineseStarted = std::chrono::steady_clock::now();
    const std::int64_t chinesePeak = peakOf(chinese, "chinese");
    const double chineseSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - chineseStarted).count();
    ASSERT_GT(shortPeak, 0);
    ASSERT_GT(hugePeak, 0);
    ASSERT_GT(chinesePeak, 0);
    std::printf("peak resident size: %lld MB with a short prompt, %lld MB with a 16 MB one, %lld MB with 16 MB of "
                "Chinese (%.1f s)\n",
                static_cast<long long>(shortPeak >> 20), static_cast<long long>(hugePeak >> 20),
                static_cast<long long>(chinesePeak >> 20), chineseSeconds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The request line and its parsed prompt are held a few times over; tokenizing the whole
    // prompt cost some 45 bytes a byte of it on top.
    EXPECT_LT(hugePeak - shortPeak, std::int64_t{200} << 20);
    EXPECT_LT(chinesePeak - shortPeak, std::int64_t{200} << 20);
#endif
}

}  // namespace zimage_generation_tests
}  // namespace
}  // namespace lumagen::testing

#endif
