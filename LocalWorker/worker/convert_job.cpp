#include "LocalWorker/worker/convert_job.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "LocalWorker/worker/error_kind.h"
#include "LocalWorker/worker/fake_engine.h"
#include "LocalWorker/worker/klein_conversion_error.h"
#include "LocalWorker/worker/model_engines.h"
#include "LocalWorker/worker/process_memory.h"
#include "LocalWorker/worker/worker_engine.h"

namespace fs = std::filesystem;

namespace lumagen {

namespace {

// Something (a dangling symbolic link included) exists at the path.
bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view rawValue(LocalWorkerConvertErrorCode code) {
    switch (code) {
    case LocalWorkerConvertErrorCode::invalidRequest: return "invalid_request";
    case LocalWorkerConvertErrorCode::unsupportedFamily: return "unsupported_family";
    case LocalWorkerConvertErrorCode::sourceNotFound: return "source_not_found";
    case LocalWorkerConvertErrorCode::notKlein: return "not_klein";
    case LocalWorkerConvertErrorCode::unsupportedVariant: return "unsupported_variant";
    case LocalWorkerConvertErrorCode::missingFile: return "missing_file";
    case LocalWorkerConvertErrorCode::unexpectedFile: return "unexpected_file";
    case LocalWorkerConvertErrorCode::sizeMismatch: return "size_mismatch";
    case LocalWorkerConvertErrorCode::hashMismatch: return "hash_mismatch";
    case LocalWorkerConvertErrorCode::invalidFile: return "invalid_file";
    case LocalWorkerConvertErrorCode::outputExists: return "output_exists";
    case LocalWorkerConvertErrorCode::io: return "io";
    case LocalWorkerConvertErrorCode::internalFailure: return "internal";
    }
    return "internal";
}

ConvertFailure ConvertFailure::describing(const std::exception& error) {
    if (auto* failure = dynamic_cast<const ConvertFailure*>(&error)) return *failure;
    if (auto* klein = dynamic_cast<const KleinConversionError*>(&error)) {
        using C = KleinConversionError::Case;
        using E = LocalWorkerConvertErrorCode;
        E code = E::internalFailure;
        switch (klein->errorCase()) {
        case C::notKlein: code = E::notKlein; break;
        case C::unsupportedVariant: code = E::unsupportedVariant; break;
        case C::missingFile: code = E::missingFile; break;
        case C::unexpectedFile: code = E::unexpectedFile; break;
        case C::sizeMismatch: code = E::sizeMismatch; break;
        case C::hashMismatch: code = E::hashMismatch; break;
        case C::invalidFile: code = E::invalidFile; break;
        case C::outputExists: code = E::outputExists; break;
        case C::io: code = E::io; break;
        case C::cancelled: code = E::internalFailure; break;
        }
        return ConvertFailure(code, klein->what());
    }
    return ConvertFailure(LocalWorkerConvertErrorCode::internalFailure, errorReport(error));
}

std::variant<LocalWorkerConvertRequest, ConvertFailure> validateConvertRequest(const JSONValue::Object& o) {
    using E = LocalWorkerConvertErrorCode;
    LocalWorkerConvertRequest r;
    const JSONValue* version = member(o, "version");
    if (!version || !version->isInt() || version->asInt() != 2)
        return ConvertFailure(E::invalidRequest, "Unsupported contract version " + displayTextOf(o, "version"));
    const JSONValue* jobID = member(o, "jobID");
    if (!jobID || !jobID->isString()) return ConvertFailure(E::invalidRequest, "Invalid request");
    r.jobID = jobID->asString();
    const JSONValue* family = member(o, "family");
    if (!family || !family->isString() || family->asString() != "flux2-klein-9b")
        return ConvertFailure(E::unsupportedFamily, "Unsupported model family " + displayTextOf(o, "family") +
                                                        ": only flux2-klein-9b can be converted");
    const JSONValue* mode = member(o, "mode");
    if (!mode || !mode->isString() || (mode->asString() != "validate" && mode->asString() != "convert"))
        return ConvertFailure(E::invalidRequest, "Invalid mode");
    r.mode = mode->asString() == "convert" ? LocalWorkerConvertRequest::Mode::convert
                                           : LocalWorkerConvertRequest::Mode::validate;
    const JSONValue* source = member(o, "sourceDirectory");
    if (!source || !source->isString() || source->asString().empty() || source->asString().front() != '/')
        return ConvertFailure(E::invalidRequest, "Invalid sourceDirectory");
    r.sourceDirectory = source->asString();
    const JSONValue* destination = member(o, "destinationDirectory");
    if (!destination || !destination->isString() || destination->asString().empty() ||
        destination->asString().front() != '/')
        return ConvertFailure(E::invalidRequest, "Invalid destinationDirectory");
    r.destinationDirectory = destination->asString();
    std::error_code ec;
    if (!fs::is_directory(r.sourceDirectory, ec)) return ConvertFailure(E::sourceNotFound, "Source directory not found");
    if (r.mode == LocalWorkerConvertRequest::Mode::convert) {
        if (entryExists(r.destinationDirectory)) return ConvertFailure(E::outputExists, "Destination already exists");
    }
    return r;
}

// ---- simulated backend

namespace {

std::int64_t wholeMilliseconds(const Environment& environment, const char* key, std::int64_t fallback) {
    // fakeDelayMicroseconds parses and clamps the same way; it counts in microseconds.
    return static_cast<std::int64_t>(fakeDelayMicroseconds(environment, key, fallback) / 1000);
}

std::string upperCaseUUID() {
    std::random_device device;
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace

FakeConvertBackend::FakeConvertBackend(const Environment& environment)
    : totalMS(wholeMilliseconds(environment, "VARDEL_WORKER_FAKE_CONVERT_MS", 200)),
      stuckMS(wholeMilliseconds(environment, "VARDEL_WORKER_FAKE_CONVERT_STUCK_MS", 0)) {}

void FakeConvertBackend::requireModelIndex(const fs::path& source) {
    if (!entryExists(source / "model_index.json")) throw KleinConversionError::notKlein("model_index.json is missing");
}

std::pair<std::string, std::int64_t> FakeConvertBackend::inspect(const fs::path& source, const CancelProbe&) {
    requireModelIndex(source);
    return {"flux2-klein-9b", 2000};
}

std::int64_t FakeConvertBackend::requiredBytes(const std::string&) { return 4096; }

std::int64_t FakeConvertBackend::convert(const fs::path& source, const fs::path& destination,
                                         const ConvertProgress& progress, const CancelProbe& isCancelled) {
    requireModelIndex(source);
    if (entryExists(destination)) throw KleinConversionError::outputExists(destination.string());
    fs::create_directories(destination.parent_path());
    fs::path temporary = destination.parent_path() / ConvertJob::temporaryName(destination);
    fs::create_directory(temporary);
    auto removeTemporary = [&] {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    };
    try {
        {
            std::vector<char> zeros(4096, 0);
            int fd = ::open((temporary / "weights.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw KleinConversionError::io("cannot create weights.bin");
            ssize_t written = ::write(fd, zeros.data(), zeros.size());
            ::close(fd);
            if (written != static_cast<ssize_t>(zeros.size())) throw KleinConversionError::io("cannot write weights.bin");
        }
        for (int step = 1; step <= 20; ++step) {
            sleepMicroseconds(static_cast<std::uint64_t>(totalMS) * 1000 / 20);
            if (isCancelled()) {
                sleepMicroseconds(static_cast<std::uint64_t>(stuckMS) * 1000);
                removeTemporary();
                throw Cancelled();
            }
            progress(step * 100, 2000);
        }
        fs::rename(temporary, destination);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        removeTemporary();
        throw;
    }
    return 4096;
}

namespace {

class UnavailableConvertBackend : public ConvertBackend {
public:
    [[noreturn]] static void unavailable() {
        throw EngineUnavailable("the FLUX.2 klein converter is not built into this worker");
    }
    std::pair<std::string, std::int64_t> inspect(const fs::path&, const CancelProbe&) override { unavailable(); }
    std::int64_t requiredBytes(const std::string&) override { unavailable(); }
    std::int64_t convert(const fs::path&, const fs::path&, const ConvertProgress&, const CancelProbe&) override {
        unavailable();
    }
};

}  // namespace

std::unique_ptr<ConvertBackend> makeKleinConvertBackend() { return std::make_unique<UnavailableConvertBackend>(); }

// ---- the job

std::string ConvertJob::temporaryName(const fs::path& destinationDirectory) {
    return "." + destinationDirectory.filename().string() + ".converting-" + upperCaseUUID();
}

void ConvertJob::removeLeftovers(const fs::path& destinationDirectory) {
    fs::path destination = destinationDirectory;
    if (!destination.has_filename()) destination = destination.parent_path();
    std::string prefix = "." + destination.filename().string() + ".converting-";
    std::error_code ec;
    fs::directory_iterator it(destination.parent_path(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        if (it->path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

std::pair<std::string, std::int64_t> ConvertJob::inspectMatching() {
    auto [family, sourceBytes] = backend_.inspect(request_.sourceDirectory, isCancelled_);
    if (family != request_.family)
        throw ConvertFailure(LocalWorkerConvertErrorCode::unsupportedVariant,
                             "The folder holds " + family + ", not " + request_.family);
    return {family, sourceBytes};
}

void ConvertJob::validate() {
    auto [family, sourceBytes] = inspectMatching();
    (void)sourceBytes;
    std::int64_t required = backend_.requiredBytes(family);
    if (isCancelled_()) throw Cancelled();
    emitter_.emit("validated", {{"variant", family}, {"requiredBytes", required}});
}

void ConvertJob::convert() {
    auto start = std::chrono::steady_clock::now();
    auto [family, sourceBytes] = inspectMatching();
    (void)family;
    if (isCancelled_()) throw Cancelled();
    emitter_.emit("convertProgress",
                  {{"completedBytes", std::int64_t(0)}, {"totalBytes", sourceBytes}, {"phase", std::string("inspect")}});
    auto progress = [this](std::int64_t completed, std::int64_t total) {
        emitter_.emit("convertProgress",
                      {{"completedBytes", completed}, {"totalBytes", total}, {"phase", std::string("convert")}});
    };
    std::int64_t outputBytes = backend_.convert(request_.sourceDirectory, request_.destinationDirectory, progress, isCancelled_);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    emitter_.emit("done", {{"outputPath", request_.destinationDirectory},
                           {"outputBytes", outputBytes},
                           {"durationMS", static_cast<std::int64_t>(elapsed.count())},
                           {"peakFootprint", lifetimePeakResidentBytes()}});
}

bool ConvertJob::run() {
    try {
        if (request_.mode == LocalWorkerConvertRequest::Mode::convert) convert();
        else validate();
        return true;
    } catch (const Cancelled&) {
        emitter_.emit("cancelled");
        return true;
    } catch (const KleinConversionError& e) {
        if (e.errorCase() == KleinConversionError::Case::cancelled) {
            emitter_.emit("cancelled");
            return true;
        }
        ConvertFailure failure = ConvertFailure::describing(e);
        emitter_.emit("error", {{"code", std::string(rawValue(failure.code))}, {"message", failure.message()}});
        return false;
    } catch (const std::exception& e) {
        ConvertFailure failure = ConvertFailure::describing(e);
        emitter_.emit("error", {{"code", std::string(rawValue(failure.code))}, {"message", failure.message()}});
        return false;
    }
}

}  // namespace lumagen
