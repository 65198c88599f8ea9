// Reverting edited generation fields of a project window's media to the values stored from their
// files, with undo, and re-reading files that predate stored file values. Reverts, their undo and
// the re-reads are ordered through the window's batch chain.

#include "Vardel/fileops/media_service.h"
#include "Vardel/scanning/metadata_reread.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/project_window_steps.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_write_queue.h"
#include "Vardel/support/queued_continuation.h"

#include <QPointer>
#include <QUndoStack>

namespace vardel {

namespace fs = std::filesystem;

namespace {

using project_window_steps::doneFuture;

MetadataFieldSet editedFieldsOf(const MediaEntity& media) {
    if (media.hasUserEdits()) return metadata_field::allFields();
    return metadata_field::filter(metadata_field::allFields(), media.editedFields());
}

MetadataFieldSet intersection(const MetadataFieldSet& a, const MetadataFieldSet& b) {
    MetadataFieldSet out;
    for (auto field : a)
        if (b.count(field)) out.insert(field);
    return out;
}

}  // namespace

std::vector<std::shared_ptr<MediaEntity>> ProjectWindowState::actionTargetMedia(const QSet<QUuid>& ids) {
    std::vector<QUuid> wanted(ids.begin(), ids.end());
    if (wanted.empty() && selection_->selectedMedia()) wanted.push_back(selection_->selectedMedia()->id());
    if (wanted.empty()) return {};
    auto media = services_.mediaService.fetchMedia(wanted);
    std::erase_if(media, [this](const auto& item) {
        auto project = item->project();
        return !isLive(item.get()) || !project || project->id() != activeProjectID_;
    });
    return media;
}

QHash<QUuid, MetadataSnapshot> ProjectWindowState::metadataSnapshots(
    const std::vector<std::shared_ptr<MediaEntity>>& media, const MetadataFieldSet& fields) {
    QHash<QUuid, MetadataSnapshot> out;
    for (const auto& item : media)
        if (item) out.insert(item->id(), MetadataSnapshot(*item).restoring(fields));
    return out;
}

void ProjectWindowState::confirmRevertToFileMetadata(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                                     const MetadataFieldSet& fields) {
    flushPendingEdit();
    std::vector<QUuid> ids;
    MetadataFieldSet reverting;
    for (const auto& item : media) {
        if (!item || !isLive(item.get())) continue;
        const auto shared = intersection(fields, editedFieldsOf(*item));
        if (shared.empty()) continue;
        ids.push_back(item->id());
        reverting.insert(shared.begin(), shared.end());
    }
    if (ids.empty()) return;
    setActiveConfirmation(AppConfirmation{AppConfirmation::RevertFileMetadata{ids, reverting}});
}

void ProjectWindowState::applyFileMetadataRevert(const AppConfirmation& confirmation, QUndoStack* undoStack) {
    if (const auto* revert = confirmation.as<AppConfirmation::RevertFileMetadata>()) {
        if (writeQueue_->batchWritesInFlight() <= 0) {
            revertToFileMetadata(services_.mediaService.fetchMedia(revert->ids), revert->fields, undoStack);
        } else {
            // The step shows at once and is filled when the queued revert ran.
            auto step = std::make_shared<FileMetadataUndoStep>();
            if (undoStack) registerRevertUndo(step, undoStack);
            QPointer<ProjectWindowState> guard(this);
            QPointer<QUndoStack> stack(undoStack);
            const auto ids = revert->ids;
            const auto fields = revert->fields;
            writeQueue_->enqueueBatchWrite(
                [guard, stack, step, ids, fields] {
                    if (!guard) return doneFuture();
                    auto media = guard->services_.mediaService.fetchMedia(ids);
                    if (!guard->revertToFileMetadata(media, fields, nullptr, step)) removeUndoActions(stack, step);
                    return doneFuture();
                },
                "revert to file metadata");
        }
    }
    setActiveConfirmation(std::nullopt);
}

bool ProjectWindowState::revertToFileMetadata(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                              const MetadataFieldSet& fields, QUndoStack* undoStack,
                                              const std::shared_ptr<FileMetadataUndoStep>& step) {
    flushPendingEdit();
    std::vector<std::shared_ptr<MediaEntity>> live;
    for (const auto& item : media)
        if (item && isLive(item.get())) live.push_back(item);
    const auto before = metadataSnapshots(live, fields);
    const auto result = services_.mediaService.revertToFileValues(live, fields);
    std::vector<std::shared_ptr<MediaEntity>> reverted;
    for (const auto& item : result.changed)
        if (isLive(item.get())) reverted.push_back(item);
    if (reverted.empty()) return false;
    QHash<QUuid, MetadataSnapshot> restoring;
    for (const auto& item : reverted) restoring.insert(item->id(), before.value(item->id()));
    const auto inverse = metadataSnapshots(reverted, fields);
    // A save that failed was rolled back: nothing was stored, so nothing is shown or undone.
    if (inverse == restoring) return false;

    sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::ReloadFromStore{fields}});
    Q_EMIT changed();
    std::shared_ptr<FileMetadataUndoStep> filled = step;
    if (!filled && undoStack) {
        filled = std::make_shared<FileMetadataUndoStep>();
        filled->restoring = restoring;
        filled->inverse = inverse;
        registerRevertUndo(filled, undoStack);
    } else if (filled) {
        filled->restoring = restoring;
        filled->inverse = inverse;
    }
    std::vector<std::shared_ptr<MediaEntity>> old;
    for (const auto& item : result.notRestored)
        if (isLive(item.get())) old.push_back(item);
    if (!old.empty()) rereadMetadataFromFile(old, filled);
    return true;
}

