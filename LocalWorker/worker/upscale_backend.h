#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "LocalWorker/worker/worker_configuration.h"

namespace lumagen {

// Upscales one still image.
class UpscaleBackend {
public:
    virtual ~UpscaleBackend() = default;
    virtual bool prepare() = 0;
    virtual void load(const std::filesystem::path& modelDirectory) = 0;
    virtual std::vector<std::uint8_t> upscale(const std::filesystem::path& source, double scale, double softness,
                                              std::uint64_t seed) = 0;
};

// Simulated upscaler: sleeps, optionally fails, returns the simulated PNG.
class FakeUpscaleBackend : public UpscaleBackend {
public:
    explicit FakeUpscaleBackend(Environment environment) : environment_(std::move(environment)) {}
    bool prepare() override { return false; }
    void load(const std::filesystem::path& modelDirectory) override;
    std::vector<std::uint8_t> upscale(const std::filesystem::path& source, double scale, double softness,
                                      std::uint64_t seed) override;

private:
    Environment environment_;
};

// The SeedVR2 upscaler for real runs; not part of this build, so its load reports EngineUnavailable.
std::unique_ptr<UpscaleBackend> makeSeedVR2Backend();

}  // namespace lumagen
