#pragma once

// The application-wide announcements of the shell: the editors with pending saves write them at
// once when quitting goes ahead, and the picker marks a project whose folder cannot be reached.
// One instance, the service container's "shellNotifications"; GUI thread.

#include <QObject>
#include <QUuid>

namespace vardel {

class ShellNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr auto flushPendingSavesName = "VardelFlushPendingSaves";
    static constexpr auto projectFolderUnreachableName = "VardelProjectFolderUnreachable";

    using QObject::QObject;

    void postFlushPendingSaves() { Q_EMIT flushPendingSaves(); }
    void postProjectFolderUnreachable(const QUuid& projectID) { Q_EMIT projectFolderUnreachable(projectID); }

Q_SIGNALS:
    void flushPendingSaves();
    void projectFolderUnreachable(const QUuid& projectID);
};

}  // namespace vardel
