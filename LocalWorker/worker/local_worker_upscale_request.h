#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "LocalWorker/worker/model_file_pins.h"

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
    // The model folder's files as the program pinned them; checked when the model is loaded.
    ModelFilePins pins;

    friend bool operator==(const LocalWorkerUpscaleRequest&, const LocalWorkerUpscaleRequest&) = default;
};

}  // namespace lumagen
