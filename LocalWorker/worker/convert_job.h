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
#include "LocalWorker/worker/worker_configuration.h"

namespace lumagen {

enum class LocalWorkerConvertErrorCode {
    invalidRequest, unsupportedFamily, sourceNotFound, notKlein, unsupportedVariant, missingFile, unexpectedFile,
    sizeMismatch, hashMismatch, invalidFile, outputExists, io, internalFailure
};

std::string_view rawValue(LocalWorkerConvertErrorCode code);

// The first line of a conversion worker, after its checks.
struct LocalWorkerConvertRequest {
    enum class Mode { validate, convert };
    std::string type = "convert";
    std::int64_t version = 2;
    std::string jobID;
    std::string family = "flux2-klein-9b";
    std::string sourceDirectory;
    std::string destinationDirectory;
    Mode mode = Mode::validate;

    friend bool operator==(const LocalWorkerConvertRequest&, const LocalWorkerConvertRequest&) = default;
};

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

using CancelProbe = std::function<bool()>;
using ConvertProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

class ConvertBackend {
public:
    virtual ~ConvertBackend() = default;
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

// The FLUX.2 klein converter for real runs; not part of this build (fails with EngineUnavailable).
std::unique_ptr<ConvertBackend> makeKleinConvertBackend();

// Runs one checked conversion request and emits its events.
class ConvertJob {
public:
    ConvertJob(LocalWorkerConvertRequest request, ConvertBackend& backend, EventEmitter& emitter, CancelProbe isCancelled)
        : request_(std::move(request)), backend_(backend), emitter_(emitter), isCancelled_(std::move(isCancelled)) {}

    // True when the job ended with "validated", "done" or "cancelled".
    bool run();

    // Removes "." + destination name + ".converting-*" beside the destination; ignores failures.
    static void removeLeftovers(const std::filesystem::path& destinationDirectory);

    // "." + name + ".converting-" + a new upper-case UUID.
    static std::string temporaryName(const std::filesystem::path& destinationDirectory);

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
