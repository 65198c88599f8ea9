#include "LocalWorker/worker/convert_job.h"

#include <chrono>

#include "LocalWorker/worker/error_kind.h"
#include "LocalWorker/worker/klein_conversion_error.h"
#include "LocalWorker/worker/process_memory.h"
#include "LocalWorker/worker/worker_engine.h"

namespace fs = std::filesystem;

namespace lumagen {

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
    auto pins = ModelFilePins::fromRequest(o);
    if (!pins) return ConvertFailure(E::invalidRequest, "Invalid pins");
    r.pins = std::move(*pins);
    std::error_code ec;
    if (!fs::is_directory(r.sourceDirectory, ec)) return ConvertFailure(E::sourceNotFound, "Source directory not found");
    if (r.mode == LocalWorkerConvertRequest::Mode::convert) {
        if (entryExists(r.destinationDirectory)) return ConvertFailure(E::outputExists, "Destination already exists");
    }
    return r;
}

// ---- the job

void ConvertJob::removeLeftovers(const fs::path& destinationDirectory) {
    fs::path destination = destinationDirectory;
    if (!destination.has_filename()) destination = destination.parent_path();
    const std::string prefix = convertingFolderPrefix(destination);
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
    backend_.usePins(request_.pins);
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
