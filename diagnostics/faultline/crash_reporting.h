#pragma once

// The crash-report facade. Decides once per process whether crash reporting may run at all (a
// connection string whose host belongs to the build's ingestion domain, not under tests, not a
// debug build), honours the user's switch "Faultline.isEnabled" (absent, or not a Boolean, means
// on) by starting and closing the client at once, and forwards errors with a checked "category"
// tag. The client is never started, closed or called while the core's lock is held.

#include "diagnostics/defaults_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vardel {

inline constexpr std::string_view crashReportingSwitchKey = "Faultline.isEnabled";

enum class CrashReportingDistribution { appStore, direct };
enum class CrashReportingEnvironmentName { production, testflight };

std::string_view rawValue(CrashReportingDistribution distribution);
std::string_view rawValue(CrashReportingEnvironmentName name);
std::optional<CrashReportingDistribution> crashReportingDistributionFromRaw(std::string_view raw);
std::optional<CrashReportingEnvironmentName> crashReportingEnvironmentNameFromRaw(std::string_view raw);

struct CrashReportingConfiguration {
    std::string dsn;
    CrashReportingEnvironmentName environment = CrashReportingEnvironmentName::production;
    CrashReportingDistribution distribution = CrashReportingDistribution::direct;
    bool operator==(const CrashReportingConfiguration&) const = default;
};

struct CrashReportingEnvironment {
    enum class Receipt { production, testFlight, needsStoreCheck };
    bool isDebugBuild = false;
    bool isRunningTests = false;
    bool isPreview = false;
    Receipt receipt = Receipt::production;
    // May block; empty means the store cannot be asked. On Linux there is no store.
    std::function<std::optional<bool>()> sandboxCheck;

    // The running process: a debug build when the library was built in the Debug configuration,
    // a test run when the environment holds "VARDEL_TEST_RUN"; no previews, no receipt.
    static CrashReportingEnvironment current();
};

// An error as the client sends it: grouped by domain and code, with a fixed description.
struct CrashError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

class CrashReportingBackend {
public:
    virtual ~CrashReportingBackend() = default;
    virtual void start(const CrashReportingConfiguration& configuration) = 0;
    virtual void stop() = 0;
    virtual void capture(const CrashError& error, const std::string& categoryTag) = 0;
    virtual void addBreadcrumb(const std::string& message) = 0;
    // Deletes crash records kept for sending at a later start: the user switched reporting off.
    virtual void discardPendingReports() = 0;
};

class CrashReportingCore {
public:
    // ingestDomain: the domain a connection string's host must equal or belong to; empty refuses
    // every connection string.
    CrashReportingCore(std::shared_ptr<CrashReportingBackend> backend, CrashReportingEnvironment environment,
                       std::shared_ptr<DefaultsStore> defaults, std::string ingestDomain);
    ~CrashReportingCore();
    CrashReportingCore(const CrashReportingCore&) = delete;
    CrashReportingCore& operator=(const CrashReportingCore&) = delete;

    void start(const std::string& dsn, CrashReportingDistribution distribution, bool underTests);
    void capture(const CrashError& error, std::string_view category);
    void addBreadcrumb(std::string_view text);
    bool isEnabled() const;
    void setEnabled(bool on);

    bool isRunning() const;
    std::optional<CrashReportingConfiguration> configuration() const;

    // A tag of 1 to 40 characters, each an ASCII letter or digit or one of "_-.+".
    static bool isValidTag(std::string_view text);
    // Whether the connection string's host is the domain or one of its subdomains; http only to a
    // loopback host, https otherwise.
    static bool acceptsDSN(std::string_view dsn, std::string_view ingestDomain);

private:
    std::function<void()> startIfPossibleLocked();

    const std::shared_ptr<CrashReportingBackend> backend_;
    const CrashReportingEnvironment environment_;
    const std::shared_ptr<DefaultsStore> defaults_;
    const std::string ingestDomain_;
    mutable std::mutex lock_;
    std::optional<CrashReportingConfiguration> configuration_;
    bool running_ = false;
    std::vector<std::thread> verificationTasks_;
};

namespace CrashReporting {

// Creates the shared core over the application's settings and the build's client (its reports
// kept under "$XDG_CACHE_HOME/Vardel/crash-reports"); only the first call has an effect, and only
// before any other call of this namespace.
void configureShared(std::shared_ptr<DefaultsStore> defaults);
// The same over a backend, environment and domain of the caller's (tests of the reporting code).
void configureShared(std::shared_ptr<DefaultsStore> defaults, std::shared_ptr<CrashReportingBackend> backend,
                     CrashReportingEnvironment environment, std::string ingestDomain);
// The build's connection string (empty by default: never sends).
std::string builtDSN();
// Whether this build has somewhere to send reports (a connection string).
inline bool buildSends() { return !builtDSN().empty(); }

void start(const std::string& dsn, CrashReportingDistribution distribution, bool underTests);
void capture(const CrashError& error, std::string_view category);
void addBreadcrumb(std::string_view text);
bool isEnabled();
void setEnabled(bool on);

}  // namespace CrashReporting

}  // namespace vardel