void ProjectWindowState::registerRevertUndo(const std::shared_ptr<FileMetadataUndoStep>& step, QUndoStack* undoStack) {
    QPointer<ProjectWindowState> guard(this);
    pushUndoStep(
        undoStack, QStringLiteral("Revert to File Metadata"),
        [guard, step] {
            if (guard) guard->performRevertUndo(step, true);
        },
        [guard, step] {
            if (guard) guard->performRevertUndo(step, false);
        },
        true, step);
}

void ProjectWindowState::performRevertUndo(const std::shared_ptr<FileMetadataUndoStep>& step, bool undoing) {
    if (writeQueue_->batchWritesInFlight() != 0) {
        // Read when it runs: a queued revert or re-read fills the step first.
        QPointer<ProjectWindowState> guard(this);
        writeQueue_->enqueueBatchWrite(
            [guard, step, undoing] {
                if (guard) guard->applyFileMetadataUndoStep(undoing ? step->restoring : step->inverse);
                return doneFuture();
            },
            "revert undo");
        return;
    }
    applyFileMetadataUndoStep(undoing ? step->restoring : step->inverse);
}

void ProjectWindowState::applyFileMetadataUndoStep(const QHash<QUuid, MetadataSnapshot>& snapshots) {
    if (snapshots.isEmpty()) return;
    const QList<QUuid> keys = snapshots.keys();
    sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::PrepareForUndo{QSet<QUuid>(keys.begin(), keys.end())}});
    auto media = services_.mediaService.fetchMedia(std::vector<QUuid>(keys.begin(), keys.end()));
    revealMedia(media, false);
    services_.mediaService.applySnapshots(snapshots);
    sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::ReloadFromStore{}});
    Q_EMIT changed();
}

void ProjectWindowState::rereadMetadataFromFile(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                                const std::shared_ptr<FileMetadataUndoStep>& step) {
    if (media.empty() || !media.front()) return;
    auto project = media.front()->project();
    if (!project || project->id() != activeProjectID_) return;
    flushPendingEdit();
    QPointer<ProjectWindowState> guard(this);
    writeQueue_->enqueueBatchWrite(
        [guard, media, project, step] {
            if (!guard) return doneFuture();
            return guard->rereadNow(media, project, step);
        },
        "metadata re-read");
}

QFuture<void> ProjectWindowState::rereadNow(std::vector<std::shared_ptr<MediaEntity>> media,
                                            std::shared_ptr<ProjectEntity> project,
                                            std::shared_ptr<FileMetadataUndoStep> step) {
    std::vector<std::string> paths;
    std::vector<QUuid> ids;
    for (const auto& item : media) {
        auto owner = item && isLive(item.get()) ? item->project() : nullptr;
        if (!owner || owner->id() != project->id()) continue;
        paths.push_back(item->relativePath());
        ids.push_back(item->id());
    }
    if (paths.empty() || !services_.store) return doneFuture();
    if (!metadataReread_) {
        MetadataReread::Options options;
        options.store = services_.store;
        metadataReread_ = std::make_shared<MetadataReread>(std::move(options));
    }
    auto reread = metadataReread_;
    const QUuid projectID = project->id();
    return thenQueued(withProjectFolder<int>(project,
                                  [reread, projectID, paths](const fs::path& folder) {
                                      // The pass keeps its reader alive while it runs.
                                      return reread->startPass(projectID, folder, paths).then([reread](int n) { return n; });
                                  }), this, [this, step, ids](const std::optional<int>&) {
            // The view context took the re-read values in with the store's notification, which
            // came before the pass ended; the redo of the revert now writes the file values back,
            // not the values from before the read.
            if (step) {
                auto records = services_.mediaService.fetchMedia(ids);
                for (const auto& item : records) {
                    const auto it = step->inverse.find(item->id());
                    if (it == step->inverse.end() || !it->restoredFields) continue;
                    *it = MetadataSnapshot(*item).restoring(*it->restoredFields);
                }
            }
            sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::ReloadFromStore{}});
            Q_EMIT changed();
        });
}

}  // namespace vardel
