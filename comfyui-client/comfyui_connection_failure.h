#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "comfyui-client/platform_errors.h"

namespace comfyui {

// Sorts any failure of a connection attempt into five kinds, each with a short, actionable sentence
// for the connection test.
class ComfyUIConnectionFailure {
public:
    enum Kind { notRunning, hostNotFound, timedOut, notComfyUI, other };

    constexpr ComfyUIConnectionFailure(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a failure
    constexpr operator Kind() const { return kind_; }                 // NOLINT

    static ComfyUIConnectionFailure classify(const std::exception& error);
    static ComfyUIConnectionFailure classify(std::exception_ptr error);
    static ComfyUIConnectionFailure failure(UrlError::Code code);

    // The user sentence, or nothing for `other` (the caller then shows the error's own text).
    std::optional<std::string> message(std::string_view host) const;

private:
    Kind kind_;
};

}  // namespace comfyui
