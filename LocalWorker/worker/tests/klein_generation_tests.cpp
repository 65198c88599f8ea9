// The real lumagen binary generating with the FLUX.2 klein engine on a tiny random model of the
// released structure, driven over its protocol: the events of a text-to-image job and their order,
// a non-square preview, the published PNG with its text chunks, repeatability and model reuse, an
// image-to-image job from a prepared starting image, cancellation within a step, and a size the
// machine's memory cannot hold refused before loading.

#if LUMAGEN_WITH_KLEIN

#include <gtest/gtest.h>

#include "LocalWorker/klein/klein_engine.h"
#include "LocalWorker/klein/klein_model_writer.h"
#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/product_precision.h"
#include "LocalWorker/model-core/tensor/tests/test_parallelism.h"
#include "worker_test_support.h"

namespace lumagen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path& tinyKleinFolder() {
    static TemporaryFolder folder;
    static const bool written = [] {
        KleinModelWriter::writeModel(folder.path(), KleinVariant::klein4B, KleinArchitecture::tiny(), 41);
        return true;
    }();
    (void)written;
    return folder.path();
}

class KleinGeneration : public WorkerTest {
protected:
    std::map<std::string, std::string> realEnvironment() const {
        auto env = environment({{"VARDEL_WORKER_KLEIN_ARCHITECTURE", "tiny"}, {"VARDEL_WORKER_THREADS", parallelThreadsText}});
        env.erase("VARDEL_WORKER_FAKE_ENGINE");
        return env;
    }

    json request(const std::string& jobID, const json& overrides = json::object()) const {
        json r = generation(jobID, {{"family", "flux2-klein-4b"},
                                    {"modelDirectory", tinyKleinFolder().string()},
                                    {"width", 64},
                                    {"height", 48},
                                    {"steps", 5},
                                    {"seed", 11},
                                    {"reuse", true},
                                    {"preview", true},
                                    {"textChunks", {{"parameters", "a kite over dunes"}, {"Software", "Vardel"}}}});
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }

    std::vector<std::int64_t> steps(const LumagenProcess& worker, const std::string& jobID) const {
        std::vector<std::int64_t> out;
        for (const json& e : worker.eventsOf(jobID))
            if (e["event"] == "progress") out.push_back(e["step"].get<std::int64_t>());
        return out;
    }
};

TEST_F(KleinGeneration, TextAndImageJobsReuseTheModelCancelAndRefuseWhatMemoryCannotHold) {
    LumagenProcess worker(realEnvironment());

    // Text to image, 64 x 48: every step reported, previews of the non-square grid after steps 1 and 3.
    worker.sendLine(request("a"));
    auto done = worker.waitForTerminal("a", 120s);
    ASSERT_TRUE(done) << worker.standardError();
    ASSERT_EQ((*done)["event"], "done") << done->dump() << worker.standardError();
    EXPECT_EQ(worker.eventNames("a"),
              (std::vector<std::string>{"started", "loaded", "progress", "preview", "progress", "progress", "preview",
                                        "progress", "progress", "done"}));
    EXPECT_EQ(steps(worker, "a"), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    for (const json& e : worker.eventsOf("a")) {
        if (e["event"] == "progress") {
            EXPECT_EQ(e["total"], 5);
        }
    }
    const std::string first = readFile(output("a.png"));
    EXPECT_NE(first.find("iTXtparameters" + std::string(5, '\0') + "a kite over dunes"), std::string::npos);
    EXPECT_NE(first.find("iTXtSoftware"), std::string::npos);
    const auto image = ImageOutput::readRGBPNG(output("a.png"));
    EXPECT_EQ(image.width(), 64);
    EXPECT_EQ(image.height(), 48);
    EXPECT_FALSE(fs::exists(output("a.png").string() + ".preview"));
    std::string standardError = worker.standardError();
    EXPECT_EQ(standardError.find("preview disabled"), std::string::npos) << standardError;
    const auto generate = standardError.find("phase: generate\n");
    const auto decode = standardError.find("phase: decode\n");
    const auto publish = standardError.find("phase: publish\n");
    EXPECT_TRUE(standardError.find("phase: load\n") < generate && generate < decode && decode < publish) << standardError;
    EXPECT_EQ(standardError.find("phase: decode\n", decode + 1), std::string::npos);

    // The same request again reuses the loaded model and gives the same bytes.
    worker.sendLine(next(request("b", {{"preview", false}})));
    done = worker.waitForTerminal("b", 120s);
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["event"], "done") << done->dump();
    EXPECT_EQ(worker.eventsOf("b")[1]["loadMS"], 0);
    EXPECT_EQ(readFile(output("b.png")), first);

    // Image to image from a prepared 64 x 48 copy: 4 steps at strength 0.5 start at index 2, so steps 3
    // and 4 are reported, with a preview after 3.
    writeFile(output("start.png"), rgbPNG(64, 48));
    worker.sendLine(next(request("c", {{"steps", 4}, {"sourceImagePath", output("start.png").string()}, {"imageStrength", 0.5}})));
    done = worker.waitForTerminal("c", 120s);
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["event"], "done") << done->dump() << worker.standardError();
    EXPECT_EQ(worker.eventNames("c"), (std::vector<std::string>{"started", "loaded", "progress", "preview", "progress", "done"}));
    EXPECT_EQ(steps(worker, "c"), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ImageOutput::readRGBPNG(output("c.png")).width(), 64);
    EXPECT_NE(readFile(output("c.png")), first);

    // A cancel sent once step 2 is reported stops the job within a step, with no output left behind.
    worker.sendLine(next(request("d", {{"steps", 8}, {"seed", 12}})));
    ASSERT_TRUE(worker.waitForEvent(
        [](const json& e) {
            return e.is_object() && e.value("jobID", "") == "d" && e.value("event", "") == "progress" &&
                   e.value("step", 0) == 2;
        },
        120s));
    worker.sendLine(cancel());
    auto cancelled = worker.waitForTerminal("d", 120s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["event"], "cancelled") << cancelled->dump();
    EXPECT_LE(steps(worker, "d").back(), 3);
    EXPECT_FALSE(fs::exists(output("d.png")));
    EXPECT_FALSE(fs::exists(output("d.png").string() + ".partial"));
    EXPECT_FALSE(fs::exists(output("d.png").string() + ".preview"));

    // Another load key loads again; a size whose decode the machine cannot hold is refused before loading.
    const auto estimate = klein::estimateMemory(KleinArchitecture::tiny(), tinyKleinFolder(), 8192, 8192, false).total(false);
    expectRefusedForMemory(worker, request("e", {{"cacheLimitMB", 1}, {"width", 8192}, {"height", 8192}}), estimate,
                           "FLUX.2 Klein 4B");
}

