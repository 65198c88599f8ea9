#include "Vardel/watching/folder_listing_cache.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/safe_name.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;

FolderListingCache::FolderListingCache(Enumerate enumerate)
    : enumerate_(std::move(enumerate)), context_(std::make_unique<QObject>()) {}

FolderListingCache::~FolderListingCache() {
    for (auto& [key, walk] : walks_) walk->cancelled->store(true);
}

std::string FolderListingCache::keyPrefix(const QUuid& projectID) {
    return projectID.toString(QUuid::WithoutBraces).toUpper().toStdString() + "|";
}

std::optional<FolderListingCache::Listing> FolderListingCache::cachedListing(const std::string& key) const {
    auto it = listings_.find(key);
    if (it == listings_.end()) return std::nullopt;
    return it->second;
}

void FolderListingCache::listing(const std::string& key, const fs::path& folder, std::function<void(Listing)> done) {
    if (auto cached = listings_.find(key); cached != listings_.end()) {
        done(cached->second);
        return;
    }
    if (auto running = walks_.find(key); running != walks_.end()) {
        running->second->waiters.emplace_back(folder, std::move(done));
        return;
    }
    auto walk = std::make_shared<Walk>();
    walk->waiters.emplace_back(folder, std::move(done));
    walks_[key] = walk;
    auto cancelled = walk->cancelled;
    Enumerate enumerate = enumerate_;
    QPointer<QObject> context(context_.get());
    // The answer comes back through the event loop, where the context is checked on its own thread
    // (a continuation with a context object checks it on the walking thread, and could post to one
    // being destroyed).
    auto walking = runHandedOver(QThreadPool::globalInstance(), [enumerate, folder, cancelled] {
        return enumerate(folder, [cancelled] { return cancelled->load(); });
    });
    thenQueued(std::move(walking), context_.get(),
               [this, key, walk](std::optional<Listing> result) { finishWalk(key, walk, std::move(result)); });
}

void FolderListingCache::finishWalk(const std::string& key, const std::shared_ptr<Walk>& walk,
                                    std::optional<Listing> result) {
    auto waiters = std::move(walk->waiters);
    walk->waiters.clear();
    if (walk->cancelled->load()) {
        // Invalidated while walking: nothing is kept, and whoever waited asks again.
        for (auto& [folder, done] : waiters) listing(key, folder, std::move(done));
        return;
    }
    auto current = walks_.find(key);
    if (current != walks_.end() && current->second == walk) {
        walks_.erase(current);
        if (result) listings_[key] = *result;
    }
    for (auto& [folder, done] : waiters) done(result.value_or(Listing{}));
}

void FolderListingCache::invalidate(const QUuid& projectID) {
    const std::string prefix = keyPrefix(projectID);
    auto matches = [&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
    for (auto it = listings_.begin(); it != listings_.end();) it = matches(it->first) ? listings_.erase(it) : std::next(it);
    for (auto it = walks_.begin(); it != walks_.end();) {
        if (matches(it->first)) {
            it->second->cancelled->store(true);
            it = walks_.erase(it);
        } else {
            ++it;
        }
    }
}

FolderListingCache::Listing FolderListingCache::listFolders(const fs::path& root, const IsCancelled& isCancelled) {
    Listing folders;
    std::error_code ec;
    fs::path base = canonicalPath(root).value_or(root.lexically_normal().string());
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
    if (ec) return folders;
    const std::string baseText = base.string();
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (isCancelled && isCancelled()) break;
        std::error_code typeError;
        if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || hasPackageExtension(name)) {
            it.disable_recursion_pending();
            continue;
        }
        // A name that is not UTF-8 cannot be shown or named again in a relative path.
        if (!isValidUtf8(name)) {
            AppLogger::fileSystem().info("Folder listing: skipped a folder whose name is not UTF-8");
            it.disable_recursion_pending();
            continue;
        }
        std::string path = it->path().string();
        if (path.size() <= baseText.size() + 1) continue;
        folders.push_back(path.substr(baseText.size() + 1));
    }
    return folders;
}

std::optional<FolderListingCache::Listing> FolderListingCache::defaultListing(const fs::path& folder,
                                                                              const IsCancelled& isCancelled) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    auto started = std::chrono::steady_clock::now();
    Listing folders = listFolders(folder, isCancelled);
    if (isCancelled && isCancelled()) return std::nullopt;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    AppLogger::fileSystem().info("Folder listing: {} folders in {:.2f}s", folders.size(), seconds);
    return folders;
}

}  // namespace vardel
