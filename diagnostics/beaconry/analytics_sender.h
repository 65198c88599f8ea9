#pragma once

// The analytics sender: a queue of signals kept in a bounded cache file (mode 0600) until a thread
// of its own has posted them over HTTPS, without following redirects; and the facade's backend
// over it.
//
// The endpoint and the application identifier are settings of the build (empty by default); a
// sender without both never sends anything and keeps no cache.

#include "diagnostics/beaconry/telemetry_core.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel {

struct AnalyticsClientConfiguration {
    std::string appID;
    // Where signals are posted; empty: nothing is ever sent.
    std::string endpoint;
    std::filesystem::path cacheFile;
    bool testMode = false;
    std::string defaultUser;
    bool sendsSessionStartedSignal = true;
    bool sessionStatsEnabled = true;
    // Pairs merged into every signal (over the signal's own).
    std::vector<std::function<std::map<std::string, std::string>()>> metadataEnrichers;
    // Bounds of the queue and its cache file; the oldest signals go first.
    std::size_t maxQueuedSignals = 500;
    std::size_t maxCacheBytes = 256 * 1024;
    // At most this many signals per request.
    std::size_t batchSize = 50;
    std::chrono::milliseconds firstRetryDelay{std::chrono::seconds(30)};
    std::chrono::milliseconds longestRetryDelay{std::chrono::minutes(30)};
};

class AnalyticsSender {
public:
    // Loads what the cache file still holds and starts the sending thread.
    explicit AnalyticsSender(AnalyticsClientConfiguration configuration);
    // Terminates.
    ~AnalyticsSender();
    AnalyticsSender(const AnalyticsSender&) = delete;
    AnalyticsSender& operator=(const AnalyticsSender&) = delete;

    // Queues one signal; returns at once.
    void signal(const std::string& name, const std::map<std::string, std::string>& parameters);
    // Stops the thread (an unfinished request is aborted) and keeps what was not delivered in the
    // cache file.
    void terminate();
    // The number of signals queued and not yet delivered.
    std::size_t queuedCount() const;

private:
    void run();
    void persistLocked();
    bool post(const std::vector<std::string>& batch);

    const AnalyticsClientConfiguration configuration_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::atomic<bool> stopping_{false};
    bool dirty_ = false;
    std::thread thread_;
};

// The six usage-history parameters, each "off": the sender keeps no session history, and these
// names can never carry one.
std::map<std::string, std::string> usageHistoryRedaction();

class AnalyticsClientBackend final : public TelemetryBackend {
public:
    AnalyticsClientBackend(std::string endpoint, std::filesystem::path cacheFile);
    // The build's endpoint and "$XDG_CACHE_HOME/Vardel/telemetrysignalcache".
    static std::shared_ptr<AnalyticsClientBackend> built();
    // The build's endpoint (empty by default).
    static std::string builtEndpoint();
    static std::filesystem::path defaultCacheFile();

    // Receives the configuration after the backend has set it up, before the sender starts.
    std::function<void(AnalyticsClientConfiguration&)> adjust;

    void start(const std::string& appID, bool testMode) override;
    void signal(const std::string& name, const std::map<std::string, std::string>& parameters) override;
    void stop() override;

private:
    const std::string endpoint_;
    const std::filesystem::path cacheFile_;
    std::unique_ptr<AnalyticsSender> sender_;
};

}  // namespace vardel
