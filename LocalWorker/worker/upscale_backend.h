#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "LocalWorker/worker/worker_configuration.h"

#include "LocalWorker/worker/model_file_pins.h"

namespace lumagen {

// Upscales one still image.
class UpscaleBackend {
public:
    // Called now and then during an upscale; throws Cancelled when the job is to stop.
    using CancelCheck = std::function<void()>;

    virtual ~UpscaleBackend() = default;
    virtual bool prepare() = 0;
    // pins: the folder's files as the program pinned them (none: what the build knows).
    virtual void load(const std::filesystem::path& modelDirectory, const ModelFilePins& pins) = 0;
    virtual std::vector<std::uint8_t> upscale(const std::filesystem::path& source, double scale, double softness,
                                              std::uint64_t seed, const CancelCheck& checkCancel) = 0;
};

// Simulated upscaler: sleeps, optionally fails, returns the simulated PNG.
class FakeUpscaleBackend : public UpscaleBackend {
public:
    explicit FakeUpscaleBackend(Environment environment) : environment_(std::move(environment)) {}
    bool prepare() override { return false; }
    void load(const std::filesystem::path& modelDirectory, const ModelFilePins& pins) override;
    std::vector<std::uint8_t> upscale(const std::filesystem::path& source, double scale, double softness,
                                      std::uint64_t seed, const CancelCheck& checkCancel) override;

private:
    Environment environment_;
};

// Upscale sources larger than this are refused before they are read.
inline constexpr std::int64_t maxUpscaleSourceBytes = std::int64_t{256} << 20;

// The SeedVR2 3B upscaler for real runs. "VARDEL_WORKER_THREADS" (a positive integer) sets the tensor
// layer's threads, every processor otherwise; "VARDEL_WORKER_SEEDVR2_ARCHITECTURE" "tiny" selects the
// small test model of the same structure. In a build without the tensor layer its load reports
// EngineUnavailable.
std::unique_ptr<UpscaleBackend> makeSeedVR2Backend(const Environment& environment);

}  // namespace lumagen
