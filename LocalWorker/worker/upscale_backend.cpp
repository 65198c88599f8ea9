#include "LocalWorker/worker/upscale_backend.h"

#include "LocalWorker/worker/fake_engine.h"
#include "LocalWorker/worker/model_engines.h"

namespace lumagen {

void FakeUpscaleBackend::load(const std::filesystem::path&) {
    sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_LOAD_MS", 0));
}

std::vector<std::uint8_t> FakeUpscaleBackend::upscale(const std::filesystem::path&, double, double, std::uint64_t) {
    sleepMicroseconds(fakeDelayMicroseconds(environment_, "VARDEL_WORKER_FAKE_UPSCALE_MS", 50));
    auto failAt = environment_.find("VARDEL_WORKER_FAKE_FAIL_AT");
    if (failAt != environment_.end() && failAt->second == "1") throw FakeEngine::FakeFailure();
    const auto& png = fakeImagePNG();
    return {png.begin(), png.end()};
}

namespace {

class UnavailableUpscaleBackend : public UpscaleBackend {
public:
    bool prepare() override { return false; }
    void load(const std::filesystem::path&) override {
        throw EngineUnavailable("the SeedVR2 upscaler is not built into this worker");
    }
    std::vector<std::uint8_t> upscale(const std::filesystem::path&, double, double, std::uint64_t) override {
        throw EngineUnavailable("model not loaded");
    }
};

}  // namespace

std::unique_ptr<UpscaleBackend> makeSeedVR2Backend() { return std::make_unique<UnavailableUpscaleBackend>(); }

}  // namespace lumagen
