/*
 * Passes categorised failures to one process-wide sink. report names the category and calls
 * capture, which checks the name and calls the sink that setSink last installed, if there is one.
 */
#include "Vardel/support/reported_failure.h"

#include <mutex>

namespace vardel {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

// Access only with sinkMutex held. As a local static it is created on first use, so it also works
// while other globals are being initialised.
CrashReporting::Sink& sink() {
    static CrashReporting::Sink s;
    return s;
}

bool validCategory(std::string_view c) {
    if (c.empty() || c.size() > 40) return false;
    for (char ch : c) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '_' || ch == '-' || ch == '.' || ch == '+';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string_view rawValue(ErrorReportCategory category) {
    switch (category) {
    case ErrorReportCategory::projectSave: return "project_save";
    case ErrorReportCategory::projectLoad: return "project_load";
    case ErrorReportCategory::modelLoad: return "model_load";
    case ErrorReportCategory::generation: return "generation";
    case ErrorReportCategory::outOfMemory: return "out_of_memory";
    case ErrorReportCategory::comfyUIConnection: return "comfyui_connection";
    }
    return "invalid";
}

void ReportedFailure::report(ErrorReportCategory category, std::int64_t code) {
    CrashReporting::capture(ReportedFailure{category, code}, rawValue(category));
}

void CrashReporting::capture(const ReportedFailure& failure, std::string_view category) {
    CrashReporting::Sink copy;
    {
        // Only the copy is made under the lock. The sink runs without it, so it may itself call
        // capture or setSink without deadlock; a sink just replaced can therefore still receive a
        // report already under way.
        std::lock_guard lock(sinkMutex());
        copy = sink();
    }
    if (!copy) return;
    // An exception from the sink ends here, so reporting a failure does not throw a second one at
    // the caller.
    try {
        copy(failure, validCategory(category) ? std::string(category) : std::string("invalid"));
    } catch (...) {
    }
}

void CrashReporting::setSink(Sink s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

}  // namespace vardel
