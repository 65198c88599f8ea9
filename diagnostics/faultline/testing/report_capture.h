#pragma once

// For the tests of code that reports failures: while a ReportCapture lives, every report that
// reaches the crash-report facade is recorded as (category tag, code). The process's shared
// facade is set up over a recording backend, and started as a release run would start it, while
// the test program loads: the facade takes only its first set-up, and a report made by any earlier
// test of the same process (a failed save, a damaged library) would otherwise have set it up over
// the real client, leaving every later capture empty. Reports made while no capture lives are
// dropped.

#include "diagnostics/faultline/crash_reporting.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vardel::testing {

class ReportCapture {
public:
    ReportCapture() { backend().setCapture(this); }
    ~ReportCapture() { backend().setCapture(nullptr); }
    ReportCapture(const ReportCapture&) = delete;
    // Sets up the shared facade over the recording backend; the first call has the effect.
    static void install() { backend(); }
    ReportCapture& operator=(const ReportCapture&) = delete;

    std::vector<std::pair<std::string, std::int64_t>> reports() const {
        std::lock_guard guard(mutex_);
        return reports_;
    }

private:
    // Stands in for the crash-report client, which would post to a server.
    class Backend final : public CrashReportingBackend {
    public:
        void setCapture(ReportCapture* c) {
            std::lock_guard guard(mutex_);
            capture_ = c;
        }
        void start(const CrashReportingConfiguration&) override {}
        void stop() override {}
        void capture(const CrashError& error, const std::string& tag) override {
            std::lock_guard guard(mutex_);
            if (!capture_) return;
            std::lock_guard inner(capture_->mutex_);
            capture_->reports_.emplace_back(tag, error.code);
        }
        void addBreadcrumb(const std::string&) override {}
        void discardPendingReports() override {}

    private:
        std::mutex mutex_;
        ReportCapture* capture_ = nullptr;
    };

    static Backend& backend() {
        static const std::shared_ptr<Backend> b = [] {
            auto created = std::make_shared<Backend>();
            CrashReporting::configureShared(std::make_shared<MemoryDefaults>(), created, CrashReportingEnvironment{},
                                            "reports.test");
            CrashReporting::start("https://0123456789abcdef0123456789abcdef@reports.test/1",
                                  CrashReportingDistribution::direct, false);
            return created;
        }();
        return *b;
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::int64_t>> reports_;
};

// Every program that can capture installs the recording backend before its first test runs.
inline const bool reportCaptureInstalled = (ReportCapture::install(), true);

}  // namespace vardel::testing
