/*
 * Turns changes of the mount table into Qt signals by comparing a remembered set of mounts with a
 * fresh one whenever the notifier fires. Application activation is passed on as a signal of its
 * own and does not touch that set.
 */
#include "Vardel/watching/mount_activation_events.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vardel {

MountActivationEvents::MountActivationEvents(std::filesystem::path mountInfo, QObject* parent)
    : QObject(parent), mountInfo_(std::move(mountInfo)) {
    mounts_ = readMounts();
    fd_ = ::open(mountInfo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
        // The kernel flags a change of the mount table as an exceptional condition on the open file.
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Exception, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { mountTableChanged(); });
    }
}

MountActivationEvents::~MountActivationEvents() {
    // Deleted by hand because QObject would destroy this child only after the descriptor below is
    // closed.
    delete notifier_;
    if (fd_ >= 0) ::close(fd_);
}

MountActivationEvents& MountActivationEvents::shared() {
    // Allocated once and never deleted, so its destructor does not run at exit.
    static MountActivationEvents* events = new MountActivationEvents();
    return *events;
}

std::set<MountActivationEvents::MountKey> MountActivationEvents::readMounts() const {
    std::set<MountKey> keys;
    for (const MountEntry& entry : ProcMountTable(mountInfo_).mounts()) keys.emplace(entry.mountPoint, entry.device);
    return keys;
}

void MountActivationEvents::applicationBecameActive() { Q_EMIT applicationActivated(); }

void MountActivationEvents::mountTableChanged() {
    if (fd_ >= 0) {
        // Reading the table again from the start also clears the pending change notice.
        char buffer[4096];
        ::lseek(fd_, 0, SEEK_SET);
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }
    std::set<MountKey> now = readMounts();
    // Keys pair mount point with device: if /mnt/a goes from device A to device B, one key appears
    // and another vanishes, so both signals follow, mounted first.
    const bool mounted = std::any_of(now.begin(), now.end(), [this](const MountKey& key) { return !mounts_.count(key); });
    const bool unmounted = std::any_of(mounts_.begin(), mounts_.end(), [&now](const MountKey& key) { return !now.count(key); });
    // Stored before emitting, so a directly connected slot that reenters compares against the new
    // table.
    mounts_ = std::move(now);
    if (mounted) Q_EMIT volumeMounted();
    if (unmounted) Q_EMIT volumeUnmounted();
}

}  // namespace vardel

#include "moc_mount_activation_events.cpp"
