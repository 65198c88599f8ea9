#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "LocalWorker/worker/json_value.h"
#include "LocalWorker/worker/worker_configuration.h"

namespace lumagen {

// The first line of an upscale worker, after its checks.
struct LocalWorkerUpscaleRequest {
    std::string type = "upscale";
    std::int64_t version = 2;
    std::string jobID;
    std::string family = "seedvr2-3b";
    std::string modelDirectory;
    std::string sourceImagePath;
    double scale = 2;
    double softness = 0;
    std::int64_t seed = 0;
    std::string outputPath;
    std::int64_t cacheLimitMB = 0;
    std::map<std::string, std::string> textChunks;

    friend bool operator==(const LocalWorkerUpscaleRequest&, const LocalWorkerUpscaleRequest&) = default;
};

struct UpscaleFailure {
    std::string message;
    friend bool operator==(const UpscaleFailure&, const UpscaleFailure&) = default;
};

// Checks an upscale request object in order; the first failed check gives its message.
std::variant<LocalWorkerUpscaleRequest, UpscaleFailure> parseUpscaleRequest(const JSONValue::Object& request);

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
