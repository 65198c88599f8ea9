#pragma once

#include "comfyui-client/comfyui_prompt_rejection.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace comfyui {

// The error of the client library: every failure reported in ComfyUI's own terms. Each case carries
// its user text (`errorDescription`), shown unchanged by the application. Texts that came from the
// server are cleaned of control characters and bounded in length before they are put in.
class ComfyUIError : public std::runtime_error {
public:
    enum class Case {
        httpError,
        promptRejected,
        promptNotFound,
        connectionFailed,
        redirected,
        executionFailed,
        invalidResponse,
        responseTooLarge,
        connectionRevoked,
        historyIncomplete,
        uploadTooLarge,
    };

    static ComfyUIError httpError(std::int64_t statusCode);
    static ComfyUIError promptRejected(std::int64_t statusCode, ComfyUIPromptRejection rejection);
    static ComfyUIError promptNotFound(std::string promptID);
    static ComfyUIError connectionFailed(std::string message);
    static ComfyUIError redirected(std::optional<std::string> to);
    static ComfyUIError executionFailed(std::string message);
    static ComfyUIError invalidResponse();
    static ComfyUIError responseTooLarge();
    static ComfyUIError connectionRevoked();
    static ComfyUIError historyIncomplete();
    static ComfyUIError uploadTooLarge();

    Case errorCase() const { return case_; }
    std::string errorDescription() const { return what(); }

    // Payloads, as given (the raw server values; the user text holds their cleaned form).
    std::int64_t statusCode() const { return statusCode_; }
    const std::optional<ComfyUIPromptRejection>& rejection() const { return rejection_; }
    // The prompt identifier, the message or the redirect target, by case.
    const std::optional<std::string>& text() const { return text_; }

private:
    ComfyUIError(Case errorCase, std::string description) : std::runtime_error(std::move(description)), case_(errorCase) {}

    Case case_;
    std::int64_t statusCode_ = 0;
    std::optional<ComfyUIPromptRejection> rejection_;
    std::optional<std::string> text_;
};

// A byte count in binary style (1,024-based): "64 MB", "1.5 KB", "512 bytes".
std::string binaryByteCount(std::int64_t bytes);

}  // namespace comfyui
