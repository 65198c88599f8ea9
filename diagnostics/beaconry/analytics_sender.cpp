/*
 * Keeps usage signals in a queue of JSON lines and delivers them from a background thread, with a
 * cache file that carries unsent ones into the next run. signal() appends under mutex_ and wakes
 * run(), which saves the queue, posts a batch from its front with the lock released, and removes
 * it once the reply has a 2xx status. terminate() stops and joins the thread, then saves what is
 * left. AnalyticsClientBackend owns one sender at a time; its stop() also deletes the cache, so
 * undelivered signals are discarded there.
 */
#include "diagnostics/beaconry/analytics_sender.h"

#include "Vardel/http/bounded_response_reader.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#ifndef VARDEL_ANALYTICS_ENDPOINT
#define VARDEL_ANALYTICS_ENDPOINT ""
#endif

namespace vardel {

namespace {

// Writes the text to a fresh temporary file beside target (mode 0600) and renames it over target.
bool publishPrivately(const std::filesystem::path& target, const std::string& text) {
    std::error_code ec;
    const auto folder = target.parent_path();
    std::filesystem::create_directories(folder, ec);
    std::random_device rd;
    // The temporary file sits in the target's own folder because rename() can't move a file across
    // file systems.
    const auto temp = folder / (".telemetry-" + std::to_string(rd()) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that a crash cannot leave the target name on a
    // half-written file.
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// The services answer with a short acknowledgement; a longer reply is refused unread.
constexpr std::int64_t replyLimit = 65536;

}  // namespace

// signal() applies enrichers after the caller's parameters, so these values replace whatever was
// given under the same keys.
std::map<std::string, std::string> usageHistoryRedaction() {
    return {{"firstSessionDate", "off"},        {"averageSessionSeconds", "off"},
            {"distinctDaysUsed", "off"},        {"distinctDaysUsedLastMonth", "off"},
            {"totalSessionsCount", "off"},      {"previousSessionDurationInSeconds", "off"}};
}

AnalyticsSender::AnalyticsSender(AnalyticsClientConfiguration configuration)
    : configuration_(std::move(configuration)) {
    // What an earlier run could not deliver; a file larger than the bound is not read at all.
    std::error_code ec;
    const auto size = std::filesystem::file_size(configuration_.cacheFile, ec);
    if (!ec && size <= configuration_.maxCacheBytes) {
        std::ifstream in(configuration_.cacheFile);
        std::string line;
        while (std::getline(in, line)) {
            // post() puts the lines into the request body as they are, so one broken line would
            // spoil the whole batch.
            if (!nlohmann::json::accept(line)) continue;
            queue_.push_back(line);
            if (queue_.size() > configuration_.maxQueuedSignals) queue_.pop_front();
        }
    } else if (!ec) {
        std::filesystem::remove(configuration_.cacheFile, ec);
    }
    thread_ = std::thread([this] { run(); });
}

AnalyticsSender::~AnalyticsSender() { terminate(); }

void AnalyticsSender::terminate() {
    {
        std::lock_guard guard(mutex_);
        // Set under the mutex so that the worker can't check the flag, miss the change and then
        // sleep through the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    // The join comes before the lock is taken again, because the worker needs mutex_ to leave its
    // loop. A second call finds nothing to join and dirty_ already cleared.
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(mutex_);
    if (dirty_) persistLocked();
}

std::size_t AnalyticsSender::queuedCount() const {
    std::lock_guard guard(mutex_);
    return queue_.size();
}

void AnalyticsSender::signal(const std::string& name, const std::map<std::string, std::string>& parameters) {
    nlohmann::json payload = nlohmann::json::object();
    for (const auto& [k, v] : parameters) payload[k] = v;
    for (const auto& enricher : configuration_.metadataEnrichers)
        for (const auto& [k, v] : enricher()) payload[k] = v;
    nlohmann::json record = {{"type", name}, {"clientUser", configuration_.defaultUser},
                             {"isTestMode", configuration_.testMode}, {"payload", std::move(payload)}};
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        // The dump has no line breaks, which the one-record-per-line cache depends on, and invalid
        // UTF-8 is replaced where the default would throw.
        queue_.push_back(record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        while (queue_.size() > configuration_.maxQueuedSignals) queue_.pop_front();
        dirty_ = true;
    }
    wake_.notify_all();
}

void AnalyticsSender::persistLocked() {
    // Newest signals first within the byte bound, written oldest first.
    std::size_t bytes = 0;
    std::size_t keep = 0;
    // With a bound of 100 bytes and three lines of 40, each costs 41 with its line break: two make
    // 82, a third would make 123, so the oldest is dropped, from memory as well as from the file.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (bytes + it->size() + 1 > configuration_.maxCacheBytes) break;
        bytes += it->size() + 1;
        ++keep;
    }
    while (queue_.size() > keep) queue_.pop_front();
    std::error_code ec;
    if (queue_.empty()) {
        std::filesystem::remove(configuration_.cacheFile, ec);
    } else {
        std::string text;
        text.reserve(bytes);
        for (const auto& line : queue_) text += line + "\n";
        publishPrivately(configuration_.cacheFile, text);
    }
    dirty_ = false;
}

bool AnalyticsSender::post(const std::vector<std::string>& batch) {
    if (configuration_.endpoint.empty() || configuration_.appID.empty()) return false;
    std::string body = "{\"appID\":" + nlohmann::json(configuration_.appID).dump() + ",\"signals\":[";
    for (std::size_t i = 0; i < batch.size(); ++i) body += (i ? "," : "") + batch[i];
    body += "]}";
    BoundedRequest request;
    request.url = configuration_.endpoint;
    request.headers = {"Content-Type: application/json"};
    request.timeout = std::chrono::seconds(30);
    request.connectTimeout = std::chrono::seconds(10);
    try {
        const BoundedReply reply = BoundedResponse::post(request, body, replyLimit, &stopping_);
        return reply.status >= 200 && reply.status < 300;
    } catch (const std::exception&) {
        return false;  // kept in the queue for the next attempt
    }
}

void AnalyticsSender::run() {
    auto delay = configuration_.firstRetryDelay;
    std::unique_lock guard(mutex_);
    for (;;) {
        // dirty_ counts too, because a delivery that empties the queue still has to remove the
        // cache file on the next pass.
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty() || dirty_; });
        if (stopping_) return;
        // Saving before posting keeps new signals if the process dies during the request.
        if (dirty_) persistLocked();
        if (queue_.empty()) continue;
        const std::size_t n = std::min(queue_.size(), configuration_.batchSize);
        std::vector<std::string> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        guard.unlock();
        const bool delivered = post(batch);
        guard.lock();
        if (delivered) {
            // Signals dropped at the front while posting are not in the queue twice: only the
            // ones still at its front and equal to the batch are removed.
            std::size_t i = 0;
            while (i < n && !queue_.empty() && queue_.front() == batch[i]) {
                queue_.pop_front();
                ++i;
            }
            dirty_ = true;
            delay = configuration_.firstRetryDelay;
            continue;
        }
        if (stopping_) return;
        // Only stopping ends this wait early; new signals don't shorten it. The delay doubles up
        // to its cap: from 1 s with a cap of 5 s it runs 1, 2, 4, 5, 5.
        wake_.wait_for(guard, delay, [this] { return stopping_.load(); });
        delay = std::min(delay * 2, configuration_.longestRetryDelay);
    }
}

AnalyticsClientBackend::AnalyticsClientBackend(std::string endpoint, std::filesystem::path cacheFile)
    : endpoint_(std::move(endpoint)), cacheFile_(std::move(cacheFile)) {}

std::filesystem::path AnalyticsClientBackend::defaultCacheFile() {
    std::filesystem::path base;
    // Relative values are ignored. With neither variable usable the path is empty, and start()
    // then creates no sender unless adjust supplies a path.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') base = cache;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/') base = std::filesystem::path(home) / ".cache";
    else return {};
    return base / "Vardel" / "telemetrysignalcache";
}

std::shared_ptr<AnalyticsClientBackend> AnalyticsClientBackend::built() {
    return std::make_shared<AnalyticsClientBackend>(builtEndpoint(), defaultCacheFile());
}

std::string AnalyticsClientBackend::builtEndpoint() { return VARDEL_ANALYTICS_ENDPOINT; }

void AnalyticsClientBackend::start(const std::string& appID, bool testMode) {
    AnalyticsClientConfiguration c;
    c.appID = appID;
    c.endpoint = endpoint_;
    c.cacheFile = cacheFile_;
    c.testMode = testMode;
    c.defaultUser = "anonymous";
    c.sendsSessionStartedSignal = false;
    c.sessionStatsEnabled = false;
    c.metadataEnrichers = {usageHistoryRedaction};
    // The hook sees the defaults and may change any of them, so the checks come after it.
    if (adjust) adjust(c);
    // A build without an endpoint or an application identifier runs no sender at all.
    if (c.endpoint.empty() || c.appID.empty() || c.cacheFile.empty()) return;
    // The old sender is destroyed first, so that it has written its cache before a new one reads
    // the same file.
    sender_.reset();
    sender_ = std::make_unique<AnalyticsSender>(std::move(c));
}

void AnalyticsClientBackend::signal(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (sender_) sender_->signal(name, parameters);
}

void AnalyticsClientBackend::stop() {
    if (sender_) {
        // terminate() may still write the cache, so the removal below has to follow it.
        sender_->terminate();
        sender_.reset();
    }
    if (cacheFile_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(cacheFile_, ec);
}

}  // namespace vardel
