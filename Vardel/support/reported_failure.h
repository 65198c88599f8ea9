#pragma once

// The least of the crash-report facade that the library needs: a categorised failure with a
// code, passed to whatever crash reporter the application installs. Without one (crash
// reporting off) a report is dropped.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vardel {

enum class ErrorReportCategory { projectSave, projectLoad, modelLoad, generation, outOfMemory, comfyUIConnection };

std::string_view rawValue(ErrorReportCategory category);

struct ReportedFailure {
    ErrorReportCategory category;
    std::int64_t code = 0;

    // Wraps the category and code and passes them to CrashReporting::capture. Never fails.
    static void report(ErrorReportCategory category, std::int64_t code);
};

class CrashReporting {
public:
    using Sink = std::function<void(const ReportedFailure& failure, const std::string& category)>;

    // Sends the failure with the category as a tag when a sink is installed; a category that is
    // empty, longer than 40 characters or holds a character other than an ASCII letter or digit,
    // "_", "-", "." or "+" is sent as "invalid".
    static void capture(const ReportedFailure& failure, std::string_view category);
    // Installs the sink (crash reporting on) or removes it (null: off).
    static void setSink(Sink sink);
};

}  // namespace vardel
