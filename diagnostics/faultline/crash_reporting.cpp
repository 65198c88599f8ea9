/*
 * Gates a crash-report backend behind a connection string check, the kind of run and a stored user
 * switch. start records a configuration only after its checks pass; startIfPossibleLocked, used by
 * both start and setEnabled, then decides under lock_ what the backend has to do and returns it as
 * a function that the caller runs after unlocking. capture and addBreadcrumb read running_ under
 * the same lock and drop their input while it is false. The free functions of CrashReporting
 * forward to one core, created on first use.
 */
#include "diagnostics/faultline/crash_reporting.h"

#include "diagnostics/faultline/crash_client.h"

#include <cstdlib>

#ifndef VARDEL_CRASH_INGEST_DOMAIN
#define VARDEL_CRASH_INGEST_DOMAIN ""
#endif
#ifndef VARDEL_CRASH_DSN
#define VARDEL_CRASH_DSN ""
#endif

namespace vardel {

namespace {

#ifdef VARDEL_DIAGNOSTICS_DEBUG_BUILD
constexpr bool builtForDebugging = true;
#else
constexpr bool builtForDebugging = false;
#endif

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view rawValue(CrashReportingDistribution distribution) {
    return distribution == CrashReportingDistribution::appStore ? "appStore" : "direct";
}

std::string_view rawValue(CrashReportingEnvironmentName name) {
    return name == CrashReportingEnvironmentName::production ? "production" : "testflight";
}

// The inverse of rawValue, and case-sensitive: AppStore gives nullopt. A new enumerator needs its
// name in both directions.
std::optional<CrashReportingDistribution> crashReportingDistributionFromRaw(std::string_view raw) {
    if (raw == "appStore") return CrashReportingDistribution::appStore;
    if (raw == "direct") return CrashReportingDistribution::direct;
    return std::nullopt;
}

std::optional<CrashReportingEnvironmentName> crashReportingEnvironmentNameFromRaw(std::string_view raw) {
    if (raw == "production") return CrashReportingEnvironmentName::production;
    if (raw == "testflight") return CrashReportingEnvironmentName::testflight;
    return std::nullopt;
}

CrashReportingEnvironment CrashReportingEnvironment::current() {
    CrashReportingEnvironment e;
    e.isDebugBuild = builtForDebugging;
    // Only the presence of the variable counts; an empty value or 0 also marks a test run.
    e.isRunningTests = std::getenv("VARDEL_TEST_RUN") != nullptr;
    return e;
}

CrashReportingCore::CrashReportingCore(std::shared_ptr<CrashReportingBackend> backend,
                                       CrashReportingEnvironment environment, std::shared_ptr<DefaultsStore> defaults,
                                       std::string ingestDomain)
    : backend_(std::move(backend)),
      environment_(std::move(environment)),
      defaults_(std::move(defaults)),
      ingestDomain_(lower(ingestDomain)) {}

// Waits for the store checks, whose lambdas hold this. The list is swapped out first because a
// running task takes lock_ itself, and joining it with the lock held would deadlock.
CrashReportingCore::~CrashReportingCore() {
    std::vector<std::thread> tasks;
    {
        std::lock_guard guard(lock_);
        tasks.swap(verificationTasks_);
    }
    for (auto& t : tasks)
        if (t.joinable()) t.join();
}

bool CrashReportingCore::isValidTag(std::string_view text) {
    if (text.empty() || text.size() > 40) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '+';
        if (!ok) return false;
    }
    return true;
}

bool CrashReportingCore::acceptsDSN(std::string_view dsn, std::string_view ingestDomain) {
    const std::string domain = lower(ingestDomain);
    if (domain.empty()) return false;
    const auto schemeEnd = dsn.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    const std::string scheme = lower(dsn.substr(0, schemeEnd));
    std::string_view rest = dsn.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // The user part ends at the last @, so key@a@b has the host b.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host loses its port but keeps its brackets, [::1]:8080 becoming [::1], the
    // form the loopback test compares with. Its inner colons would otherwise be taken for the port
    // separator.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    for (char c : host)
        if (c == ' ' || c == '\\' || static_cast<unsigned char>(c) < 0x21) return false;
    const std::string h = lower(host);
    const bool loopback = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
    // Plain http passes here for a loopback host only, and that host still has to match the
    // ingestion domain below.
    if (scheme != "https" && !(scheme == "http" && loopback)) return false;
    if (h == domain) return true;
    // The suffix must follow a dot, and something must stand before that dot. For the domain in.x,
    // the host a.in.x has 6 characters, more than 5, and a dot at index 1, so it is accepted;
    // main.x ends the same way but has an a at index 1, and .in.x with 5 characters is too short.
    return h.size() > domain.size() + 1 && h.compare(h.size() - domain.size(), domain.size(), domain) == 0 &&
           h[h.size() - domain.size() - 1] == '.';
}

bool CrashReportingCore::isEnabled() const { return defaults_->boolValue(crashReportingSwitchKey).value_or(true); }

// The caller must hold lock_, and must run a non-empty result only after releasing it. running_ is
// set while the lock is held, so a second caller gets an empty function and does not start the
// backend again.
std::function<void()> CrashReportingCore::startIfPossibleLocked() {
    if (!configuration_ || running_) return {};
    // An absent value does not compare equal to false, so a switch that was never set counts as
    // on, as in isEnabled.
    if (defaults_->boolValue(crashReportingSwitchKey) == false) {
        // Records kept from a run while the switch was on are not sent now that it is off.
        auto backend = backend_;
        return [backend] { backend->discardPendingReports(); };
    }
    running_ = true;
    auto backend = backend_;
    auto configuration = *configuration_;
    return [backend, configuration] { backend->start(configuration); };
}

// A refused start returns before configuration_ is set, so it gives a later setEnabled(true)
// nothing to start with.
void CrashReportingCore::start(const std::string& dsn, CrashReportingDistribution distribution, bool underTests) {
    if (underTests) return;
    if (!acceptsDSN(dsn, ingestDomain_)) return;
    if (environment_.isRunningTests || environment_.isPreview || environment_.isDebugBuild) return;
    CrashReportingEnvironmentName name = CrashReportingEnvironmentName::production;
    switch (environment_.receipt) {
    case CrashReportingEnvironment::Receipt::production: name = CrashReportingEnvironmentName::production; break;
    case CrashReportingEnvironment::Receipt::testFlight: name = CrashReportingEnvironmentName::testflight; break;
    case CrashReportingEnvironment::Receipt::needsStoreCheck: {
        auto check = environment_.sandboxCheck;
        std::lock_guard guard(lock_);
        // The check may block, so it runs on its own thread with copies of dsn and distribution.
        // The thread takes lock_ only once it has an answer; the user may have changed the switch
        // by then, and startIfPossibleLocked reads it afresh. Without an answer configuration_
        // stays as it was and nothing starts.
        verificationTasks_.emplace_back([this, check, dsn, distribution] {
            const auto answer = check ? check() : std::nullopt;
            if (!answer) return;
            std::function<void()> action;
            {
                std::lock_guard inner(lock_);
                configuration_ = CrashReportingConfiguration{
                    dsn, *answer ? CrashReportingEnvironmentName::testflight : CrashReportingEnvironmentName::production,
                    distribution};
                action = startIfPossibleLocked();
            }
            if (action) action();
        });
        return;
    }
    }
    std::function<void()> action;
    {
        std::lock_guard guard(lock_);
        configuration_ = CrashReportingConfiguration{dsn, name, distribution};
        action = startIfPossibleLocked();
    }
    if (action) action();
}

// Switching off keeps configuration_, so switching on again restarts the backend with the same one
// and needs no new start call. Switching off discards pending records even when the client was not
// running, since an earlier run can have left some.
void CrashReportingCore::setEnabled(bool on) {
    std::function<void()> action;
    {
        std::lock_guard guard(lock_);
        defaults_->setBool(crashReportingSwitchKey, on);
        if (on) {
            action = startIfPossibleLocked();
        } else {
            const bool wasRunning = running_;
            running_ = false;
            auto backend = backend_;
            // Closing the client also forgets every crash record still waiting to be sent.
            action = [backend, wasRunning] {
                if (wasRunning) backend->stop();
                backend->discardPendingReports();
            };
        }
    }
    if (action) action();
}

// The lock covers only the reading of running_ and is released before the backend is called. An
// unfit category costs the tag, not the error: disk full, with its space, is sent as invalid.
void CrashReportingCore::capture(const CrashError& error, std::string_view category) {
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
    }
    backend_->capture(error, isValidTag(category) ? std::string(category) : std::string("invalid"));
}

