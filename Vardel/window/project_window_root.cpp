#include "Vardel/window/project_window_root.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/window/new_media_badges.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/app_undo_group.h"
#include "Vardel/app/project_opening.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/thumbnails/thumbnail_saving_notice.h"
#include "Vardel/thumbnails/thumbnail_service_registration.h"

#include <QMimeData>
#include <QPromise>
#include <QUndoStack>
#include <QUrl>

namespace vardel {

ProjectWindowRoot::ProjectWindowRoot(ServiceContainer& container, const QUuid& projectID, QString savedSection,
                                     ProjectWindowState::Options options, QObject* parent)
    : QObject(parent), container_(container), undoStack_(std::make_unique<QUndoStack>()),
      state_(std::make_unique<ProjectWindowState>(container, projectID, std::move(options))),
      savedSection_(std::move(savedSection)) {
    state_->collections().setUndoStack(undoStack_.get());
    // Files the generation service saves get their "New" badge in this window.
    if (container.isRegistered(services::generationService))
        state_->newBadges().observeSavedOutputs(container.resolve<GenerationService>(services::generationService));
    // Thumbnails that stop being saved (a full or read-only cache disk) are told once, in the
    // windows open then; the tiles keep showing the pictures made meanwhile.
    if (container.isRegistered(services::thumbnailServiceRegistration)) {
        auto& thumbnails = container.resolve<ThumbnailServiceRegistration>(services::thumbnailServiceRegistration);
        connect(&thumbnails.savingNotice(), &ThumbnailSavingNotice::savingStopped, this, [this](const QString& message) {
            state_->setStatusToast(StatusToast(message, false, std::nullopt, false, std::nullopt));
        });
    }
    joinAppUndoGroup(*undoStack_);
    connect(state_.get(), &ProjectWindowState::changed, this, &ProjectWindowRoot::sectionMayHaveChanged);
}

ProjectWindowRoot::~ProjectWindowRoot() {
    // The undo steps reach the models weakly; the state goes first.
    state_.reset();
    undoStack_.reset();
}

void ProjectWindowRoot::appeared() {
    lastSection_ = appSectionFromStored(savedSection_);
    state_->setSection(lastSection_);
    hasAppeared_ = true;
}

void ProjectWindowRoot::activated() { activateInAppUndoGroup(*undoStack_); }

void ProjectWindowRoot::sectionMayHaveChanged() {
    if (!hasAppeared_ || state_->section() == lastSection_) return;
    lastSection_ = state_->section();
    savedSection_ = rawValue(lastSection_);
    Q_EMIT savedSectionChanged(savedSection_);
}

void ProjectWindowRoot::publish(WindowCommandContext& context) const {
    context.setProjectWindowState(state_.get());
    context.setProjectUndoStack(undoStack_.get());
    context.setProjectID(state_->activeProjectID());
}

bool ProjectWindowRoot::handleDrop(const QMimeData& data) {
    if (!data.hasUrls() || data.urls().isEmpty()) return false;
    const QUrl url = data.urls().first();
    if (!url.isLocalFile()) return true;
    const std::filesystem::path folder = url.toLocalFile().toStdString();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return true;
    openDroppedFolder(folder);
    return true;
}

QFuture<void> ProjectWindowRoot::openDroppedFolder(const std::filesystem::path& folder) {
    auto& projects = container_.resolve<ProjectService>(services::projectService);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QPointer<ProjectWindowRoot> guard(this);
    ServiceContainer* container = &container_;
    const std::string folderName = folder.filename().empty() ? folder.parent_path().filename().string()
                                                             : folder.filename().string();
    thenQueued(projects.project(folder, true), this,
              [container, promise](const std::shared_ptr<ProjectEntity>& project) {
                  if (project) {
                      auto& service = container->resolve<ProjectService>(services::projectService);
                      auto& refresh = container->resolve<ProjectRefreshService>(services::projectRefreshService);
                      openProject(project->id(), service, &refresh,
                                  container->resolve<AppState>(services::appState));
                  }
                  promise->finish();
              })
        .onFailed(this,
                  [guard, promise, folderName](const ProjectCreationFailure& failure) {
                      if (guard)
                          guard->state_->setActiveAlert(
                              AppAlert{AppAlert::ProjectCreationFailed{folderName, failure.failureCase()}});
                      promise->finish();
                  })
        .onFailed(this,
                  [promise](const std::exception& error) {
                      AppLogger::ui().error("A dropped folder could not be opened as a project: {}",
                                            priv(std::string(error.what())));
                      promise->finish();
                  })
        .onFailed(this, [promise] { promise->finish(); });
    return done;
}

}  // namespace vardel

#include "moc_project_window_root.cpp"
