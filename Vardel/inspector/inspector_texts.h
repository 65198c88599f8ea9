#pragma once

// The texts the inspector shows for a record's file facts and the checks of a typed file name.
// Numbers are written independently of the user's locale.

#include "Vardel/fileops/file_failure_reason.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::inspector_texts {

// "1920 × 1080"; empty unless both are above 0.
std::string dimensionsText(std::int32_t width, std::int32_t height);
// "m:ss" below an hour, else "h:mm:ss"; at most 10^8 seconds; "--" when not finite or not above 0.
std::string durationText(double seconds);
// Rounded to two decimals, shortest form, " fps"; "--" when not finite or not above 0.
std::string frameRateText(double rate);
// The codec's common name for the known codes (spaces and tabs trimmed, case kept); the stored
// text otherwise; "--" when empty.
std::string codecText(std::string_view codec);
// An upscale factor: "2×", "1.5×".
std::string upscaleFactorText(double scale);
// A decimal in "%.2f".
std::string twoDecimals(double value);

// Why a typed base name cannot be used, tested in this order: not a safe single path component
// (invalidName), a leading dot (hiddenName), a colon (colonInName); none when it can.
std::optional<FileFailureReason::Kind> fileNameProblem(std::string_view name);

// A count with a comma between each three digits: "2,010", "-1,000".
std::string groupedCount(std::int64_t count);
// While content hashes are being made: "Checking 900 of 2,010 files…" (one file: "file").
std::string hashCheckingText(std::int64_t hashed, std::int64_t total);

// Spaces, tabs, line feeds and the like trimmed from both ends.
std::string trimmed(std::string_view text);

}  // namespace vardel::inspector_texts
