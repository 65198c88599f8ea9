/*
 * Carries the reason for a failed conversion as one exception type. errorCase() is read first,
 * since it tells which of the other accessors hold real details and which only defaults.
 */
#pragma once

// The errors of an import by conversion, with the texts the user reads (what()).

#include "Vardel/local/local_worker_protocol.h"

#include <stdexcept>
#include <string>

namespace vardel {

class LocalModelConvertError : public std::runtime_error {
public:
    enum class Case { launchFailed, rejected, workerExited, runtimeUnavailable, workerUnavailable, cancelled, outputUnreadable };

    explicit LocalModelConvertError(Case c);
    static LocalModelConvertError launchFailed(std::string message);
    static LocalModelConvertError rejected(LocalWorkerConvertErrorCode code, std::string message);
    static LocalModelConvertError workerExited(int status, bool signaled);

    Case errorCase() const { return case_; }
    LocalWorkerConvertErrorCode code() const { return code_; }
    const std::string& message() const { return message_; }
    int status() const { return status_; }
    bool signaled() const { return signaled_; }

    // Compares the stored values, not the texts: workerExited(1, false) and workerExited(2, false)
    // read the same in what() but are not equal.
    bool operator==(const LocalModelConvertError& other) const
    {
        return case_ == other.case_ && code_ == other.code_ && message_ == other.message_ &&
               status_ == other.status_ && signaled_ == other.signaled_;
    }

    static std::string describe(Case c, LocalWorkerConvertErrorCode code, const std::string& message);

private:
    // Private, so that callers go through the factories and cannot pair a case with details that
    // belong to another.
    LocalModelConvertError(Case c, LocalWorkerConvertErrorCode code, std::string message, int status, bool signaled);
    Case case_;
    LocalWorkerConvertErrorCode code_ = LocalWorkerConvertErrorCode::internalFailure;
    std::string message_;
    int status_ = 0;
    bool signaled_ = false;
};

}  // namespace vardel
