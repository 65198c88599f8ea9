/*
 * Keeps a mutex-guarded map of paths the application is about to change, so that a later event for
 * one of them can be recognised. Announcing raises an entry's count and renews its expiry,
 * withdrawing takes one count back, and consuming removes the entry whole. Both the announcing and
 * the event side reduce paths to one normalised key, and matching depends on the two forms staying
 * equal.
 */
#include "Vardel/placement/expected_file_changes.h"

#include <system_error>

namespace vardel {

ExpectedFileChanges& ExpectedFileChanges::shared() {
    static ExpectedFileChanges instance;
    return instance;
}

std::string ExpectedFileChanges::normalizedEventPath(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    // Erasing 8 characters keeps the second slash: "/private/tmp/a" becomes "/tmp/a".
    if (path.rfind("/private/", 0) == 0) path.erase(0, 8);
    return path;
}

std::string ExpectedFileChanges::normalizedURLPath(const std::filesystem::path& url) {
    std::filesystem::path parent = url.parent_path();
    std::error_code ec;
    // The weak form accepts a parent whose last folders do not exist yet; on an error the parent
    // is only tidied lexically.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(parent, ec);
    if (ec || resolved.empty()) resolved = parent.lexically_normal();
    return normalizedEventPath((resolved / url.filename()).string());
}

std::string ExpectedFileChanges::key(const QUuid& projectID, const std::string& path) {
    return projectID.toString(QUuid::WithoutBraces).toUpper().toStdString() + "|" + path;
}

void ExpectedFileChanges::expect(const std::vector<std::filesystem::path>& urls, const QUuid& projectID,
                                 Clock::time_point now) {
    std::vector<std::string> keys;
    // Keys are built before the lock is taken, since resolving links reads the file system.
    for (const auto& u : urls) keys.push_back(key(projectID, normalizedURLPath(u)));
    std::lock_guard guard(lock_);
    // The first-call test must come first: subtracting the minimum time point from now would
    // overflow.
    if (lastPrune_ == Clock::time_point::min() || now - lastPrune_ > pruneInterval) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.expiry > now ? std::next(it) : entries_.erase(it);
        lastPrune_ = now;
    }
    for (const auto& k : keys) {
        Entry& e = entries_[k];
        // Two announcements of one path share an entry, with pending 2 and the expiry of the last
        // one.
        e.pending += 1;
        e.expiry = now + lifetime;
    }
}

void ExpectedFileChanges::withdraw(const std::vector<std::filesystem::path>& urls, const QUuid& projectID) {
    std::vector<std::string> keys;
    for (const auto& u : urls) keys.push_back(key(projectID, normalizedURLPath(u)));
    std::lock_guard guard(lock_);
    for (const auto& k : keys) {
        auto it = entries_.find(k);
        if (it == entries_.end()) continue;
        if (--it->second.pending <= 0) entries_.erase(it);
    }
}

bool ExpectedFileChanges::consume(const std::string& path, const QUuid& projectID, Clock::time_point now) {
    std::lock_guard guard(lock_);
    if (entries_.empty()) return false;
    auto it = entries_.find(key(projectID, normalizedEventPath(path)));
    if (it == entries_.end()) return false;
    const bool live = it->second.expiry > now;
    // One event clears the entry even when pending is 2, so a second event for that path finds
    // nothing.
    entries_.erase(it);
    return live;
}

int ExpectedFileChanges::pendingCount(const std::filesystem::path& url, const QUuid& projectID) {
    const std::string k = key(projectID, normalizedURLPath(url));
    std::lock_guard guard(lock_);
    auto it = entries_.find(k);
    return it == entries_.end() ? 0 : it->second.pending;
}

std::size_t ExpectedFileChanges::entryCount() {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace vardel
