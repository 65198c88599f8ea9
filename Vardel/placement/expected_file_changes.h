#pragma once

// Announcements of the application's own file changes, so the folder watcher can tell them from
// changes made outside: short-lived entries keyed by project and normalised absolute path.

#include <QUuid>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vardel {

class ExpectedFileChanges {
public:
    using Clock = std::chrono::system_clock;
    static ExpectedFileChanges& shared();

    static constexpr std::chrono::seconds lifetime{5};
    static constexpr std::chrono::seconds pruneInterval{1};

    void expect(const std::vector<std::filesystem::path>& urls, const QUuid& projectID, Clock::time_point now);
    void withdraw(const std::vector<std::filesystem::path>& urls, const QUuid& projectID);
    // True when the change of path was announced and has not expired; the entry goes either way.
    bool consume(const std::string& path, const QUuid& projectID, Clock::time_point now);

    // Outstanding announcements of a URL (0 when none).
    int pendingCount(const std::filesystem::path& url, const QUuid& projectID);
    std::size_t entryCount();

    // The key part of a path: no trailing "/", and "/private/..." is the same as "/...".
    static std::string normalizedEventPath(std::string path);
    // The path of a URL with its parent folder's links resolved (the item itself is not).
    static std::string normalizedURLPath(const std::filesystem::path& url);

private:
    struct Entry {
        Clock::time_point expiry;
        int pending = 0;
    };
    static std::string key(const QUuid& projectID, const std::string& path);

    std::mutex lock_;
    std::map<std::string, Entry> entries_;
    Clock::time_point lastPrune_ = Clock::time_point::min();
};

}  // namespace vardel