TEST_F(KleinGeneration, TheTokenizerFilesAreCheckedAgainstTheDigestsTheRequestCarries) {
    // The digests the program read from the hub for the folder's three tokenizer files.
    json pins = {{"revision", std::string(40, '5')}, {"files", json::object()}};
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja"}) {
        const fs::path file = tinyKleinFolder() / "tokenizer" / name;
        pins["files"][std::string("tokenizer/") + name] = {{"size", static_cast<std::int64_t>(fs::file_size(file))},
                                                           {"sha256", KleinHashing::sha256HexOfFile(file)}};
    }
    LumagenProcess worker(realEnvironment());
    worker.sendLine(request("p", {{"pins", pins}, {"preview", false}}));
    auto done = worker.waitForTerminal("p", 120s);
    ASSERT_TRUE(done) << worker.standardError();
    EXPECT_EQ((*done)["event"], "done") << done->dump();

    // A folder whose chat template was changed afterwards is refused at load, naming the file.
    TemporaryFolder copies;
    const fs::path changed = copies.path() / "changed";
    fs::copy(tinyKleinFolder(), changed, fs::copy_options::recursive);
    writeFile(changed / "tokenizer/chat_template.jinja", readFile(changed / "tokenizer/chat_template.jinja") + " ");
    worker.sendLine(next(request("q", {{"pins", pins}, {"preview", false}, {"modelDirectory", changed.string()}})));
    auto refused = worker.waitForTerminal("q", 120s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["event"], "error") << refused->dump();
    const std::string message = (*refused).value("message", "");
    EXPECT_NE(message.find("chat_template.jinja hash " +
                           KleinHashing::sha256HexOfFile(changed / "tokenizer/chat_template.jinja") +
                           " differs from the pinned FLUX.2 Klein 4B file"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(output("q.png")));
}

// The same seed through the products at the models' precision (integer products, one byte per
// activation, where the CPU has AVX512-VNNI or no native bfloat16 products) and with VARDEL_WORKER_INTEGER_PRODUCTS=0
// (float32 products there): the worker's tensor line names each road, and the images agree to a small
// fraction of a grey level (the PSNR is printed for comparing the roads); the finer integer forms come
// at least as close.
TEST_F(KleinGeneration, TheModelPrecisionRoadDrawsTheFloat32Image) {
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
    std::printf("klein 4B (tiny) 128x128, 4 steps, seed 11: %s against float32 products, PSNR %.1f dB\n",
                byDefault.road.c_str(), decibels);
    EXPECT_GT(decibels, 40.0);
    if (modelPrecisionRoad() == ModelPrecisionRoad::integer && float32Reference)
        expectFinerIntegerFormsCloser(realEnvironment(), job, float32, decibels, "klein 4B (tiny) 128x128, 4 steps, seed 11");
}

}  // namespace
}  // namespace lumagen::testing

#endif
