#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "LocalWorker/worker/json_value.h"
#include "LocalWorker/worker/local_model_family.h"
#include "LocalWorker/worker/model_file_pins.h"

namespace lumagen {

// A generation request: the first line of a generation worker, or the "request" of a "next" line.
struct LocalWorkerRequest {
    std::int64_t version = 2;
    std::string jobID;
    LocalModelFamily family = LocalModelFamily::zImageTurbo;
    std::string modelDirectory;
    std::int64_t quantize = 4;
    std::string prompt;
    std::int64_t seed = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    std::string outputPath;
    std::int64_t cacheLimitMB = 0;
    std::map<std::string, std::string> textChunks;
    std::optional<std::string> sourceImagePath;
    std::optional<double> imageStrength;
    std::optional<double> guidance;
    std::optional<std::string> negativePrompt;
    bool reuse = false;
    bool preview = false;
    // The model folder's files as the program pinned them; checked when the model is loaded.
    ModelFilePins pins;

    friend bool operator==(const LocalWorkerRequest&, const LocalWorkerRequest&) = default;

    // Decodes by key: required fields with their exact JSON types, the optional ones where present
    // and not null, unknown keys skipped. Nothing when any field does not decode.
    static std::optional<LocalWorkerRequest> decode(const JSONValue::Object& object);
};

// Fills the defaults in a raw request object: "reuse" and "preview" become false unless they hold
// a boolean; a missing "textChunks" becomes an empty object.
JSONValue::Object normalizedRequestObject(JSONValue::Object object);

// The part of a generation request that decides whether a loaded model can be kept. Paths compare
// as bytes: on Linux two names that differ only in Unicode normalisation are two folders.
struct LocalWorkerLoadKey {
    LocalModelFamily family;
    std::string modelDirectory;
    std::int64_t quantize;
    std::int64_t cacheLimitMB;

    explicit LocalWorkerLoadKey(const LocalWorkerRequest& request)
        : family(request.family), modelDirectory(request.modelDirectory),
          quantize(request.quantize), cacheLimitMB(request.cacheLimitMB) {}

    friend bool operator==(const LocalWorkerLoadKey&, const LocalWorkerLoadKey&) = default;
};

}  // namespace lumagen
