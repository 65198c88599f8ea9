#pragma once

#include <string>
#include <variant>

#include "LocalWorker/worker/json_value.h"
#include "LocalWorker/worker/local_worker_upscale_request.h"
#include "LocalWorker/worker/upscale_backend.h"

namespace lumagen {

struct UpscaleFailure {
    std::string message;
    friend bool operator==(const UpscaleFailure&, const UpscaleFailure&) = default;
};

// Checks an upscale request object in order; the first failed check gives its message.
std::variant<LocalWorkerUpscaleRequest, UpscaleFailure> parseUpscaleRequest(const JSONValue::Object& request);

}  // namespace lumagen
