#pragma once

// Probing project folders for the start window's cards: whether the folder's bookmark resolves,
// whether its volume is mounted, whether it can be written. A probe never mounts anything and never
// asks the user. It runs on a thread of the probes' own pool, at most a few at a time; one that does
// not answer in time (a network mount that stopped responding) gives up its place and reports the folder as
// unreachable, and whatever it finds later is dropped.

#include "Vardel/library/bookmark_resolver.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vardel {

struct FolderProbe {
    QUuid id;
    BookmarkResolution resolution = BookmarkResolution::bookmarkInvalid();
    bool isReadOnly = false;
    std::optional<QString> volumeName;
    // The probe did not answer in time.
    bool timedOut = false;
};

namespace ProjectCardData {
// True when the folder's file system is mounted read-only or the process may not write the folder;
// false when that cannot be read.
bool isReadOnly(const std::filesystem::path& folder);
// The last component of the mount point the bookmark records (the drive's name), read without
// touching the folder; none for bytes that are not a bookmark or a bookmark on the root file system.
std::optional<QString> volumeName(const QByteArray& bookmark);
}  // namespace ProjectCardData

class FolderProber : public QObject {
    Q_OBJECT
public:
    // What one probe does, on its own thread: resolves the bookmark and, when resolved, tests
    // writing. Tests replace it (a probe that never returns, one that blocks until released).
    using Work = std::function<FolderProbe(const QUuid& id, const QByteArray& bookmark)>;

    static constexpr int defaultWidth = 3;
    static constexpr std::chrono::milliseconds defaultTimeout{4000};

    // resolver must outlive every probe thread (the system resolver lives for the process).
    explicit FolderProber(const BookmarkResolver& resolver = BookmarkResolver::system(), QObject* parent = nullptr);
    FolderProber(Work work, std::shared_ptr<ProjectBookmarkAccess> access, QObject* parent = nullptr);
    ~FolderProber() override;

    // The probe of one folder; finishes on this object's thread. A probe that times out finishes
    // with timedOut and a bookmarkInvalid resolution.
    QFuture<FolderProbe> probe(const QUuid& id, const QByteArray& bookmark);

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    void setWidth(int width) { width_ = width; }
    int running() const { return running_; }
    int queued() const { return static_cast<int>(queue_.size()); }
    // Probes of every prober whose work has not returned yet (including timed-out ones).
    static int livingThreads();

    // The system's probe: no mounting (statx with AT_NO_AUTOMOUNT on the recorded folder), no user
    // interface; an unmounted volume is found in the mount table without touching the folder.
    static FolderProbe systemProbe(const BookmarkResolver& resolver, const QUuid& id, const QByteArray& bookmark);

private:
    struct Request;
    void startNext();
    void finish(const std::shared_ptr<Request>& request, std::optional<FolderProbe> probe);
    // Answers are handed on a few milliseconds' worth per turn of the event loop, so that a burst
    // of them never holds the GUI thread long.
    void arrive(const std::shared_ptr<Request>& request, FolderProbe probe);
    void drainArrived();

    Work work_;
    std::shared_ptr<ProjectBookmarkAccess> access_;
    std::chrono::milliseconds timeout_ = defaultTimeout;
    int width_ = defaultWidth;
    int running_ = 0;
    std::deque<std::shared_ptr<Request>> queue_;
    std::deque<std::pair<std::shared_ptr<Request>, FolderProbe>> arrived_;
    bool drainScheduled_ = false;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace vardel
