// Moving media and folders of a project window to the trash, after the user confirmed.

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/project_window_steps.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/support/queued_continuation.h"

namespace vardel {

namespace {

using project_window_steps::lastComponent;

// Gives no value when there is no parent to show: "a/b/c" yields "a/b", while "a" and "/a" yield
// nothing.
std::optional<std::string> parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return path.substr(0, slash);
}

}  // namespace

// Looks the project up anew on each call, so one deleted in the meantime is noticed. A missing
// record, one no longer live and an exception from the lookup all end as null, which callers must
// check.
std::shared_ptr<ProjectEntity> ProjectWindowState::activeProject() const {
    try {
        auto object = services_.projectService.context().objectWithId(ProjectEntity::entityName, activeProjectID_);
        if (!object || !isLive(object.get())) return nullptr;
        return std::static_pointer_cast<ProjectEntity>(object);
    } catch (const std::exception& error) {
        AppLogger::ui().error("Could not find the window's project: {}", priv(std::string(error.what())));
        return nullptr;
    }
}

// Nothing is moved here, only the confirmation is set. Selected media wins over a selected folder.
void ProjectWindowState::moveToTrash() {
    if (selectedFolderPath_ && selection_->selectedMediaIDs().isEmpty()) {
        setActiveConfirmation(AppConfirmation{AppConfirmation::TrashFolder{activeProjectID_, *selectedFolderPath_}});
        return;
    }
    confirmTrashSelection();
}

// With no targets no confirmation is set. The list of several ids follows QSet's iteration order,
// which is unspecified, so its first id has no special meaning.
void ProjectWindowState::confirmTrashSelection() {
    const QSet<QUuid> targets = actionTargetIDs();
    if (targets.size() >= 2)
        setActiveConfirmation(AppConfirmation{AppConfirmation::TrashImages{std::vector<QUuid>(targets.begin(), targets.end())}});
    else if (targets.size() == 1)
        setActiveConfirmation(AppConfirmation{AppConfirmation::TrashImage{*targets.begin()}});
}

// Filters the confirmed ids, moves the selection away, then starts the trashing. No value means
// nothing was started, and each such exit clears the confirmation. The selection is not put back
// if trashing later fails.
std::optional<QFuture<void>> ProjectWindowState::trashConfirmedMedia(const std::vector<QUuid>& ids,
                                                                     const std::optional<QUuid>& keptID,
                                                                     bool isDuplicateResolution) {
    // The records that still exist, in the given order.
    auto records = services_.mediaService.fetchMedia(ids);
    QHash<QUuid, std::shared_ptr<MediaEntity>> byID;
    for (const auto& record : records)
        if (isLive(record.get())) byID.insert(record->id(), record);
    std::shared_ptr<MediaEntity> first;
    for (const QUuid& id : ids)
        if (byID.contains(id)) {
            first = byID.value(id);
            break;
        }
    if (!first) {
        if (ids.size() == 1)
            AppLogger::ui().error("Could not find image {}", ids.front().toString(QUuid::WithoutBraces).toStdString());
        setActiveConfirmation(std::nullopt);
        return std::nullopt;
    }
    if (!first->project()) {
        presentAlert(AppAlert{AppAlert::FolderAccessFailed{"Unknown"}});
        setActiveConfirmation(std::nullopt);
        return std::nullopt;
    }
    // Only this window's project is trashed against its folder: a record of another project would
    // name another file at the same relative path.
    auto project = activeProject();
    // kept is what trashMedia receives, trashed is what the selection must leave. With A live in
    // this project, B gone and C in another project, kept is {A} and trashed is {A, B}: a vanished
    // id still leaves the selection, and C is in neither.
    std::vector<QUuid> kept;
    QSet<QUuid> trashed;
    for (const QUuid& id : ids) {
        const auto record = byID.value(id);
        if (record) {
            auto owner = record->project();
            if (!owner || owner->id() != activeProjectID_) continue;
            kept.push_back(id);
        }
        trashed.insert(id);
    }
    if (!project || kept.empty()) {
        setActiveConfirmation(std::nullopt);
        return std::nullopt;
    }

    // A single image first goes through removeFromSelection, and moveSelectionOffTrashed runs only
    // if that returns false. With a keptID the shortcut is skipped, so that the kept image, if
    // still live, can take over.
    bool moved = false;
    if (ids.size() == 1 && !keptID) moved = selection_->removeFromSelection(first->id());
    if (!moved) {
        std::shared_ptr<MediaEntity> replacement;
        if (keptID) {
            auto found = services_.mediaService.fetchMedia({*keptID});
            if (!found.empty() && isLive(found.front().get())) replacement = found.front();
        }
        moveSelectionOffTrashed(trashed, replacement);
    }
    setActiveConfirmation(std::nullopt);

    // No result means the project's folder could not be used, while a result may still list single
    // failures. The lambda shares ownership of the project, whose name it needs when the result
    // arrives.
    return thenQueued(trashMedia(kept, isDuplicateResolution, project), this, [this, project](const std::optional<MediaService::TrashResult>& result) {
            if (!result) {
                presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                return;
            }
            if (!result->failures.empty()) presentAlert(AppAlert{AppAlert::TrashFailed{result->failures}});
        });
}

