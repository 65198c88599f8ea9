#include "Vardel/window/views/work_notification_routing.h"

#include "Vardel/app/work_notifications.h"
#include "Vardel/window/project_window_state.h"

#include <QHash>

namespace vardel {

namespace {
// The window that last made its project the key project, per service.
QHash<const WorkNotificationService*, QPointer<WorkNotificationRouting>>& keyWindows() {
    static QHash<const WorkNotificationService*, QPointer<WorkNotificationRouting>> windows;
    return windows;
}
}  // namespace

WorkNotificationRouting::WorkNotificationRouting(ProjectWindowState& state, WorkNotificationService& service,
                                                 QObject* parent)
    : QObject(parent), state_(state), service_(&service) {
    connect(&service, &WorkNotificationService::showRequestChanged, this, &WorkNotificationRouting::takeShowRequest);
    takeShowRequest();
}

WorkNotificationRouting::~WorkNotificationRouting() {
    if (service_) setKey(false);
}

void WorkNotificationRouting::setKey(bool key) {
    if (!service_) return;
    auto& windows = keyWindows();
    if (key) {
        windows.insert(service_.data(), this);
        service_->setKeyProjectID(state_.activeProjectID());
        return;
    }
    const auto it = windows.find(service_.data());
    if (it == windows.end() || it.value() != this) return;
    windows.erase(it);
    service_->setKeyProjectID(std::nullopt);
}

void WorkNotificationRouting::takeShowRequest() {
    if (!service_) return;
    const auto request = service_->showRequest();
    if (!request || request->projectID != state_.activeProjectID()) return;
    service_->clearShowRequest();
    if (!request->path) {
        state_.showSection(AppSection::library);
        return;
    }
    const std::string path = request->path->toStdString();
    const auto slash = path.rfind('/');
    state_.showInLibrary(LibraryFileReference::path(path), slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace vardel

#include "moc_work_notification_routing.cpp"
