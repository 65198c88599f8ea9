#include "Vardel/picker/folder_probe.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/library/project_bookmark.h"
#include "Vardel/support/pool_handover.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>


namespace vardel {

namespace {

std::atomic<int> livingProbeThreads{0};

// The threads the probes run on, kept for reuse: starting a thread per probe costs the GUI thread
// more than the probe's answer does. The pool is never destroyed, so that the program's exit never
// waits for a probe stuck in the kernel; a stuck probe holds one of its threads, and the pool is
// wide enough for many of them besides the few probes each prober runs at a time.
QThreadPool& probeThreads() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(256);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

void stopAccess(ProjectBookmarkAccess& access, const BookmarkResolution& resolution) {
    if (resolution.isResolved() && resolution.folder()) access.stop(resolution.folder()->url);
}

}  // namespace

namespace ProjectCardData {

bool isReadOnly(const std::filesystem::path& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return true;
    if (::access(folder.c_str(), W_OK) == 0) return false;
    // Only a refusal says read-only; any other failure reads as writable.
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

std::optional<QString> volumeName(const QByteArray& bookmark) {
    const auto decoded = ProjectBookmark::decode(bookmark);
    if (!decoded || decoded->mountPoint.empty()) return std::nullopt;
    const std::filesystem::path mount(decoded->mountPoint);
    const std::string name = mount.filename().string();
    if (name.empty()) return std::nullopt;
    return QString::fromStdString(name);
}

}  // namespace ProjectCardData

struct FolderProber::Request {
    QUuid id;
    QByteArray bookmark;
    QPromise<FolderProbe> promise;
    bool started = false;
    bool finished = false;
};

FolderProber::FolderProber(const BookmarkResolver& resolver, QObject* parent)
    : FolderProber([&resolver](const QUuid& id, const QByteArray& bookmark) { return systemProbe(resolver, id, bookmark); },
                   resolver.sharedAccess(), parent) {}

FolderProber::FolderProber(Work work, std::shared_ptr<ProjectBookmarkAccess> access, QObject* parent)
    : QObject(parent), work_(std::move(work)), access_(std::move(access)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

FolderProber::~FolderProber() {
    alive_->store(false);
    // Answers not handed on yet go out now; probes still waiting finish as timed out, so that
    // nobody waits on them for ever.
    while (!arrived_.empty()) {
        auto [request, probe] = std::move(arrived_.front());
        arrived_.pop_front();
        finish(request, std::move(probe));
    }
    for (auto& request : queue_) finish(request, std::nullopt);
    queue_.clear();
}

int FolderProber::livingThreads() { return livingProbeThreads.load(); }

QFuture<FolderProbe> FolderProber::probe(const QUuid& id, const QByteArray& bookmark) {
    auto request = std::make_shared<Request>();
    request->id = id;
    request->bookmark = bookmark;
    request->promise.start();
    QFuture<FolderProbe> future = request->promise.future();
    queue_.push_back(request);
    startNext();
    return future;
}

void FolderProber::startNext() {
    while (running_ < width_ && !queue_.empty()) {
        auto request = queue_.front();
        queue_.pop_front();
        request->started = true;
        ++running_;
        FolderProber* prober = this;
        // The thread holds only what it needs by value: a thread stuck in the kernel may outlive
        // this object, and then its result is dropped.
        Work work = work_;
        auto access = access_;
        auto alive = alive_;
        // Not const: the pool moves the task once more on its thread before it takes over, and a
        // const capture would be copied there, reading the shared bytes before the hand-over.
        QUuid id = request->id;
        QByteArray bookmark = request->bookmark;
        ++livingProbeThreads;
        // The probe thread takes over what this thread made for it (the request, the copies above).
        (void)runHandedOver(&probeThreads(), [prober, request, work, access, alive, id, bookmark] {
            FolderProbe result;
            try {
                result = work(id, bookmark);
            } catch (const std::exception& e) {
                AppLogger::ui().error("Folder probe failed: {}", e.what());
                result.id = id;
            }
            // The answer goes back through the application object, which lives on the GUI thread; the
            // prober is looked at only there, and whether it is still there is asked there too (its
            // destructor, on that thread, clears alive first). No guard of the prober is held here: a
            // QPointer let go on this thread while the prober goes on the GUI thread drops its count
            // inside Qt, unordered with the prober's destructor.
            QCoreApplication* app = QCoreApplication::instance();
            if (alive->load() && app) {
                postQueued(
                    app,
                    [prober, request, access, alive, result] {
                        if (alive->load()) prober->arrive(request, result);
                        else stopAccess(*access, result.resolution);
                    });
            } else {
                stopAccess(*access, result.resolution);
            }
            --livingProbeThreads;
        });
        QTimer::singleShot(timeout_, this, [this, request] {
            if (!request->finished) {
                AppLogger::ui().notice("A folder probe did not answer within {} ms; the folder counts as unreachable",
                                       timeout_.count());
                finish(request, std::nullopt);
            }
        });
    }
}

void FolderProber::arrive(const std::shared_ptr<Request>& request, FolderProbe probe) {
    arrived_.emplace_back(request, std::move(probe));
    if (drainScheduled_) return;
    drainScheduled_ = true;
    QTimer::singleShot(0, this, &FolderProber::drainArrived);
}

void FolderProber::drainArrived() {
    drainScheduled_ = false;
    QElapsedTimer budget;
    budget.start();
    while (!arrived_.empty() && budget.elapsed() < 3) {
        auto [request, probe] = std::move(arrived_.front());
        arrived_.pop_front();
        finish(request, std::move(probe));
    }
    if (!arrived_.empty()) {
        drainScheduled_ = true;
        QTimer::singleShot(0, this, &FolderProber::drainArrived);
    }
}

void FolderProber::finish(const std::shared_ptr<Request>& request, std::optional<FolderProbe> probe) {
    if (request->finished) {
        // A late answer after the timeout: its access is given back, the answer dropped.
        if (probe) stopAccess(*access_, probe->resolution);
        return;
    }
    request->finished = true;
    if (!probe) {
        probe.emplace();
        probe->id = request->id;
        probe->timedOut = true;
    }
    request->promise.addResult(*probe);
    request->promise.finish();
    if (request->started) {
        --running_;
        if (alive_->load()) startNext();
    }
}

FolderProbe FolderProber::systemProbe(const BookmarkResolver& resolver, const QUuid& id, const QByteArray& bookmark) {
    FolderProbe probe;
    probe.id = id;
    const auto decoded = ProjectBookmark::decode(bookmark);
    if (!decoded) {
        probe.resolution = BookmarkResolution::bookmarkInvalid();
        return probe;
    }
    // A volume that is not mounted is known from the mount table alone.
    if (resolver.bookmarkVolumeIsUnmounted(bookmark)) {
        probe.resolution = BookmarkResolution::volumeNotMounted();
        probe.volumeName = ProjectCardData::volumeName(bookmark);
        return probe;
    }
    // Touch the recorded folder once without triggering an automount; a folder behind an
    // automount point that is not mounted reads as a volume that is not there.
    struct statx sx {};
    if (::statx(AT_FDCWD, decoded->path.c_str(), AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0
        && (sx.stx_attributes_mask & STATX_ATTR_AUTOMOUNT) && (sx.stx_attributes & STATX_ATTR_AUTOMOUNT)) {
        probe.resolution = BookmarkResolution::volumeNotMounted();
        probe.volumeName = ProjectCardData::volumeName(bookmark);
        return probe;
    }
    BookmarkResolutionOptions options;
    options.rawValue = BookmarkResolutionOptions::withoutUI | BookmarkResolutionOptions::withoutMounting
                       | BookmarkResolutionOptions::withSecurityScope;
    probe.resolution = resolver.resolveBookmark(bookmark, options);
    if (probe.resolution.kind() == BookmarkResolution::Kind::volumeNotMounted)
        probe.volumeName = ProjectCardData::volumeName(bookmark);
    if (probe.resolution.isResolved() && probe.resolution.folder())
        probe.isReadOnly = ProjectCardData::isReadOnly(probe.resolution.folder()->url);
    return probe;
}

}  // namespace vardel

#include "moc_folder_probe.cpp"
