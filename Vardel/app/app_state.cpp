/*
 * Keeps the bookkeeping of project windows in step with the library and with the stored id of the
 * last open project. A window is entered in the open list when it is accepted and leaves it on
 * closing, and each of these steps rewrites the stored id. Removing a project runs asynchronously:
 * its continuation first clears the lists and settings, then announces the removal, and the
 * windows that close in response come back through the closing path, which finishes the cleanup.
 * The setters signal only a real change, so storing an equal value is silent.
 */
#include "Vardel/app/app_state.h"

#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/window_opening.h"
#include "Vardel/support/queued_continuation.h"

#include <QPointer>
#include <QPromise>

namespace vardel {

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

std::shared_ptr<ProjectEntity> fetchProject(ProjectService& projectService, const QUuid& id) {
    return projectService.context().fetchFirst<ProjectEntity>(Predicate::idIn({id}));
}

AppState::AppState(QObject* parent) : QObject(parent) {}

AppState::~AppState() = default;

void AppState::setHasExternalOpenRequest(bool value) {
    if (hasExternalOpenRequest_ == value) return;
    hasExternalOpenRequest_ = value;
    Q_EMIT hasExternalOpenRequestChanged();
}

void AppState::setPendingProjectToOpen(const std::optional<QUuid>& id) {
    if (pendingProjectToOpen_ == id) return;
    pendingProjectToOpen_ = id;
    Q_EMIT pendingProjectToOpenChanged();
}

void AppState::setOpeningProjectID(const std::optional<QUuid>& id) {
    if (openingProjectID_ == id) return;
    openingProjectID_ = id;
    Q_EMIT openingProjectIDChanged();
}

void AppState::clearRemovalFailedProjectName() {
    if (!removalFailedProjectName_) return;
    removalFailedProjectName_.reset();
    Q_EMIT removalFailedProjectNameChanged();
}

void AppState::raiseRevision() {
    ++projectsRevision_;
    Q_EMIT projectsRevisionChanged();
}

void AppState::recordOpenProject(const QUuid& id, AppSettings& defaults) {
    // Two windows of one project give two entries here, and each arrival uses up just one pending
    // request.
    openProjectIDs_.append(id);
    requestedProjectWindows_.removeOne(id);
    defaults.setString(lastOpenProjectIDKey, uuidText(id));
}

bool AppState::projectWindowOpened(const QUuid& id, ProjectService& projectService, AppSettings& defaults) {
    // A project under removal can still have its record, so both conditions are checked.
    if (!projectService.removingProjectIDs().contains(id) && fetchProject(projectService, id)) {
        recordOpenProject(id, defaults);
        return true;
    }
    requestedProjectWindows_.removeOne(id);
    return false;
}

void AppState::projectWindowClosed(const QUuid& id, AppSettings& defaults) {
    // Takes out the newest entry of the id: with A, B, A open, closing an A leaves A, B and B
    // becomes the last open project. After a removal the id is already gone and nothing is taken
    // out.
    if (const qsizetype at = openProjectIDs_.lastIndexOf(id); at >= 0) openProjectIDs_.removeAt(at);
    if (auto it = purgedProjectWindows_.find(id); it != purgedProjectWindows_.end()) {
        // The closing window may have stored preferences after the removal.
        defaults.removeProjectScopedKeys(id);
        // With two windows counted at removal, the first close lowers the count to 1 and the
        // second erases the entry.
        if (it.value() <= 1) purgedProjectWindows_.erase(it);
        else --it.value();
    }
    if (isTerminating_) return;
    if (!openProjectIDs_.isEmpty()) defaults.setString(lastOpenProjectIDKey, uuidText(openProjectIDs_.last()));
    else defaults.remove(lastOpenProjectIDKey);
}

void AppState::forgetOpenProject(const QUuid& id, AppSettings& defaults) {
    openProjectIDs_.removeAll(id);
    // The key is left alone when it names another project.
    if (defaults.stringValue(lastOpenProjectIDKey) == uuidText(id)) defaults.remove(lastOpenProjectIDKey);
}

QFuture<AppState::RemovalResult> AppState::removeProject(const QUuid& id, ProjectService& projectService,
                                                         AppSettings& defaults) {
    if (projectService.removingProjectIDs().contains(id))
        return QtFuture::makeReadyFuture(RemovalResult::alreadyRemoving);
    // Read before the removal starts, because the failure message needs the name later; it stays
    // empty when no record is found.
    std::optional<QString> name;
    if (auto project = fetchProject(projectService, id)) name = QString::fromStdString(project->name());

    // The settings may be destroyed before the removal completes; the continuation then skips
    // them.
    QPointer<AppSettings> settings(&defaults);
    return thenQueued(projectService.removeProject(id), this, [this, id, name, settings](RemovalResult result) {
        switch (result) {
        case RemovalResult::alreadyRemoving: return result;
        case RemovalResult::removed:
        case RemovalResult::notFound: {
            // Counted before forgetOpenProject, which drops every entry of the id. The count must
            // also be stored before projectRemoval is emitted, since a window closing in response
            // looks it up.
            const int open = static_cast<int>(openProjectIDs_.count(id));
            if (settings) forgetOpenProject(id, *settings);
            if (open > 0) purgedProjectWindows_.insert(id, open);
            if (settings) settings->removeProjectScopedKeys(id);
            raiseRevision();
            // Only now do the project's windows close: a failed removal keeps them.
            Q_EMIT projectRemoval(id);
            return result;
        }
        case RemovalResult::failed:
            raiseRevision();
            removalFailedProjectName_ = name;
            Q_EMIT removalFailedProjectNameChanged();
            showPicker();
            return result;
        }
        return result;
    });
}

void AppState::showPicker() {
    if (presentPicker) presentPicker();
    else if (windowOpener_) windowOpener_->openPicker();
}

}  // namespace vardel

#include "moc_app_state.cpp"
