#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "LocalWorker/worker/model_file_pins.h"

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
    // The official release's files as the program read them from the model hub; the folder is
    // checked against them in place of what the build knows.
    ModelFilePins pins;

    friend bool operator==(const LocalWorkerConvertRequest&, const LocalWorkerConvertRequest&) = default;
};

}  // namespace lumagen
