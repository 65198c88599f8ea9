#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "LocalWorker/worker/model_file_pins.h"
#include "LocalWorker/worker/worker_configuration.h"

namespace lumagen {

using CancelProbe = std::function<bool()>;
using ConvertProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

class ConvertBackend {
public:
    virtual ~ConvertBackend() = default;
    // The release's files as the program pinned them, for the inspection and conversion that follow.
    virtual void usePins(const ModelFilePins& pins) { (void)pins; }
    // The family the folder holds and the source size in bytes.
    virtual std::pair<std::string, std::int64_t> inspect(const std::filesystem::path& source, const CancelProbe& isCancelled) = 0;
    virtual std::int64_t requiredBytes(const std::string& family) = 0;
    // The size of the converted output in bytes.
    virtual std::int64_t convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const ConvertProgress& progress, const CancelProbe& isCancelled) = 0;
};

// Simulated conversion: fixed sizes, 20 progress reports over VARDEL_WORKER_FAKE_CONVERT_MS.
class FakeConvertBackend : public ConvertBackend {
public:
    explicit FakeConvertBackend(const Environment& environment);
    std::pair<std::string, std::int64_t> inspect(const std::filesystem::path& source, const CancelProbe& isCancelled) override;
    std::int64_t requiredBytes(const std::string& family) override;
    std::int64_t convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const ConvertProgress& progress, const CancelProbe& isCancelled) override;

    std::int64_t totalMS;
    std::int64_t stuckMS;

private:
    static void requireModelIndex(const std::filesystem::path& source);
};

// The FLUX.2 klein converter for real runs (fails with EngineUnavailable in a build without it).
std::unique_ptr<ConvertBackend> makeKleinConvertBackend();

// "." + the destination's name + ".converting-": the prefix of a conversion's temporary folders.
std::string convertingFolderPrefix(const std::filesystem::path& destinationDirectory);

// Something (a dangling symbolic link included) exists at the path.
bool entryExists(const std::filesystem::path& path);

}  // namespace lumagen
