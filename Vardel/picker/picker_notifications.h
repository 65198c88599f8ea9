#pragma once

// The process-wide notice that opening a project could not reach its folder; the recent projects
// mark that project's card at once.

#include <QObject>
#include <QUuid>

namespace vardel {

class PickerNotifications : public QObject {
    Q_OBJECT
public:
    static PickerNotifications& shared();
    void postProjectFolderUnreachable(const QUuid& project) { Q_EMIT projectFolderUnreachable(project); }

Q_SIGNALS:
    void projectFolderUnreachable(const QUuid& project);
};

}  // namespace vardel
