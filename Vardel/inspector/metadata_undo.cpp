#include "Vardel/inspector/metadata_undo.h"

#include "Vardel/fileops/media_service.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/live_media_record.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/window_undo.h"
#include "Vardel/window/window_write_queue.h"
#include "Vardel/support/queued_continuation.h"

#include <QPointer>
#include <QUndoStack>

namespace vardel::metadata_undo {

void registerSingle(ProjectWindowState& window, QUndoStack* stack, const MediaMetadataViewModel::SingleUndo& step) {
    QPointer<ProjectWindowState> guard(&window);
    pushUndoStep(
        stack, step.actionName,
        [guard, step] {
            if (guard) performSingle(*guard, step.imageID, step.restore);
        },
        [guard, step] {
            if (guard) performSingle(*guard, step.imageID, step.inverse);
        });
}

void performSingle(ProjectWindowState& window, const QUuid& imageID, const MetadataSnapshot& restore) {
    MediaService& media = window.services().mediaService;
    auto record = liveMediaRecord(media.context(), imageID);
    if (!record) return;
    window.sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::PrepareForUndo{QSet<QUuid>{imageID}}});
    window.revealMedia({record}, false);
    QPointer<ProjectWindowState> guard(&window);
    const auto write = [guard, imageID, restore] {
        if (!guard) return;
        MediaService& service = guard->services().mediaService;
        if (auto target = liveMediaRecord(service.context(), imageID)) {
            restore.apply(*target);
            saveIfChanged(service.context(), "Core Data");
        }
        guard->sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::ReloadAfterSingleUndo{imageID}});
    };
    if (window.writeQueue().batchWritesInFlight() > 0) {
        window.writeQueue().enqueueBatchWrite(
            [write] {
                write();
                return QtFuture::makeReadyFuture();
            },
            "metadata undo");
        return;
    }
    write();
}

void registerBatch(ProjectWindowState& window, QUndoStack* stack, const std::shared_ptr<BatchRecord>& record) {
    QPointer<ProjectWindowState> guard(&window);
    pushUndoStep(
        stack, QStringLiteral("Edit Metadata"),
        [guard, record] {
            if (guard) undoBatch(*guard, record);
        },
        [guard, record] {
            if (guard) redoBatch(*guard, record);
        });
}

namespace {

void queueBatchJob(ProjectWindowState& window, const std::shared_ptr<BatchRecord>& record,
                   std::function<QFuture<void>(MediaService&)> operation) {
    window.sendMetadataPanelEvent(MetadataPanelEvent{
        MetadataPanelEvent::PrepareForUndo{QSet<QUuid>(record->imageIDs.begin(), record->imageIDs.end())}});
    window.selectMedia(record->imageIDs);
    QPointer<ProjectWindowState> guard(&window);
    window.writeQueue().enqueueBatchWrite(
        [guard, record, operation]() -> QFuture<void> {
            if (!guard) return QtFuture::makeReadyFuture();
            const auto reload = [guard, record] {
                if (guard)
                    guard->sendMetadataPanelEvent(
                        MetadataPanelEvent{MetadataPanelEvent::ReloadAfterBatchUndo{record->imageIDs}});
            };
            if (record->failed) {
                reload();
                return QtFuture::makeReadyFuture();
            }
            return thenQueued(operation(guard->services().mediaService), guard.data(), reload);
        },
        "batch metadata undo");
}

}  // namespace

void undoBatch(ProjectWindowState& window, const std::shared_ptr<BatchRecord>& record) {
    if (record->failed) return;
    queueBatchJob(window, record, [record](MediaService& media) {
        // Read when the job runs: the batch write fills the record first.
        return media.restoreBatchMetadata(record->perImageSnapshots).then([](bool) {});
    });
}

void redoBatch(ProjectWindowState& window, const std::shared_ptr<BatchRecord>& record) {
    if (record->failed) return;
    const QUuid projectID = window.activeProjectID();
    queueBatchJob(window, record, [record, projectID](MediaService& media) {
        return media.applyBatchMetadata(record->batchSnapshot, record->imageIDs, projectID)
            .then([](const std::optional<MediaService::SnapshotMap>&) {});
    });
}

namespace {

// Writes snapshots back behind the window's batch writes and tells the inspector.
void queueSnapshots(const QPointer<ProjectWindowState>& guard, std::shared_ptr<const QHash<QUuid, MetadataSnapshot>> values) {
    if (!guard) return;
    guard->writeQueue().enqueueBatchWrite(
        [guard, values] {
            if (!guard || values->isEmpty()) return QtFuture::makeReadyFuture();
            const QList<QUuid> keys = values->keys();
            guard->sendMetadataPanelEvent(
                MetadataPanelEvent{MetadataPanelEvent::PrepareForUndo{QSet<QUuid>(keys.begin(), keys.end())}});
            guard->services().mediaService.applySnapshots(*values);
            guard->sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::ReloadFromStore{}});
            guard->announceChange();
            return QtFuture::makeReadyFuture();
        },
        "re-read undo");
}

}  // namespace

void rereadWithUndo(ProjectWindowState& window, QUndoStack* stack, const std::vector<std::shared_ptr<MediaEntity>>& media) {
    auto before = std::make_shared<QHash<QUuid, MetadataSnapshot>>();
    std::vector<QUuid> ids;
    for (const auto& item : media)
        if (item) {
            before->insert(item->id(), MetadataSnapshot(*item).restoring(metadata_field::allFields()));
            ids.push_back(item->id());
        }
    if (ids.empty()) return;
    window.rereadMetadataFromFile(media);
    // Behind the re-read in the batch chain: what the files gave, for the redo.
    auto after = std::make_shared<QHash<QUuid, MetadataSnapshot>>();
    QPointer<ProjectWindowState> guard(&window);
    window.writeQueue().enqueueBatchWrite(
        [guard, ids, after] {
            if (guard)
                for (const auto& item : guard->services().mediaService.fetchMedia(ids))
                    after->insert(item->id(), MetadataSnapshot(*item).restoring(metadata_field::allFields()));
            return QtFuture::makeReadyFuture();
        },
        "re-read result");
    pushUndoStep(
        stack, QStringLiteral("Re-read Metadata from File"), [guard, before] { queueSnapshots(guard, before); },
        [guard, after] { queueSnapshots(guard, after); });
}

}  // namespace vardel::metadata_undo
