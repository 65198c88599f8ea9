/*
 * Turns a failed import into an exception whose text is fixed at construction. The other
 * constructor and the factories all end in the private five-argument constructor, which calls
 * describe() and hands the result to std::runtime_error. Each factory passes only the values its
 * case has and neutral ones for the rest.
 */
#include "Vardel/modelstore/local_model_convert_error.h"

namespace vardel {

std::string LocalModelConvertError::describe(Case c, LocalWorkerConvertErrorCode code, const std::string& message)
{
    using Code = LocalWorkerConvertErrorCode;
    // Only rejected leaves this switch; the other cases return here and ignore the code.
    switch (c) {
    case Case::launchFailed: return "The import helper could not be started: " + message;
    case Case::workerExited: return "The import helper stopped unexpectedly. Try again.";
    case Case::runtimeUnavailable: return "This build cannot import models";
    case Case::workerUnavailable: return "The import helper is missing from this build";
    case Case::cancelled: return "The import was cancelled";
    case Case::outputUnreadable: return "The imported files could not be read back";
    case Case::rejected: break;
    }
    switch (code) {
    case Code::unsupportedFamily:
    case Code::unsupportedVariant: return "The folder holds a different model than FLUX.2 Klein 9B: " + message;
    case Code::sourceNotFound: return "The folder could not be found";
    case Code::notKlein: return "The folder does not hold a FLUX.2 Klein model: " + message;
    case Code::missingFile: return "The folder is incomplete: " + message;
    case Code::unexpectedFile:
    case Code::invalidFile: return "The folder holds files Vardel cannot import: " + message;
    case Code::sizeMismatch:
    case Code::hashMismatch: return "The folder's files differ from the official release: " + message;
    case Code::invalidRequest:
    case Code::outputExists:
    case Code::io:
    case Code::internalFailure: return "The import failed: " + message;
    }
    // Reached for a code that no label above names; without it the function could end without
    // returning a string.
    return "The import failed: " + message;
}

LocalModelConvertError::LocalModelConvertError(Case c) : LocalModelConvertError(c, LocalWorkerConvertErrorCode::internalFailure, {}, 0, false) {}

// The base class is initialised before the members, so describe() reads the message before
// std::move hands it to message_. It has to be static, as no member exists yet at that point.
LocalModelConvertError::LocalModelConvertError(Case c, LocalWorkerConvertErrorCode code, std::string message, int status,
                                               bool signaled)
    : std::runtime_error(describe(c, code, message)), case_(c), code_(code), message_(std::move(message)),
      status_(status), signaled_(signaled)
{
}

LocalModelConvertError LocalModelConvertError::launchFailed(std::string message)
{
    return LocalModelConvertError(Case::launchFailed, LocalWorkerConvertErrorCode::internalFailure, std::move(message), 0,
                                  false);
}

LocalModelConvertError LocalModelConvertError::rejected(LocalWorkerConvertErrorCode code, std::string message)
{
    return LocalModelConvertError(Case::rejected, code, std::move(message), 0, false);
}

// The text stays the same whatever the status; status() and signaled() keep the details for the
// caller.
LocalModelConvertError LocalModelConvertError::workerExited(int status, bool signaled)
{
    return LocalModelConvertError(Case::workerExited, LocalWorkerConvertErrorCode::internalFailure, {}, status, signaled);
}

}  // namespace vardel