void CrashReportingCore::addBreadcrumb(std::string_view text) {
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
    }
    // Here a failed tag check drops the whole breadcrumb, so free text with spaces is not
    // recorded.
    if (isValidTag(text)) backend_->addBreadcrumb(std::string(text));
}

bool CrashReportingCore::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

std::optional<CrashReportingConfiguration> CrashReportingCore::configuration() const {
    std::lock_guard guard(lock_);
    return configuration_;
}

namespace CrashReporting {

namespace {

std::once_flag sharedOnce;
CrashReportingCore* sharedCore = nullptr;

// The arguments count on the first call only. configureShared therefore has to come before start,
// capture or even isEnabled; otherwise the core keeps MemoryDefaults and the default backend.
CrashReportingCore& shared(std::shared_ptr<DefaultsStore> defaults = nullptr,
                           std::shared_ptr<CrashReportingBackend> backend = nullptr,
                           std::optional<CrashReportingEnvironment> environment = std::nullopt,
                           std::optional<std::string> ingestDomain = std::nullopt) {
    std::call_once(sharedOnce, [&] {
        if (!defaults) defaults = std::make_shared<MemoryDefaults>();
        if (!backend) backend = std::make_shared<CrashClientBackend>(CrashClientBackend::defaultSpoolFolder());
        // Never destroyed: reports may come from any thread until the process ends.
        sharedCore = new CrashReportingCore(std::move(backend),
                                            environment ? *environment : CrashReportingEnvironment::current(),
                                            std::move(defaults), ingestDomain ? *ingestDomain : VARDEL_CRASH_INGEST_DOMAIN);
    });
    return *sharedCore;
}

}  // namespace

void configureShared(std::shared_ptr<DefaultsStore> defaults) { shared(std::move(defaults)); }
void configureShared(std::shared_ptr<DefaultsStore> defaults, std::shared_ptr<CrashReportingBackend> backend,
                     CrashReportingEnvironment environment, std::string ingestDomain) {
    shared(std::move(defaults), std::move(backend), std::move(environment), std::move(ingestDomain));
}
std::string builtDSN() { return VARDEL_CRASH_DSN; }
void start(const std::string& dsn, CrashReportingDistribution distribution, bool underTests) {
    shared().start(dsn, distribution, underTests);
}
void capture(const CrashError& error, std::string_view category) { shared().capture(error, category); }
void addBreadcrumb(std::string_view text) { shared().addBreadcrumb(text); }
bool isEnabled() { return shared().isEnabled(); }
void setEnabled(bool on) { shared().setEnabled(on); }

}  // namespace CrashReporting

}  // namespace vardel
