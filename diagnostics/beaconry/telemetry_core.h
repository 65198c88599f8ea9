#pragma once

// The usage-analytics facade. Decides once per run whether the analytics sender may run at all
// and in which mode, honours the user's switch "Beaconry.isEnabled" (absent, or not a Boolean,
// means on), stays silent under tests and debug builds, holds up to 50 signals while a store
// verification runs, tags every signal with the store environment and removes the sender's
// cache when the user switches analytics off.
//
// The core calls its backend under its lock, so backend calls never overlap; a backend must
// therefore only enqueue: delivery happens on a thread of its own.

#include "diagnostics/beaconry/telemetry_environment.h"
#include "diagnostics/beaconry/telemetry_value.h"
#include "diagnostics/defaults_store.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel {

inline constexpr std::string_view telemetrySwitchKey = "Beaconry.isEnabled";
inline constexpr std::string_view storeEnvironmentParameter = "Quorvane.storeEnvironment";
inline constexpr std::size_t maxHeldSignals = 50;

class TelemetryBackend {
public:
    virtual ~TelemetryBackend() = default;
    virtual void start(const std::string& appID, bool testMode) = 0;
    virtual void signal(const std::string& name, const std::map<std::string, std::string>& parameters) = 0;
    // Stops the sender and removes its cache of undelivered signals.
    virtual void stop() = 0;
};

class TelemetryCore {
public:
    TelemetryCore(std::shared_ptr<TelemetryBackend> backend, TelemetryEnvironment environment,
                  std::shared_ptr<DefaultsStore> defaults);
    // Waits for the store queries it started.
    ~TelemetryCore();
    TelemetryCore(const TelemetryCore&) = delete;
    TelemetryCore& operator=(const TelemetryCore&) = delete;

    void start(const std::string& appID, bool skip, bool allowInDebugBuilds, TelemetryDistribution distribution);
    void signal(const TelemetryEvent& event);
    bool isEnabled() const;
    void setEnabled(bool on);
    TelemetryRunContext runContext() const;
    TelemetryStoreEnvironment storeEnvironment() const;

private:
    void startBackendIfNeeded();
    void applyVerification(std::optional<bool> answer);
    void startStoreEnvironmentQuery();
    void sendLocked(const std::string& name, std::map<std::string, std::string> parameters);

    const std::shared_ptr<TelemetryBackend> backend_;
    const TelemetryEnvironment environment_;
    const std::shared_ptr<DefaultsStore> defaults_;

    mutable std::mutex lock_;
    std::optional<std::string> appID_;
    bool testMode_ = false;
    bool contextResolved_ = false;
    std::optional<TelemetryRunContext> resolvedContext_;
    bool backendRunning_ = false;
    TelemetryStoreEnvironment storeEnvironment_ = TelemetryStoreEnvironment::unknown;
    TelemetryDistribution distribution_ = TelemetryDistribution::appStore;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> pendingEvents_;
    bool verificationPending_ = false;
    // The store queries run on threads of their own; never cancelled, joined on destruction.
    std::vector<std::thread> tasks_;
};

// The process-wide facade over one shared core.
namespace Telemetry {

// Creates the shared core over the application's settings and sender; only the first call has an
// effect, and only before any other call of this namespace (which would create the core over a
// store in memory and the build's sender).
void configureShared(std::shared_ptr<DefaultsStore> defaults);
// The build's application identifier (empty by default: never sends).
std::string builtAppID();
// Whether this build has somewhere to send signals: an endpoint and an application identifier.
// Without them the switch is kept, but nothing ever leaves the computer.
bool buildSends();

void start(const std::string& appID, bool skip, bool allowInDebugBuilds, TelemetryDistribution distribution);
void signal(const TelemetryEvent& event);
bool isEnabled();
void setEnabled(bool on);
TelemetryRunContext runContext();
TelemetryStoreEnvironment storeEnvironment();

}  // namespace Telemetry

}  // namespace vardel
