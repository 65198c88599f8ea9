/*
 * Stands between callers and the analytics backend, letting a signal through only once the kind of
 * run is settled and the switch is on. start() settles this at once or leaves it to a thread that
 * ends in applyVerification; signal() validates each event, then drops it, holds it or hands it to
 * sendLocked. One mutex guards this state and the backend calls, and the private helpers that rely
 * on it expect the caller to hold it. The namespace at the end adds one process-wide core, created
 * on first use.
 */
#include "diagnostics/beaconry/telemetry_core.h"

#include "diagnostics/beaconry/analytics_sender.h"

#ifndef VARDEL_ANALYTICS_APP_ID
#define VARDEL_ANALYTICS_APP_ID ""
#endif

namespace vardel {

TelemetryCore::TelemetryCore(std::shared_ptr<TelemetryBackend> backend, TelemetryEnvironment environment,
                             std::shared_ptr<DefaultsStore> defaults)
    : backend_(std::move(backend)), environment_(std::move(environment)), defaults_(std::move(defaults)) {}

TelemetryCore::~TelemetryCore() {
    std::vector<std::thread> tasks;
    {
        // The threads are moved out under the lock but joined without it: they take lock_
        // themselves, so joining while holding it would deadlock.
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks)
        if (t.joinable()) t.join();
}

// Takes no lock, because start, signal, setEnabled and applyVerification call it while holding
// lock_, which is not recursive.
bool TelemetryCore::isEnabled() const { return defaults_->boolValue(telemetrySwitchKey).value_or(true); }

void TelemetryCore::start(const std::string& appID, bool skip, bool allowInDebugBuilds,
                          TelemetryDistribution distribution) {
    std::lock_guard guard(lock_);
    // Nothing is recorded for a skipped start, so a later setEnabled(true) finds no appID_ and
    // starts nothing.
    if (skip) return;
    appID_ = appID;
    distribution_ = distribution;
    storeEnvironment_ = initialStoreEnvironment(distribution, environment_);
    const bool tests = environment_.isRunningTests || environment_.isPreview;
    const bool debug = environment_.isDebugBuild;
    if (!debug && !tests && environment_.receipt == TelemetryReceiptKind::needsStoreCheck) {
        if (!isEnabled()) backend_->stop();
        verificationPending_ = true;
        auto check = environment_.sandboxCheck;
        // The check may block, so it runs before applyVerification takes the lock; meanwhile
        // signal() can go on holding events. An empty check counts as no answer.
        tasks_.emplace_back([this, check] { applyVerification(check ? check() : std::nullopt); });
        return;
    }
    // Returning here, or for a debug build below, leaves contextResolved_ false, which also keeps
    // a later setEnabled(true) from starting the backend.
    if (tests) return;
    bool testMode;
    if (debug) {
        testMode = true;
        if (!allowInDebugBuilds && !environment_.hasTestModeLaunchArgument) return;
    } else {
        testMode = environment_.receipt == TelemetryReceiptKind::testFlight;
    }
    testMode_ = testMode;
    contextResolved_ = true;
    startStoreEnvironmentQuery();
    if (isEnabled()) startBackendIfNeeded();
    else backend_->stop();
}

void TelemetryCore::startBackendIfNeeded() {
    // Both start and setEnabled(true) end up here, in either order; the backend starts when the
    // last condition is met, and once only until it is switched off.
    if (!appID_ || !contextResolved_ || backendRunning_) return;
    backendRunning_ = true;
    backend_->start(*appID_, testMode_);
}

// Without an answer the context stays unresolved and the held signals are discarded; later ones
// are dropped too, since nothing is pending any more.
void TelemetryCore::applyVerification(std::optional<bool> answer) {
    std::lock_guard guard(lock_);
    verificationPending_ = false;
    if (answer) {
        resolvedContext_ = *answer ? TelemetryRunContext::testFlight : TelemetryRunContext::production;
        if (distribution_ == TelemetryDistribution::appStore)
            storeEnvironment_ = *answer ? TelemetryStoreEnvironment::sandbox : TelemetryStoreEnvironment::production;
        testMode_ = *answer;
        contextResolved_ = true;
        if (isEnabled()) {
            startBackendIfNeeded();
            // Held signals go out in order of arrival, after the backend has started and
            // storeEnvironment_ is updated, so they carry the verified value.
            for (auto& [name, parameters] : pendingEvents_) sendLocked(name, std::move(parameters));
        }
    }
    pendingEvents_.clear();
}

void TelemetryCore::startStoreEnvironmentQuery() {
    if (distribution_ != TelemetryDistribution::appStore || storeEnvironment_ == TelemetryStoreEnvironment::xcode)
        return;
    auto query = environment_.appTransactionEnvironment;
    tasks_.emplace_back([this, query] {
        const auto answer = query ? query() : std::nullopt;
        // With no usable answer the initial value stays. Signals sent before an answer arrives
        // carry that initial value.
        if (!answer || *answer == TelemetryStoreEnvironment::unknown) return;
        std::lock_guard guard(lock_);
        storeEnvironment_ = *answer;
    });
}

void TelemetryCore::sendLocked(const std::string& name, std::map<std::string, std::string> parameters) {
    // Added after validation, so it does not count towards maxSignalParameters; its dot keeps it
    // from colliding with a validated key.
    parameters[std::string(storeEnvironmentParameter)] = std::string(rawValue(storeEnvironment_));
    backend_->signal(name, parameters);
}

void TelemetryCore::signal(const TelemetryEvent& event) {
    std::lock_guard guard(lock_);
    if (!isEnabled() || (!backendRunning_ && !verificationPending_)) return;
    auto validated = validatedSignal(event.name(), event.parameters());
    if (!validated) return;
    if (!backendRunning_) {
        // When the buffer is full the newcomer is dropped: of 60 signals, the first 50 survive.
        if (pendingEvents_.size() >= maxHeldSignals) return;
        pendingEvents_.emplace_back(std::move(validated->name), std::move(validated->parameters));
        return;
    }
    sendLocked(validated->name, std::move(validated->parameters));
}

void TelemetryCore::setEnabled(bool on) {
    std::lock_guard guard(lock_);
    defaults_->setBool(telemetrySwitchKey, on);
    if (on) {
        startBackendIfNeeded();
    } else {
        // Resetting the flag lets a later setEnabled(true) start the backend again. A pending
        // verification is left running, so signals can be held anew after switching back on.
        backendRunning_ = false;
        pendingEvents_.clear();
        backend_->stop();
    }
}

TelemetryRunContext TelemetryCore::runContext() const {
    std::lock_guard guard(lock_);
    // Only a store verification that answered sets resolvedContext_, and it then overrides what
    // the environment suggests.
    return resolvedContext_ ? *resolvedContext_ : derivedRunContext(environment_);
}

TelemetryStoreEnvironment TelemetryCore::storeEnvironment() const {
    std::lock_guard guard(lock_);
    return storeEnvironment_;
}

namespace Telemetry {

namespace {

std::once_flag sharedOnce;
TelemetryCore* sharedCore = nullptr;

TelemetryCore& shared(std::shared_ptr<DefaultsStore> defaults = nullptr) {
    // The argument counts only in the call that creates the core; later calls ignore it.
    std::call_once(sharedOnce, [&] {
        if (!defaults) defaults = std::make_shared<MemoryDefaults>();
        // Never destroyed: signals may come from any thread until the process ends.
        sharedCore = new TelemetryCore(AnalyticsClientBackend::built(),
                                       TelemetryEnvironment::current(), std::move(defaults));
    });
    return *sharedCore;
}

}  // namespace

void configureShared(std::shared_ptr<DefaultsStore> defaults) { shared(std::move(defaults)); }
std::string builtAppID() { return VARDEL_ANALYTICS_APP_ID; }

bool buildSends() { return !builtAppID().empty() && !AnalyticsClientBackend::builtEndpoint().empty(); }
void start(const std::string& appID, bool skip, bool allowInDebugBuilds, TelemetryDistribution distribution) {
    shared().start(appID, skip, allowInDebugBuilds, distribution);
}
void signal(const TelemetryEvent& event) { shared().signal(event); }
bool isEnabled() { return shared().isEnabled(); }
void setEnabled(bool on) { shared().setEnabled(on); }
TelemetryRunContext runContext() { return shared().runContext(); }
TelemetryStoreEnvironment storeEnvironment() { return shared().storeEnvironment(); }

}  // namespace Telemetry

}  // namespace vardel
