#pragma once

// The crash-report client: builds events (stack frames of the calling thread, the loaded images
// with their build ids, the system contexts, tags and breadcrumbs), passes each through the
// before-send hook and posts it from a thread of its own, without following redirects. While it
// runs, a handler of the fatal signals (on an alternate stack) writes a crash record with
// async-signal-safe calls into a file it opened beforehand, then lets the signal kill the process
// as it would have; the next start turns each record into an event and sends it, deleting the
// record once it was delivered.
//
// One client at a time may run in a process (the signal handler is the process's).

#include "diagnostics/faultline/crash_event.h"
#include "diagnostics/faultline/crash_reporting.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vardel {

struct CrashClientOptions {
    std::string dsn;
    std::string environment;
    std::string release;
    // What the client would collect on its own; the facade switches all of it off.
    bool sendDefaultPii = true;
    bool automaticBreadcrumbs = true;
    bool networkBreadcrumbs = true;
    bool networkTracking = true;
    bool failedRequestCapture = true;
    bool hangTracking = true;
    bool automaticPerformanceTracing = true;
    bool fileIOTracing = true;
    bool databaseTracing = true;
    bool automaticSessionTracking = true;
    bool watchdogTerminationTracking = true;
    double tracesSampleRate = 1.0;
    bool logs = true;
    bool metrics = true;
    bool systemMetrics = true;
    bool localViewerForwarding = true;
    bool attachStacktrace = false;
    std::size_t maxBreadcrumbs = 100;
    std::function<CrashEvent(CrashEvent)> beforeSend;
    std::function<std::optional<CrashBreadcrumb>(CrashBreadcrumb)> beforeBreadcrumb;
    // Where crash records are written and found again; empty: no fatal-signal handler.
    std::filesystem::path spoolFolder;
};

// Where a connection string "scheme://key@host[:port]/project" posts its events, and the key;
// nothing when it has neither key nor project.
struct CrashEndpoint {
    std::string url;
    std::string key;
    static std::optional<CrashEndpoint> fromDSN(std::string_view dsn);
};

class CrashClient {
public:
    // Starts the sender and installs the fatal-signal handler. Nothing happens when another
    // client runs already.
    explicit CrashClient(CrashClientOptions options);
    // Closes.
    ~CrashClient();
    CrashClient(const CrashClient&) = delete;
    CrashClient& operator=(const CrashClient&) = delete;

    void setUser(std::optional<std::map<std::string, std::string>> user);
    void setTag(const std::string& key, const std::string& value);
    void removeAllAttachments();
    // Sends the error as an event; scope sets tags of this event only.
    void capture(const CrashError& error, const std::function<void(std::map<std::string, std::string>& tags)>& scope);
    void addBreadcrumb(CrashBreadcrumb breadcrumb);
    // Queues an event for every crash record earlier runs left (with the tags set so far); each
    // record is deleted once its event was delivered.
    void sendEarlierRecords();
    // Restores the earlier signal handlers, aborts a request under way and ends the sender.
    void close();

    const CrashClientOptions& options() const { return options_; }
    // The record file this run's handler writes into (empty when it has none).
    std::filesystem::path recordFile() const;

    // Deletes every crash record in the folder.
    static void discardRecords(const std::filesystem::path& spoolFolder);
    // The event a crash record describes; nothing when the text holds no record.
    static std::optional<CrashEvent> eventFromRecord(const std::string& text);

    // Called by the fatal-signal handler after the record's first lines are written; must be
    // async-signal-safe. Lets tests crash inside the handler.
    static void setHandlerProbe(void (*probe)(int signal));

private:
    struct Outgoing {
        std::string body;
        std::filesystem::path record;
    };
    CrashEvent baseEvent() const;
    void enqueue(CrashEvent event, std::filesystem::path record);
    void run();
    bool post(const std::string& body);
    void installHandler();

    const CrashClientOptions options_;
    const std::optional<CrashEndpoint> endpoint_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Outgoing> queue_;
    std::atomic<bool> stopping_{false};
    bool closed_ = false;
    bool ownsHandler_ = false;
    std::optional<std::map<std::string, std::string>> user_;
    std::map<std::string, std::string> tags_;
    std::deque<CrashBreadcrumb> breadcrumbs_;
    std::filesystem::path recordFile_;
    std::thread thread_;
};

// The facade's backend: configures and runs one CrashClient.
class CrashClientBackend final : public CrashReportingBackend {
public:
    explicit CrashClientBackend(std::filesystem::path spoolFolder);
    // "$XDG_CACHE_HOME/Vardel/crash-reports" ("~/.cache" when unset or relative).
    static std::filesystem::path defaultSpoolFolder();
    // The option values the facade sets, with the scrubbing hooks over knownUserPaths().
    static void configure(CrashClientOptions& options, const CrashReportingConfiguration& configuration);

    void start(const CrashReportingConfiguration& configuration) override;
    void stop() override;
    void capture(const CrashError& error, const std::string& categoryTag) override;
    void addBreadcrumb(const std::string& message) override;
    void discardPendingReports() override;

private:
    const std::filesystem::path spoolFolder_;
    std::mutex mutex_;
    std::shared_ptr<CrashClient> client_;
};

}  // namespace vardel
