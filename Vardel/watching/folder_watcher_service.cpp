/*
 * Turns the raw events of one watch set per project into delayed, combined calls of that project's
 * change handler. A notifier wakes readEvents, which narrows what it reads to a scope with
 * changeScope and passes it to scheduleRescan; fire later hands over what was collected. Handlers,
 * pending reasons, timers, roots and streams sit in separate maps under the project's id, filled
 * by startWatching and scheduleRescan and emptied together by stopWatching. Notifiers and timers
 * belong to context_, so they need a running event loop and end when it goes.
 */
#include "Vardel/watching/folder_watcher_service.h"

#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/media_kind.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <climits>
#include <cstring>
#include <set>

namespace vardel {

namespace flags = folder_event_flags;

namespace {

const AppLogger& watcherLog() {
    static const AppLogger logger = AppLogger::make("FolderWatcher");
    return logger;
}

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// Only the last component is looked at, so a dot in a folder's name does not count. A name whose
// only dot comes first, such as ".jpg", has no extension here.
bool isMediaPath(const std::string& path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return mediaKindForPathExtension(name.substr(dot + 1)).has_value();
}

std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string_view toString(WatcherFailure failure) {
    switch (failure) {
        case WatcherFailure::streamCreationFailed: return "streamCreationFailed";
        case WatcherFailure::streamStartFailed: return "streamStartFailed";
        case WatcherFailure::instanceLimitReached: return "instanceLimitReached";
        case WatcherFailure::watchLimitReached: return "watchLimitReached";
    }
    return "streamStartFailed";
}

// A root change on either side wins and drops the other's scope; otherwise the two scopes merge.
FolderChangeReason FolderChangeReason::folding(const FolderChangeReason& next) const {
    if (root_ || next.root_) return rootChanged();
    return contentChanged(scope_.merging(next.scope_));
}

FolderWatcherService::FolderWatcherService() : context_(std::make_unique<QObject>()) {}

FolderWatcherService::~FolderWatcherService() {
    // The notifiers and timers go first, while the inotify descriptors are still open.
    context_.reset();
}

std::optional<WatcherFailure> FolderWatcherService::startWatching(const QUuid& projectID,
                                                                  const std::filesystem::path& folder,
                                                                  const std::string& rootPath, ChangeHandler onChange,
                                                                  FailureHandler onFailure) {
    // The old stream, timer, pending reason and handlers go first, so a second start for a project
    // replaces the first. When creation fails below, the project is therefore left unwatched.
    stopWatching(projectID);
    WatcherFailure failure = WatcherFailure::streamCreationFailed;
    int error = 0;
    auto watches = InotifyWatchSet::create(folder, addWatch_, failure, error);
    if (!watches) {
        if (failure == WatcherFailure::streamCreationFailed || failure == WatcherFailure::instanceLimitReached)
            watcherLog().error("Failed to create FSEvent stream for project {}", uuidText(projectID));
        else
            watcherLog().error("Failed to start FSEvent stream for project {}", uuidText(projectID));
        watcherLog().error("Folder watch of {} failed: {}", priv(folder.string()), std::strerror(error));
        if (failure == WatcherFailure::instanceLimitReached)
            watcherLog().error("The system's limit on inotify instances (fs.inotify.max_user_instances) is reached");
        if (failure == WatcherFailure::watchLimitReached)
            watcherLog().error("The system's limit on inotify watches (fs.inotify.max_user_watches, {}) is reached",
                               InotifyWatchSet::systemWatchLimit());
        return failure;
    }
    auto* notifier = new QSocketNotifier(watches->fd(), QSocketNotifier::Read, context_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [this, projectID] { readEvents(projectID); });

    // Events are matched against each of these spellings of the root. They are gathered before
    // watches is moved into the stream by the next statement.
    std::vector<std::string> roots{watches->rootPath(), withoutTrailingSlash(folder.string()), rootPath};
    streams_[projectID] = Stream{std::move(watches), notifier};
    tellTooLongBranches(projectID, streams_[projectID]);
    tellWatchLimit(projectID, streams_[projectID]);
    callbacks_[projectID] = std::move(onChange);
    if (onFailure) failureHandlers_[projectID] = std::move(onFailure);
    watchedRootPaths_[projectID] = std::move(roots);
    watcherLog().info("Started watching folder for project {}", uuidText(projectID));
    return std::nullopt;
}

// Names each listed branch once: toldTooLong remembers the count already reported, and the loop
// starts there. The count can exceed the list of named branches, hence the min: with 10 named and
// 12 counted, 12 is remembered, and a 13th that is not named gives only the new total.
void FolderWatcherService::tellTooLongBranches(const QUuid& projectID, Stream& stream) {
    const InotifyWatchSet& watches = *stream.watches;
    if (watches.tooLongBranchCount() <= stream.toldTooLong) return;
    const auto& named = watches.tooLongBranches();
    for (std::size_t i = std::min(stream.toldTooLong, named.size()); i < named.size(); ++i)
        watcherLog().warning("Changes in the folder {} of project {} and below it go unnoticed: its path is longer "
                             "than the system allows ({} bytes)",
                             priv(InotifyWatchSet::branchDescription(named[i])), uuidText(projectID), PATH_MAX);
    if (watches.tooLongBranchCount() > named.size())
        watcherLog().warning("{} folders of project {} whose paths are too long go unwatched", watches.tooLongBranchCount(),
                             uuidText(projectID));
    stream.toldTooLong = watches.tooLongBranchCount();
}

// Warns only when more folders are left out than last time, not on each read. The number is also
// stored when it falls, so going from 5 to 2 to 4 warns at 5 and again at 4.
void FolderWatcherService::tellWatchLimit(const QUuid& projectID, Stream& stream) {
    const InotifyWatchSet& watches = *stream.watches;
    const std::size_t left = watches.overLimitFolders().size();
    if (left > stream.toldOverLimit)
        watcherLog().warning("{} folders of project {} go unwatched: the system's limit on inotify watches "
                             "(fs.inotify.max_user_watches, {}) is reached; {} folders nearest the top are watched",
                             left, uuidText(projectID), InotifyWatchSet::systemWatchLimit(), watches.watchCount());
    stream.toldOverLimit = left;
}

// The notifier is silenced before the watch set it listens to is erased with the stream. Its
// deletion waits for the event loop, since readEvents can get here through stopWatching from
// within the notifier's own signal.
void FolderWatcherService::dropStream(const QUuid& projectID) {
    auto stream = streams_.find(projectID);
    if (stream == streams_.end()) return;
    // The notifier may be the one whose signal is running now.
    stream->second.notifier->setEnabled(false);
    stream->second.notifier->deleteLater();
    streams_.erase(stream);
}

// Forgets all that is kept for the project, so no delayed rescan fires afterwards. Each step copes
// with a missing entry, so a project that is not watched costs only a log line. The timer is
// deleted later, as the change handler run by its own timeout may call this.
void FolderWatcherService::stopWatching(const QUuid& projectID) {
    if (auto timer = debounceTimers_.find(projectID); timer != debounceTimers_.end()) {
        timer->second->stop();
        timer->second->deleteLater();
        debounceTimers_.erase(timer);
    }
    callbacks_.erase(projectID);
    failureHandlers_.erase(projectID);
    pendingReasons_.erase(projectID);
    watchedRootPaths_.erase(projectID);
    dropStream(projectID);
    watcherLog().info("Stopped watching folder for project {}", uuidText(projectID));
}

UnwatchedFolders FolderWatcherService::unwatchedFolders(const QUuid& projectID) const {
    const InotifyWatchSet* watches = watchSet(projectID);
    if (!watches) return {};
    return {watches->tooLongBranches(), watches->tooLongBranchCount(), watches->overLimitFolders().size()};
}

const InotifyWatchSet* FolderWatcherService::watchSet(const QUuid& projectID) const {
    auto stream = streams_.find(projectID);
    return stream == streams_.end() ? nullptr : stream->second.watches.get();
}

bool FolderWatcherService::isExpectedChange(const std::string& path, const QUuid& projectID) const {
    return ExpectedFileChanges::shared().consume(path, projectID, ExpectedFileChanges::Clock::now());
}

// The outcome is handled in order of weight: a watch error ends the watching, a root change asks
// for a rescan without looking at the other events, and only then is a scope worked out.
void FolderWatcherService::readEvents(const QUuid& projectID) {
    auto stream = streams_.find(projectID);
    if (stream == streams_.end()) return;
    InotifyWatchSet::ReadOutcome outcome = stream->second.watches->readAvailable();

    if (outcome.watchError != 0) {
        // A folder that cannot be watched would go unnoticed: stop, and let the owner retry.
        watcherLog().error("Failed to start FSEvent stream for project {}", uuidText(projectID));
        watcherLog().error("Folder watch failed: {}", std::strerror(outcome.watchError));
        FailureHandler onFailure;
        // Copied out because stopWatching erases the stored handler.
        if (auto h = failureHandlers_.find(projectID); h != failureHandlers_.end()) onFailure = h->second;
        stopWatching(projectID);
        if (onFailure) {
            // Called from the event loop rather than from here, so the owner can start watching
            // again after this read has ended. With context_ as receiver, the call lapses if the
            // service goes first.
            QTimer::singleShot(0, context_.get(), [onFailure] { onFailure(WatcherFailure::streamStartFailed); });
        }
        return;
    }
    tellTooLongBranches(projectID, stream->second);
    tellWatchLimit(projectID, stream->second);
    if (outcome.events.empty()) return;

    bool rootChange = false;
    for (const auto& event : outcome.events)
        if (event.flags & flags::rootChanged) rootChange = true;
    if (rootChange) {
        scheduleRescan(projectID, FolderChangeReason::rootChanged());
        return;
    }
    auto roots = watchedRootPaths_.find(projectID);
    std::vector<std::string> rootList = roots == watchedRootPaths_.end() ? std::vector<std::string>{} : roots->second;
    auto scope = changeScope(outcome.events, rootList,
                             [this, projectID](const std::string& path) { return isExpectedChange(path, projectID); });
    if (scope) scheduleRescan(projectID, FolderChangeReason::contentChanged(*scope));
}

// Sorts events into files and trees to rescan, relative to the root: with root "/v/p", a folder
// created at "/v/p/a/b" adds the tree "a/b". What cannot be narrowed, such as dropped events or a
// path outside the roots, makes the scope full. No value means that no event calls for a rescan.
std::optional<ScanScope> FolderWatcherService::changeScope(const std::vector<FolderEvent>& events,
                                                           const std::vector<std::string>& roots,
                                                           const std::function<bool(const std::string&)>& isExpected) {
    if (roots.empty()) return ScanScope::full();
    std::vector<std::string> trimmed;
    for (const auto& root : roots)
        if (!root.empty()) trimmed.push_back(withoutTrailingSlash(root));

    bool full = false;
    std::set<std::string> files, trees;
    for (const auto& event : events) {
        if (event.flags & (flags::mustScanSubDirs | flags::userDropped | flags::kernelDropped)) full = true;
        if (full) continue;  // the rest of the batch cannot narrow a full scope
        std::string path = withoutTrailingSlash(event.path);
        std::optional<std::string> relative;
        for (const auto& root : trimmed) {
            if (path == root) {
                relative = std::string();
                break;
            }
            // The slash expected right after the root keeps "/v/pics" from passing as part of
            // "/v/p".
            if (path.size() > root.size() && path[root.size()] == '/' && path.compare(0, root.size(), root) == 0) {
                relative = path.substr(root.size() + 1);
                break;
            }
        }
        if (!relative) {
            full = true;
            continue;
        }
        if (relative->empty()) continue;
        bool isDir = (event.flags & flags::itemIsDir) != 0;
        // A rename is not narrowed to its path: unless expected, it makes the scope full.
        // isExpected is asked only for folders and media files, and no longer once the scope is
        // full.
        if (event.flags & flags::itemRenamed) {
            if (isDir || isMediaPath(*relative)) {
                if (!isExpected(event.path)) full = true;
            }
        } else if (isDir) {
            if (event.flags & (flags::itemCreated | flags::itemRemoved)) trees.insert(*relative);
        } else if (isMediaPath(*relative)) {
            if (event.flags & (flags::itemCreated | flags::itemRemoved | flags::itemInodeMetaMod | flags::itemModified))
                files.insert(*relative);
        }
    }
    if (full) return ScanScope::full();
    ScanScope scope = ScanScope::normalizedPartial(files, trees);
    // An empty partial scope would ask for a rescan of nothing, so it becomes no scope at all.
    if (scope.isFull() || !scope.isEmpty()) return scope;
    return std::nullopt;
}

// Puts the rescan off: starting a running timer begins its interval anew, so the handler is called
// once, debounceInterval after the last request, with the reasons folded into one.
void FolderWatcherService::scheduleRescan(const QUuid& projectID, const FolderChangeReason& reason) {
    auto pending = pendingReasons_.find(projectID);
    if (pending == pendingReasons_.end())
        pendingReasons_.emplace(projectID, reason);
    else
        pending->second = pending->second.folding(reason);

    // A reference into the map: a new entry is null, and the assignment below keeps the timer for
    // later requests.
    QTimer*& timer = debounceTimers_[projectID];
    if (!timer) {
        timer = new QTimer(context_.get());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, context_.get(), [this, projectID] { fire(projectID); });
    }
    timer->start(debounceInterval);
}

void FolderWatcherService::fire(const QUuid& projectID) {
    FolderChangeReason reason = FolderChangeReason::contentChanged(ScanScope::full());
    // Taken out before the handler runs, so changes scheduled meanwhile begin a reason of their
    // own. With none pending, the full scope above stands.
    if (auto pending = pendingReasons_.find(projectID); pending != pendingReasons_.end()) {
        reason = pending->second;
        pendingReasons_.erase(pending);
    }
    watcherLog().debug("Triggering rescan for project {}", uuidText(projectID));
    auto callback = callbacks_.find(projectID);
    if (callback == callbacks_.end() || !callback->second) return;
    ChangeHandler handler = callback->second;  // the handler may stop or restart watching
    handler(reason);
}

}  // namespace vardel
