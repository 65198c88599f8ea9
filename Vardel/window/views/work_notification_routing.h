#pragma once

// Connects one project window to the work-notification service: while the window is the active
// one the service's key project is the window's project; when it stops being active (or goes) the
// key project is cleared, but only when this window is still the one that set it, so that two
// windows of one project never clear each other's. A show request for the window's project is
// taken by the window: cleared first, then the file is shown in the library (or the library
// section when the request names no file).

#include <QObject>
#include <QPointer>

namespace vardel {

class ProjectWindowState;
class WorkNotificationService;

class WorkNotificationRouting : public QObject {
    Q_OBJECT
public:
    WorkNotificationRouting(ProjectWindowState& state, WorkNotificationService& service, QObject* parent = nullptr);
    ~WorkNotificationRouting() override;

    // The window became active or stopped being active.
    void setKey(bool key);
    // Takes a pending request for this window's project.
    void takeShowRequest();

private:
    ProjectWindowState& state_;
    QPointer<WorkNotificationService> service_;
};

}  // namespace vardel
