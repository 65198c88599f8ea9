#pragma once

// What the local upscale service's source files share: the records of a queued job, a running
// worker, the download's thread and the relay that carries other threads' calls back to the
// service; the small file helpers they all use; and the upscaler's pins and download addresses,
// which the download, the install from files and the service's start all read. For the service's
// sources only.

#include "Vardel/upscale/local_upscale_service.h"

#include "Vardel/local/local_generation_timing.h"
#include "Vardel/local/local_worker_protocol.h"
#include "Vardel/support/thread_handover.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vardel {

struct LocalUpscaleService::Queued {
    GenerationJob job;
    LocalUpscaleRequest request;
    std::filesystem::path input;
    bool isPrepared = false;
};

struct LocalUpscaleService::Run {
    GenerationJob job;
    LocalUpscaleRequest request;
    std::filesystem::path input;
    std::filesystem::path output;
    std::shared_ptr<SubprocessWorker> worker;
    std::optional<LocalWorkerEvent> terminal;
    std::int64_t seed = 0;
    double scale = 0;
    std::pair<int, int> outputSize;
    bool ended = false;
    bool loaded = false;
    // The worker's step times, for the time left.
    LocalGenerationTimeEstimator timing;
};

// Carries calls from other threads to the service for as long as it lives.
struct LocalUpscaleService::Relay {
    std::mutex mutex;
    LocalUpscaleService* target = nullptr;

    void post(std::function<void(LocalUpscaleService&)> call) {
        std::lock_guard guard(mutex);
        if (!target) return;
        auto* service = target;
        postQueued(
            service, [service, call = std::move(call)] { call(*service); });
    }
};

struct LocalUpscaleService::Download {
    std::jthread thread;
};

namespace upscale_service_internal {

inline void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

inline bool isPinned(const ModelFile& file) { return !file.sha256.empty(); }

inline std::int64_t sizeOnDisk(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

// The cache key of a source's pins: the upscaler's id, with "-release" for the release's files.
inline std::string pinKey(const LocalUpscalerDescriptor& upscaler, bool release) {
    return upscaler.id + (release ? "-release" : "");
}

// The descriptor with the pins of every file it ships no digest for: from the cache, else (when
// allowed) from one listing per source. Throws HubPinError or the hub's transport error.
LocalUpscalerDescriptor resolveUpscalerPins(const LocalUpscalerDescriptor& shipped, const HubAccess& hub,
                                            const HubPinCache& cache, bool mayAsk, const std::atomic<bool>* cancelled,
                                            std::map<std::string, std::string>* gitBlobIDs);

// The manifest's mirrors of the file's digest, then the hub's address; repeats dropped, first kept.
std::vector<std::string> candidateURLs(const std::string& hub, const LocalUpscalerDescriptor::Source& source,
                                       const ModelFile& file, const std::optional<ModelSourceManifest>& manifest,
                                       bool offline = false);

}  // namespace upscale_service_internal

}  // namespace vardel
