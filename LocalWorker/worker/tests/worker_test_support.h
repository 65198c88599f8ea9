#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/memory_budget.h"
#include "lumagen_process.h"

namespace lumagen::testing {

// A model folder with data files only, an output folder, and request builders for the simulated
// engines. Simulated delays stay small unless a test needs a wide window.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(modelDirectory());
        writeFile(modelDirectory() / "model.safetensors.index.json", "{}");
        writeFile(modelDirectory() / "model-00001-of-00001.safetensors", "x");
        std::filesystem::create_directories(outputDirectory());
    }

    std::filesystem::path modelDirectory() const { return folder_ / "model"; }
    std::filesystem::path outputDirectory() const { return folder_ / "out"; }
    std::filesystem::path output(const std::string& name = "image.png") const { return outputDirectory() / name; }

    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& overrides = {}) const {
        std::map<std::string, std::string> env = {
            {"HOME", folder_.path().string()},
            {"TMPDIR", folder_.path().string()},
            {"VARDEL_WORKER_FAKE_ENGINE", "1"},
            {"VARDEL_WORKER_FAKE_STEP_MS", "1"},
            {"VARDEL_WORKER_PARENT_GRACE_MS", "60000"},
            {"VARDEL_WORKER_IDLE_MS", "60000"},
        };
        // The integer products these tests were told to take (VARDEL_WORKER_INTEGER_KERNEL and
        // VARDEL_WORKER_INTEGER_PRODUCTS, as their CTest entry for AVX2 names them) are the worker's
        // too: the tests compare its road with this process's.
        for (const char* name : {"VARDEL_WORKER_INTEGER_KERNEL", "VARDEL_WORKER_INTEGER_PRODUCTS"}) {
            if (const char* value = std::getenv(name)) env[name] = value;
        }
        for (const auto& [k, v] : overrides) env[k] = v;
        return env;
    }

    nlohmann::json generation(const std::string& jobID, const nlohmann::json& overrides = nlohmann::json::object()) const {
        nlohmann::json r = {
            {"version", 2},          {"jobID", jobID},   {"family", "z-image-turbo"},
            {"modelDirectory", modelDirectory().string()}, {"quantize", 4}, {"prompt", "a lighthouse at dusk"},
            {"seed", 7},             {"width", 64},      {"height", 64},
            {"steps", 4},            {"outputPath", output(jobID + ".png").string()}, {"cacheLimitMB", 0},
        };
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }

    static nlohmann::json next(const nlohmann::json& request) { return {{"type", "next"}, {"request", request}}; }
    static nlohmann::json cancel() { return {{"type", "cancel"}}; }

    // Sends `request` (a run estimated at `estimate` bytes) as the worker's next job and expects it refused
    // before loading with the memory message naming `modelName`, which ends the worker; skips (and ends
    // the worker) when this machine could hold the run, as only a run beyond the physical memory is
    // refused whatever else runs on the machine.
    void expectRefusedForMemory(LumagenProcess& worker, const nlohmann::json& request, std::int64_t estimate,
                                const std::string& modelName) const {
        using namespace std::chrono_literals;
        const std::int64_t physical = static_cast<std::int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
        if (!MemoryBudget::availableBytes() || estimate <= physical) {
            worker.closeInput();
            EXPECT_EQ(worker.waitForExit(), 0);
            GTEST_SKIP() << "this machine could hold a " << request["width"] << " x " << request["height"]
                         << " run of the tiny model";
        }
        const std::string jobID = request["jobID"];
        worker.sendLine(next(request));
        auto refused = worker.waitForTerminal(jobID, 120s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(worker.eventNames(jobID), (std::vector<std::string>{"started", "error"}));
        const std::string message = (*refused)["message"];
        const std::string size = std::to_string(request["width"].get<int>()) + "x" + std::to_string(request["height"].get<int>());
        EXPECT_EQ(message.rfind("GenerationError: a " + size + " image with " + modelName + " needs about " +
                                    MemoryBudget::describe(estimate) + " of memory, but only ",
                                0),
                  0u)
            << message;
        EXPECT_EQ(worker.waitForExit(), 1);
        EXPECT_FALSE(std::filesystem::exists(request["outputPath"].get<std::string>()));
    }

    // One job of `request` in a worker of its own with VARDEL_WORKER_INTEGER_PRODUCTS set to `products`
    // (empty: unset): the published image's pixels and the road the worker's tensor line names ("" when
    // it wrote none).
    struct RoadRun {
        std::vector<std::uint8_t> pixels;
        std::string road;
    };
    RoadRun runOnRoad(std::map<std::string, std::string> env, const std::string& products, nlohmann::json request) const {
        using namespace std::chrono_literals;
        if (!products.empty()) env["VARDEL_WORKER_INTEGER_PRODUCTS"] = products;
        const std::string jobID = request["jobID"];
        request["reuse"] = false;
        LumagenProcess worker(env);
        worker.sendLine(request);
        auto done = worker.waitForTerminal(jobID, 300s);
        RoadRun run;
        EXPECT_TRUE(done) << worker.standardError();
        if (!done) return run;
        EXPECT_EQ((*done)["event"], "done") << done->dump() << worker.standardError();
        EXPECT_EQ(worker.waitForExit(), 0);
        const std::string text = worker.standardError();
        const std::string label = "products at the models' precision: ";
        if (const auto at = text.find(label); at != std::string::npos)
            run.road = text.substr(at + label.size(), text.find('\n', at) - at - label.size());
        if ((*done)["event"] == "done") run.pixels = ImageOutput::readRGBPNG(request["outputPath"].get<std::string>()).bytes();
        return run;
    }

    // Where the models' precision runs as integer products: `request` again, in workers with `env`, with
    // the two finer forms of activations (a byte and its remainder, 16 bits), each named in the worker's
    // tensor line and at least as close to the float32 image as the default one byte (oneByteDecibels);
    // the PSNRs printed under `label`.
    void expectFinerIntegerFormsCloser(const std::map<std::string, std::string>& env, const nlohmann::json& request,
                                       const RoadRun& float32, double oneByteDecibels, const std::string& label) const {
        const std::pair<const char*, const char*> forms[] = {{"two-bytes", "a byte and its remainder"},
                                                             {"sixteen-bits", "16 bits"}};
        for (const auto& [setting, name] : forms) {
            const RoadRun finer = runOnRoad(env, setting, request);
            EXPECT_EQ(finer.road.rfind(std::string("integer (") + name + " per activation, ", 0), 0u) << finer.road;
            const double decibels = psnr(finer.pixels, float32.pixels);
            std::printf("%s: %s against float32 products, PSNR %.1f dB\n", label.c_str(), finer.road.c_str(), decibels);
            EXPECT_GE(decibels, oneByteDecibels) << setting;
        }
    }

    // The peak signal-to-noise ratio of two 8-bit images of one size, in dB (infinite when equal).
    static double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
        EXPECT_EQ(a.size(), b.size());
        if (a.empty() || a.size() != b.size()) return 0.0;
        double squares = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            squares += d * d;
        }
        const double mse = squares / static_cast<double>(a.size());
        return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : std::numeric_limits<double>::infinity();
    }

    TemporaryFolder folder_;
};

}  // namespace lumagen::testing
