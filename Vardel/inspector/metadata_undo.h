#pragma once

// The undo steps of the metadata inspector on the window's stack, with the window state as their
// target: one record's step alternates between two snapshots; a batch step restores each record's
// values from before the write (only the fields the batch wrote, so later rating and label
// changes stay) and redoes by writing the batch again. Store writes of a step wait behind the
// window's batch writes in flight. The handlers outlive the inspector: they need only the window.

#include "Vardel/inspector/media_metadata_view_model.h"

#include <memory>

class QUndoStack;

namespace vardel {

class ProjectWindowState;

namespace metadata_undo {

// The record of a batch step, shared by the step and the write that fills it.
using BatchRecord = MediaMetadataViewModel::BatchUndoRecord;

void registerSingle(ProjectWindowState& window, QUndoStack* stack, const MediaMetadataViewModel::SingleUndo& step);
// Runs one direction of a single step: writes restore into the record and tells the inspector.
void performSingle(ProjectWindowState& window, const QUuid& imageID, const MetadataSnapshot& restore);

// Registers the step of a batch write that has not run yet.
void registerBatch(ProjectWindowState& window, QUndoStack* stack, const std::shared_ptr<BatchRecord>& record);
void undoBatch(ProjectWindowState& window, const std::shared_ptr<BatchRecord>& record);
void redoBatch(ProjectWindowState& window, const std::shared_ptr<BatchRecord>& record);

// Reads the records' files again (queued behind the window's batch writes) with an undo step that
// puts back every generation value and edit mark they had before; redo reads the files again.
void rereadWithUndo(ProjectWindowState& window, QUndoStack* stack, const std::vector<std::shared_ptr<MediaEntity>>& media);

}  // namespace metadata_undo
}  // namespace vardel
