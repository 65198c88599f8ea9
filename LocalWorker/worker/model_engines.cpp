#include "LocalWorker/worker/model_engines.h"

#if LUMAGEN_WITH_ZIMAGE
#include <unistd.h>

#include <charconv>

#include "LocalWorker/worker/error_kind.h"
#include "LocalWorker/zimage/zimage_engine.h"
#endif

namespace lumagen {

namespace {

class UnavailableEngine : public WorkerEngine {
public:
    explicit UnavailableEngine(LocalModelFamily family) : family_(family) {}
    bool prepare(const LocalWorkerRequest&) override { return false; }
    void load(const LocalWorkerRequest&) override {
        throw EngineUnavailable("no model engine for '" + std::string(rawValue(family_)) + "' is built into this worker");
    }
    std::vector<std::uint8_t> generate(const LocalWorkerRequest&, const GenerationHooks&) override {
        throw EngineUnavailable("model not loaded");
    }

private:
    LocalModelFamily family_;
};

#if LUMAGEN_WITH_ZIMAGE

zimage::EngineOptions zImageOptions(const Environment& environment) {
    zimage::EngineOptions options;
    auto architecture = environment.find("VARDEL_WORKER_ZIMAGE_ARCHITECTURE");
    if (architecture != environment.end() && architecture->second == "tiny")
        options.architecture = &zimage::Architecture::tiny();
    auto threads = environment.find("VARDEL_WORKER_THREADS");
    if (threads != environment.end()) {
        const std::string& text = threads->second;
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value > 0) options.threads = value;
    }
    return options;
}

// "preview disabled: <error type>: <description>", in one write.
void writePreviewDisabled(const std::exception& error) {
    const std::string line = "preview disabled: " + errorKindName(error) + ": " + error.what() + "\n";
    [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
}

class ZImageEngine : public WorkerEngine {
public:
    ZImageEngine(zimage::ZImageVariant variant, const Environment& environment)
        : engine_(variant, zImageOptions(environment)) {}

    // The CPU keeps no buffer cache to limit, and is never the GPU.
    bool prepare(const LocalWorkerRequest&) override { return false; }

    // The memory check of the first run uses this request's size and guidance.
    void load(const LocalWorkerRequest& request) override {
        engine_.load(request.modelDirectory, request.width, request.height, guidanceOf(request) > 1.0f);
    }

    std::vector<std::uint8_t> generate(const LocalWorkerRequest& request, const GenerationHooks& hooks) override {
        zimage::GenerationRequest run;
        run.prompt = request.prompt;
        run.seed = static_cast<std::uint64_t>(request.seed);
        run.width = request.width;
        run.height = request.height;
        run.steps = request.steps;
        run.guidance = guidanceOf(request);
        run.negativePrompt = request.negativePrompt;
        zimage::EngineHooks engineHooks;
        engineHooks.step = hooks.step;
        engineHooks.checkCancel = hooks.checkCancel;
        engineHooks.preview = hooks.preview;
        engineHooks.phase = hooks.phase;
        engineHooks.previewFailed = writePreviewDisabled;
        return engine_.generate(run, engineHooks);
    }

private:
    static float guidanceOf(const LocalWorkerRequest& request) {
        return request.guidance ? static_cast<float>(*request.guidance) : 0.0f;
    }

    zimage::Engine engine_;
};

#endif

}  // namespace

std::unique_ptr<WorkerEngine> makeModelEngine(LocalModelFamily family, [[maybe_unused]] const Environment& environment) {
#if LUMAGEN_WITH_ZIMAGE
    if (family == LocalModelFamily::zImageTurbo)
        return std::make_unique<ZImageEngine>(zimage::ZImageVariant::turbo, environment);
    if (family == LocalModelFamily::zImageBase)
        return std::make_unique<ZImageEngine>(zimage::ZImageVariant::base, environment);
#endif
    return std::make_unique<UnavailableEngine>(family);
}

}  // namespace lumagen
