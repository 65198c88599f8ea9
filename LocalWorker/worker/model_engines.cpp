#include "LocalWorker/worker/model_engines.h"

#if LUMAGEN_WITH_ZIMAGE || LUMAGEN_WITH_KLEIN
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "LocalWorker/model-core/engine_hooks.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/worker/error_kind.h"
#endif
#if LUMAGEN_WITH_ZIMAGE
#include "LocalWorker/zimage/zimage_engine.h"
#endif
#if LUMAGEN_WITH_KLEIN
#include "LocalWorker/klein/klein_engine.h"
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

#if LUMAGEN_WITH_ZIMAGE || LUMAGEN_WITH_KLEIN

// "VARDEL_WORKER_THREADS" when it is a positive integer, else 0 (the tensor layer's default).
int workerThreads(const Environment& environment) {
    auto threads = environment.find("VARDEL_WORKER_THREADS");
    if (threads == environment.end()) return 0;
    const std::string& text = threads->second;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

// The tensor layer's line (threads, BLAS, the 4-bit kernels and the road of the products at the models'
// precision), once per process, after the first load has set the threads.
void writeTensorLine() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string line = TensorRuntime::info().describe() + "\n";
        [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
    });
}

// "preview disabled: <error type>: <description>", in one write.
void writePreviewDisabled(const std::exception& error) {
    const std::string line = "preview disabled: " + errorKindName(error) + ": " + error.what() + "\n";
    [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
}

// The engines' callbacks of one run: the worker's, with a preview failure written to standard error.
EngineHooks engineHooksOf(const GenerationHooks& hooks) {
    EngineHooks engineHooks;
    engineHooks.step = hooks.step;
    engineHooks.checkCancel = hooks.checkCancel;
    engineHooks.preview = hooks.preview;
    engineHooks.phase = hooks.phase;
    engineHooks.previewFailed = writePreviewDisabled;
    return engineHooks;
}

#endif

#if LUMAGEN_WITH_ZIMAGE

zimage::EngineOptions zImageOptions(const Environment& environment) {
    zimage::EngineOptions options;
    auto architecture = environment.find("VARDEL_WORKER_ZIMAGE_ARCHITECTURE");
    if (architecture != environment.end() && architecture->second == "tiny")
        options.architecture = &zimage::Architecture::tiny();
    // Full-size random weights (the benchmarks' folder): the released shapes with a tokenizer of their own.
    static const zimage::Architecture randomFullSize = [] {
        zimage::Architecture a = zimage::Architecture::production();
        a.pinnedTokenizer = false;
        return a;
    }();
    if (architecture != environment.end() && architecture->second == "production-unpinned-tokenizer")
        options.architecture = &randomFullSize;
    options.threads = workerThreads(environment);
    return options;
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
        writeTensorLine();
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
        return engine_.generate(run, engineHooksOf(hooks));
    }

private:
    static float guidanceOf(const LocalWorkerRequest& request) {
        return request.guidance ? static_cast<float>(*request.guidance) : 0.0f;
    }

    zimage::Engine engine_;
};

#endif

#if LUMAGEN_WITH_KLEIN

klein::EngineOptions kleinOptions(const KleinVariant& variant, const Environment& environment) {
    klein::EngineOptions options;
    auto architecture = environment.find("VARDEL_WORKER_KLEIN_ARCHITECTURE");
    if (architecture != environment.end()) options.architecture = KleinArchitecture::named(architecture->second, variant);
    options.threads = workerThreads(environment);
    return options;
}

class KleinEngine : public WorkerEngine {
public:
    KleinEngine(const KleinVariant& variant, const Environment& environment)
        : engine_(variant, kleinOptions(variant, environment)) {}

    // The CPU keeps no buffer cache to limit, and is never the GPU.
    bool prepare(const LocalWorkerRequest&) override { return false; }

    // The memory check of the first run uses this request's size and kind.
    // The tokenizer files' digests the program read from the hub are the ones they must have.
    void load(const LocalWorkerRequest& request) override {
        QwenTokenizer::Pins tokenizer;
        for (const auto& [path, pin] : request.pins.files)
            if (path.starts_with("tokenizer/") && path.find('/', 10) == std::string::npos)
                tokenizer[path.substr(10)] = pin.sha256;
        engine_.load(request.modelDirectory, request.width, request.height, fromImage(request), tokenizer);
        writeTensorLine();
    }

    std::vector<std::uint8_t> generate(const LocalWorkerRequest& request, const GenerationHooks& hooks) override {
        klein::EngineRequest run;
        run.prompt = request.prompt;
        run.width = request.width;
        run.height = request.height;
        run.steps = request.steps;
        run.seed = static_cast<std::uint64_t>(request.seed);
        if (fromImage(request)) {
            run.sourceImage = *request.sourceImagePath;
            run.imageStrength = *request.imageStrength;
        }
        return engine_.generate(run, engineHooksOf(hooks));
    }

private:
    static bool fromImage(const LocalWorkerRequest& request) {
        return request.sourceImagePath.has_value() && request.imageStrength.has_value();
    }

    klein::Engine engine_;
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
#if LUMAGEN_WITH_KLEIN
    if (family == LocalModelFamily::flux2Klein4B)
        return std::make_unique<KleinEngine>(KleinVariant::klein4B, environment);
    if (family == LocalModelFamily::flux2Klein9B)
        return std::make_unique<KleinEngine>(KleinVariant::klein9B, environment);
#endif
    return std::make_unique<UnavailableEngine>(family);
}

}  // namespace lumagen
