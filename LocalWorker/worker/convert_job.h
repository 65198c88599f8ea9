#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "LocalWorker/worker/event_emitter.h"
#include "LocalWorker/worker/json_value.h"
#include "LocalWorker/worker/convert_backend.h"
#include "LocalWorker/worker/local_worker_convert_request.h"

namespace lumagen {

// A conversion failure with its wire code; what() is the message.
class ConvertFailure : public std::runtime_error {
public:
    ConvertFailure(LocalWorkerConvertErrorCode code, const std::string& message)
        : std::runtime_error(message), code(code) {}
    // The code and message for any error met by a conversion.
    static ConvertFailure describing(const std::exception& error);

    LocalWorkerConvertErrorCode code;
    std::string message() const { return what(); }
    friend bool operator==(const ConvertFailure& a, const ConvertFailure& b) {
        return a.code == b.code && std::string_view(a.what()) == b.what();
    }
};

std::variant<LocalWorkerConvertRequest, ConvertFailure> validateConvertRequest(const JSONValue::Object& request);

// Runs one checked conversion request and emits its events.
class ConvertJob {
public:
    ConvertJob(LocalWorkerConvertRequest request, ConvertBackend& backend, EventEmitter& emitter, CancelProbe isCancelled)
        : request_(std::move(request)), backend_(backend), emitter_(emitter), isCancelled_(std::move(isCancelled)) {}

    // True when the job ended with "validated", "done" or "cancelled".
    bool run();

    // Removes "." + destination name + ".converting-*" beside the destination; ignores failures.
    static void removeLeftovers(const std::filesystem::path& destinationDirectory);

private:
    void validate();
    void convert();
    std::pair<std::string, std::int64_t> inspectMatching();

    LocalWorkerConvertRequest request_;
    ConvertBackend& backend_;
    EventEmitter& emitter_;
    CancelProbe isCancelled_;
};

}  // namespace lumagen
