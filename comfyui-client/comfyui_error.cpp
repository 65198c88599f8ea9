/*
 * Builds the library's errors, one factory per case, and formats byte counts for their texts. Each
 * factory hands the private constructor a finished sentence and then fills in the payload, if the
 * case has one. String arguments enter the sentence through ServerText::sanitized while the
 * payload keeps them raw, so text() may differ from what the sentence shows.
 */
#include "comfyui-client/comfyui_error.h"

#include "comfyui-client/server_text.h"

#include <cmath>
#include <cstdio>

namespace comfyui {

ComfyUIError ComfyUIError::httpError(std::int64_t statusCode) {
    ComfyUIError error(Case::httpError, "ComfyUI returned HTTP " + std::to_string(statusCode));
    error.statusCode_ = statusCode;
    return error;
}

ComfyUIError ComfyUIError::promptRejected(std::int64_t statusCode, ComfyUIPromptRejection rejection) {
    // The sentence is made before rejection is moved into the error; in the reverse order
    // userMessage would read a moved-from object.
    ComfyUIError error(Case::promptRejected, rejection.userMessage(statusCode));
    error.statusCode_ = statusCode;
    error.rejection_ = std::move(rejection);
    return error;
}

ComfyUIError ComfyUIError::promptNotFound(std::string promptID) {
    ComfyUIError error(Case::promptNotFound, "ComfyUI no longer has the result of prompt " +
                                                 ServerText::sanitized(promptID) + ". It was probably restarted.");
    // The move comes last because the sentence above still needs the string.
    error.text_ = std::move(promptID);
    return error;
}

ComfyUIError ComfyUIError::connectionFailed(std::string message) {
    ComfyUIError error(Case::connectionFailed, "Connection failed: " + ServerText::sanitized(message));
    error.text_ = std::move(message);
    return error;
}

ComfyUIError ComfyUIError::redirected(std::optional<std::string> to) {
    // Without a target the sentence says "another address" and text() stays empty.
    ComfyUIError error(Case::redirected, "The server redirected to " +
                                             (to ? ServerText::sanitized(*to) : std::string("another address")) +
                                             ", and redirects are not followed. " +
                                             "Enter the server's final address, and turn on TLS if it uses HTTPS.");
    error.text_ = std::move(to);
    return error;
}

ComfyUIError ComfyUIError::executionFailed(std::string message) {
    ComfyUIError error(Case::executionFailed, ServerText::sanitized(message));
    error.text_ = std::move(message);
    return error;
}

ComfyUIError ComfyUIError::invalidResponse() {
    return ComfyUIError(Case::invalidResponse, "Invalid response from ComfyUI");
}

ComfyUIError ComfyUIError::responseTooLarge() {
    return ComfyUIError(Case::responseTooLarge, "Response from ComfyUI exceeded maximum allowed size");
}

ComfyUIError ComfyUIError::connectionRevoked() {
    return ComfyUIError(Case::connectionRevoked, "The connection to ComfyUI was closed");
}

ComfyUIError ComfyUIError::historyIncomplete() {
    return ComfyUIError(Case::historyIncomplete, "ComfyUI has not finished recording this prompt yet");
}

ComfyUIError ComfyUIError::uploadTooLarge() {
    return ComfyUIError(Case::uploadTooLarge, "The image is larger than the app uploads to ComfyUI (" +
                                                  binaryByteCount(67'108'864) + "). Choose a smaller image size.");
}

std::string binaryByteCount(std::int64_t bytes) {
    if (bytes == 1) {
        return "1 byte";
    }
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // unit indexes kUnits and rises with each division: 67,108,864 bytes start as 65,536 KB, and
    // one more division gives 64 with unit at MB. The second condition keeps the index inside the
    // table, with EB as the last unit.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // Whole numbers without a fraction, others with one decimal (KB shows none).
    char buffer[32];
    // 1,572,864 bytes reach 1.5 and print "1.5 MB". Values such as 1.96 or 2.04 lie within 0.05 of
    // 2 and print "2 MB", so a fraction of ".0" does not appear.
    if (unit == 0 || std::fabs(value - std::round(value)) < 0.05) {
        // std::round takes halves away from zero, while "%.0f" alone would usually take them to
        // the even number: 2,560 bytes are 2.5 and print "3 KB".
        std::snprintf(buffer, sizeof buffer, "%.0f %s", std::round(value), kUnits[unit]);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
    }
    return buffer;
}

}  // namespace comfyui
