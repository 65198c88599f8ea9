#pragma once

// Failures that do not stop the program but are worth counting across installations: a report
// carries only a fixed category, a number and a fixed description, never a message, file name,
// path, prompt or host. Every report goes through ReportedFailure::report.

#include "diagnostics/faultline/crash_reporting.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

enum class ErrorReportCategory { modelLoad, generation, outOfMemory, comfyUIConnection, projectSave, projectLoad, upscale };

inline constexpr std::array<ErrorReportCategory, 7> allErrorReportCategories = {
    ErrorReportCategory::modelLoad,   ErrorReportCategory::generation,  ErrorReportCategory::outOfMemory,
    ErrorReportCategory::comfyUIConnection, ErrorReportCategory::projectSave, ErrorReportCategory::projectLoad,
    ErrorReportCategory::upscale};

std::string_view rawValue(ErrorReportCategory category);
// Only an exact, case-sensitive match of a raw value gives a category.
std::optional<ErrorReportCategory> errorReportCategoryFromRaw(std::string_view raw);

struct ReportedFailure {
    ErrorReportCategory category;
    std::int64_t code = 0;

    static constexpr std::string_view domain = "app.vardel.failure";
    // "Vardel failure: " and the category's raw value.
    std::string localizedDescription() const;
    CrashError error() const;

    // Hands the failure to the crash-report facade with the category's raw value as its tag.
    // Never fails; whether anything is sent is the facade's decision alone.
    static void report(ErrorReportCategory category, std::int64_t code);
};

}  // namespace vardel
