#pragma once

// The two moments at which a project folder that could not be found is looked for again: a file
// system was mounted, or the application became active. Mounts are noticed through the kernel's
// change notice on the mount table (POLLPRI on /proc/self/mountinfo); activation is reported by
// the application shell. Lives on the GUI thread.

#include "Vardel/support/mount_table.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

class QSocketNotifier;

namespace vardel {

class MountActivationEvents : public QObject {
    Q_OBJECT
public:
    // Watches mountInfo for changes; a file that cannot be opened is only read when asked.
    explicit MountActivationEvents(std::filesystem::path mountInfo = "/proc/self/mountinfo", QObject* parent = nullptr);
    ~MountActivationEvents() override;

    // The process's instance, made on first use on the GUI thread.
    static MountActivationEvents& shared();

    // The application became active (called by the shell).
    void applicationBecameActive();
    // Reads the mount table again; announces a mount when a file system appeared that was not
    // mounted at the last reading, an unmount when one of them went. Called by the change notice, and by anyone who knows better.
    void mountTableChanged();

    bool isWatchingMountTable() const { return notifier_ != nullptr; }

Q_SIGNALS:
    // A file system was mounted.
    void volumeMounted();
    // A file system that was mounted at the last reading is gone.
    void volumeUnmounted();
    // The application became active.
    void applicationActivated();

private:
    using MountKey = std::pair<std::string, dev_t>;
    std::set<MountKey> readMounts() const;

    std::filesystem::path mountInfo_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::set<MountKey> mounts_;
};

}  // namespace vardel
