/*
 * Turns a failure category and a number into the fixed error that the crash-report facade
 * receives. The raw category text is the lookup key, the end of the description and the report's
 * tag, so changing one string changes all three.
 */
#include "diagnostics/faultline/failure_reports.h"

namespace vardel {

std::string_view rawValue(ErrorReportCategory category) {
    switch (category) {
    case ErrorReportCategory::modelLoad: return "model_load";
    case ErrorReportCategory::generation: return "generation";
    case ErrorReportCategory::outOfMemory: return "out_of_memory";
    case ErrorReportCategory::comfyUIConnection: return "comfyui_connection";
    case ErrorReportCategory::projectSave: return "project_save";
    case ErrorReportCategory::projectLoad: return "project_load";
    case ErrorReportCategory::upscale: return "upscale";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above;
    // errorReportCategoryFromRaw gives no category for this text.
    return "invalid";
}

std::optional<ErrorReportCategory> errorReportCategoryFromRaw(std::string_view raw) {
    for (auto c : allErrorReportCategories)
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

std::string ReportedFailure::localizedDescription() const { return "Vardel failure: " + std::string(rawValue(category)); }

CrashError ReportedFailure::error() const { return CrashError{std::string(domain), code, localizedDescription()}; }

void ReportedFailure::report(ErrorReportCategory category, std::int64_t code) {
    const ReportedFailure failure{category, code};
    CrashReporting::capture(failure.error(), rawValue(category));
}

}  // namespace vardel
