/*
 * Implements two upscalers behind one interface: one that only sleeps and hands back a canned PNG,
 * and one that runs SeedVR2 on a model directory. The caller goes through prepare, load and
 * upscale in that order, since upscale needs the model that load left in place. Environment
 * variables are read once, when the real backend is constructed, while the pins come with each
 * load. A build without SeedVR2 gets a class of the same name that throws EngineUnavailable from
 * load, so the factory at the end is the same for both builds.
 */
#include "LocalWorker/worker/upscale_backend.h"

#include "LocalWorker/worker/fake_engine.h"
#include "LocalWorker/worker/model_engines.h"

#if LUMAGEN_WITH_SEEDVR2
#include <charconv>

#include "LocalWorker/SeedVR2/seedvr2_upscaler.h"
#include "LocalWorker/model-core/image_output.h"
#endif

namespace lumagen {

void FakeUpscaleBackend::load(const std::filesystem::path&, const ModelFilePins&) {
    sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_LOAD_MS", 0));
}

std::vector<std::uint8_t> FakeUpscaleBackend::upscale(const std::filesystem::path&, double, double, std::uint64_t,
                                                      const CancelCheck&) {
    sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_UPSCALE_MS", 50));
    auto failAt = environment_.find("VARDEL_WORKER_FAKE_FAIL_AT");
    // Tested after the sleep, so a simulated failure takes as long as a simulated success. The
    // text must be exactly "1": "2" or "01" lets the upscale succeed.
    if (failAt != environment_.end() && failAt->second == "1") throw FakeEngine::FakeFailure();
    const auto& png = fakeImagePNG();
    return {png.begin(), png.end()};
}

namespace {

#if LUMAGEN_WITH_SEEDVR2

// The weights' pins the request carries, over what the build knows of them.
SeedVR2Pins seedVR2Pins(const ModelFilePins& pins, SeedVR2Pins known) {
    // known is a by-value copy, so these pointers edit the result and not the caller's options. A
    // file the request does not pin keeps its built-in values: with a pin for the transformer
    // alone, the vae's size and hash stay as they were.
    for (SeedVR2Pins::File* file : {&known.transformer, &known.vae})
        if (const auto* pin = pins.file(file->name)) {
            file->bytes = pin->size;
            file->sha256 = pin->sha256;
        }
    if (!pins.revision.empty()) known.revision = pins.revision;
    return known;
}

class SeedVR2Backend : public UpscaleBackend {
public:
    explicit SeedVR2Backend(const Environment& environment) {
        auto architecture = environment.find("VARDEL_WORKER_SEEDVR2_ARCHITECTURE");
        if (architecture != environment.end() && architecture->second == "tiny")
            options_.architecture = SeedVR2Architecture::tiny();
        auto threads = environment.find("VARDEL_WORKER_THREADS");
        if (threads != environment.end()) {
            const std::string& text = threads->second;
            int value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // The whole text must be a positive number, or the default thread count stays. "8"
            // gives 8; "8x" stops before the end, "" and " 8" fail to parse, "99999999999" is out
            // of range for an int, and "0" and "-2" fail the last test.
            if (error == std::errc() && end == text.data() + text.size() && value > 0) options_.threads = value;
        }
    }

    // The CPU keeps no buffer cache to limit, and is never the GPU.
    bool prepare() override { return false; }

    void load(const std::filesystem::path& modelDirectory, const ModelFilePins& pins) override {
        // The old model is released before the new one is built, so the two never share memory. If
        // the constructor throws, upscaler_ stays null and upscale refuses to run.
        upscaler_.reset();
        // Works on a copy, so one request's pins do not carry over into the next load.
        SeedVR2Options options = options_;
        options.pins = seedVR2Pins(pins, options.pins);
        upscaler_ = std::make_unique<SeedVR2Upscaler>(modelDirectory, options);
    }

    std::vector<std::uint8_t> upscale(const std::filesystem::path& source, double scale, double softness,
                                      std::uint64_t seed, const CancelCheck& checkCancel) override {
        if (!upscaler_) throw SeedVR2Error::invalidRequest("model not loaded");
        SeedVR2Request request;
        request.resolution = SeedVR2Resolution::scale(scale);
        request.softness = softness;
        request.seed = seed;
        // The source is bounded before it is decoded: by its size on disk, and by the request's checks
        // on its header's width and height (an output that would be refused is never decoded).
        ImageOutput::ReadLimits limits;
        // The limit is 256 << 20, that is 268,435,456 bytes.
        limits.maxFileBytes = maxUpscaleSourceBytes;
        // Captures request by reference, so the resolution must be set before the read below calls
        // this.
        limits.checkSize = [&](std::int64_t width, std::int64_t height) {
            SeedVR2Request::validateSize(width, height, request.resolution, softness);
        };
        request.image = ImageOutput::readRGBPNG(source, limits);
        return ImageOutput::pngData(upscaler_->upscaleImage(request, checkCancel));
    }

private:
    SeedVR2Options options_;
    std::unique_ptr<SeedVR2Upscaler> upscaler_;
};

#else

// prepare still succeeds here, so a job reports "started" before load throws and turns it into an
// error.
class SeedVR2Backend : public UpscaleBackend {
public:
    explicit SeedVR2Backend(const Environment&) {}
    bool prepare() override { return false; }
    void load(const std::filesystem::path&, const ModelFilePins&) override {
        throw EngineUnavailable("the SeedVR2 upscaler is not built into this worker");
    }
    std::vector<std::uint8_t> upscale(const std::filesystem::path&, double, double, std::uint64_t,
                                      const CancelCheck&) override {
        throw EngineUnavailable("model not loaded");
    }
};

#endif

}  // namespace

std::unique_ptr<UpscaleBackend> makeSeedVR2Backend(const Environment& environment) {
    return std::make_unique<SeedVR2Backend>(environment);
}

}  // namespace lumagen