// Does nothing when neither the open image nor the selection is hit. If the open image survives,
// the trashed ids are just taken out; otherwise the replacement, or else the selection model's
// choice, takes over.
void ProjectWindowState::moveSelectionOffTrashed(const QSet<QUuid>& trashed,
                                                 const std::shared_ptr<MediaEntity>& replacement) {
    const auto open = selection_->selectedMedia();
    const bool openGoes = open && trashed.contains(open->id());
    if (!openGoes && !selection_->selectedMediaIDs().intersects(trashed)) return;
    if (open && !openGoes) {
        QSet<QUuid> remaining = selection_->selectedMediaIDs();
        remaining.subtract(trashed);
        const auto anchor = selection_->selectionAnchorID();
        // Keeps the anchor inside what remains. With A, B and C selected, B open and C both anchor
        // and trashed, {A, B} remains and the anchor moves to B.
        const QUuid newAnchor = anchor && remaining.contains(*anchor) ? *anchor : open->id();
        selection_->performBatch(false, [&] {
            selection_->setSelectionAnchorID(newAnchor);
            selection_->setSelectedMediaIDs(remaining);
        });
        return;
    }
    const auto next = replacement ? replacement : selection_->mediaAfterRemoving(trashed);
    if (open) {
        selection_->setOpenMedia(next);
        return;
    }
    selection_->performBatch(false, [&] {
        selection_->setSelectionAnchorID(next ? std::optional<QUuid>(next->id()) : std::nullopt);
        selection_->setSelectedMediaIDs(next ? QSet<QUuid>{next->id()} : QSet<QUuid>{});
    });
}

std::optional<QFuture<void>> ProjectWindowState::trashConfirmedFolder(const std::string& path, const QUuid& projectID) {
    // The confirmation carries the project id from when it was requested. If the window now shows
    // another project, or that one is being removed, the request is dropped without an alert.
    if (services_.projectService.removingProjectIDs().contains(projectID) || projectID != activeProjectID_) {
        setActiveConfirmation(std::nullopt);
        return std::nullopt;
    }
    auto project = activeProject();
    if (!project) {
        setActiveConfirmation(std::nullopt);
        return std::nullopt;
    }
    const std::string name = lastComponent(path);
    if (services_.folderOperations.isBusy(path, projectID)) {
        setActiveConfirmation(std::nullopt);
        presentAlert(AppAlert{AppAlert::TrashFailed{{FileOperationFailure{name, FileFailureReason(FileFailureReason::Kind::folderBusy)}}}});
        return std::nullopt;
    }
    // The added slash keeps siblings apart: trashing "a/b" affects a window showing "a/b" or
    // "a/b/c", but not "a/bc". The window goes to the trashed folder's parent, here "a".
    if (selectedSubfolder_ && (*selectedSubfolder_ == path || selectedSubfolder_->starts_with(path + "/"))) {
        const auto parent = parentOf(path);
        if (!libraryScope_) {
            showSubfolder(parent);
        } else {
            pendingSelectedMediaID_.reset();
            setSelectedSubfolder(parent);
        }
    }
    setActiveConfirmation(std::nullopt);
    // The optionals are nested: an empty outer one means no folder access, a filled inner one
    // holds the failure reason, an empty inner one is success. Only success raises the generation.
    return thenQueued(trashFolder(path, project), this, [this, project, name](const std::optional<FolderResult>& result) {
        if (!result) {
            presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
            return;
        }
        if (*result) {
            presentAlert(AppAlert{AppAlert::TrashFailed{{FileOperationFailure{name, **result}}}});
            return;
        }
        setMediaMoveGeneration(mediaMoveGeneration_ + 1);
    });
}

}  // namespace vardel
