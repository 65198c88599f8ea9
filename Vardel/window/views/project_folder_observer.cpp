#include "Vardel/window/views/project_folder_observer.h"

#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/store/schema/media_entity.h"

#include <QPointer>

namespace vardel {

ProjectFolderObserver::ProjectFolderObserver(QObject* parent) : QObject(parent) {}

void ProjectFolderObserver::setCoordinator(const std::shared_ptr<ProjectRefreshCoordinator>& coordinator) {
    Q_EMIT changed();
    coordinator_ = coordinator;
    const std::uint64_t link = ++link_;
    lastFolder_ = coordinator ? coordinator->resolvedFolderURL() : std::nullopt;
    if (!coordinator) return;
    QPointer<ProjectFolderObserver> guard(this);
    coordinator->onFolderChanged([guard, link] {
        if (guard) guard->look(link);
    });
}

void ProjectFolderObserver::look(std::uint64_t link) {
    if (link != link_) return;
    const auto now = folder();
    if (now == lastFolder_) return;
    lastFolder_ = now;
    Q_EMIT changed();
}

std::optional<std::filesystem::path> ProjectFolderObserver::folder() const {
    auto c = coordinator_.lock();
    if (!c) return std::nullopt;
    return c->resolvedFolderURL();
}

std::optional<std::filesystem::path> ProjectFolderObserver::fileURL(const MediaEntity& media) const {
    auto base = folder();
    if (!base) return std::nullopt;
    return (*base / media.relativePath()).lexically_normal();
}

}  // namespace vardel

#include "moc_project_folder_observer.cpp"
