#pragma once

#include <stdexcept>
#include <string>

// Failures of the platform facilities under the client (transfers, decoding, files, cancellation).
// They pass through the client unchanged; ComfyUIConnectionFailure sorts them for the user.
namespace comfyui {

// A transfer failure, by the kind of fault.
class UrlError : public std::runtime_error {
public:
    enum class Code {
        cancelled,
        timedOut,
        cannotFindHost,
        dnsLookupFailed,
        cannotConnectToHost,
        networkConnectionLost,
        notConnectedToInternet,
        badServerResponse,
        cannotParseResponse,
        cannotDecodeRawData,
        cannotDecodeContentData,
        secureConnectionFailed,
        serverCertificateUntrusted,
        badURL,
        unknown,
    };

    UrlError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}

    Code code() const { return code_; }
    // The error's own user-readable description.
    std::string localizedDescription() const { return what(); }

private:
    Code code_;
};

// A reply that is valid HTTP but does not decode as the expected JSON record.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller's or the grant's cancellation reached the request.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Creating, opening or writing a file failed.
class FileError : public std::runtime_error {
public:
    FileError(int errorNumber, const std::string& description)
        : std::runtime_error(description), errorNumber_(errorNumber) {}
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

}  // namespace comfyui
