/*
 * Gives each conversion error code the fixed text that stands for it on the wire.
 */
#include "LocalWorker/worker/local_worker_convert_request.h"

namespace lumagen {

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
    // The one text that is not simply the enumerator's name in snake case.
    case LocalWorkerConvertErrorCode::internalFailure: return "internal";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new code without a case; at run time such a value reads as internal.
    return "internal";
}

}  // namespace lumagen
