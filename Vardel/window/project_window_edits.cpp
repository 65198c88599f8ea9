// Tag, rename and move edits of a project window with their undo steps. Renames and moves of
// files, and their undo, always go through the window's undo chain, so an undo never overtakes the
// write it undoes.

#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/window/live_media_record.h"
#include "Vardel/window/project_window_steps.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_write_queue.h"
#include "Vardel/support/queued_continuation.h"

#include <QPointer>
#include <QPromise>
#include <QUndoStack>

namespace vardel {

namespace fs = std::filesystem;

namespace {

using project_window_steps::doneFuture;
using project_window_steps::lastComponent;

// Compares through QString, so letter case is folded for Unicode text and not just ASCII: "Été"
// and "éTÉ" count as equal. Both strings are read as UTF-8.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Gives the first tag that matches apart from case, or null, and skips null entries. applyTagEdit
// uses it to pick the items to change and performTagEdit to find the stored tag, so both agree on
// what counts as the same tag.
std::shared_ptr<TagEntity> tagNamed(MediaEntity& media, const std::string& name) {
    for (const auto& tag : media.tags())
        if (tag && sameIgnoringCase(tag->name(), name)) return tag;
    return nullptr;
}

// The name of a file without its extension.
std::string baseNameOf(const std::string& fileName) {
    // Only the last dot starts the extension, and a dot in first place does not: "clip.final.mov"
    // gives "clip.final", while ".cover" and "notes" come back whole.
    const auto dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// "trips/rome/a.jpg" gives "trips/rome", without the slash. A path with no slash gives an empty
// string, which applyMoveUndo turns into a missing destination.
std::string folderOfPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Does nothing when no flusher is set.
void ProjectWindowState::flushPendingEdit() {
    if (auto* flusher = pendingEditFlusher()) flusher->commitPendingEdits();
}

// Tags.

bool ProjectWindowState::applyTagEdit(TagEdit edit, const std::string& name,
                                      const std::vector<std::shared_ptr<MediaEntity>>& media, QUndoStack* undoStack) {
    // Holds just the items the edit would alter. The undo step is built from the same list, so
    // undoing an add does not strip the tag from items that had it before.
    std::vector<std::shared_ptr<MediaEntity>> changing;
    for (const auto& item : media) {
        if (!item || !isLive(item.get())) continue;
        const bool has = tagNamed(*item, name) != nullptr;
        // Adding picks items without the tag (true != false), removing picks items with it (false
        // != true). An add on an item that has the tag gives true != true and is skipped.
        if ((edit == TagEdit::add) != has) changing.push_back(item);
    }
    // Nothing to change counts as success, and returning here keeps an empty edit out of the
    // telemetry and off the undo stack.
    if (changing.empty()) return true;
    if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::tag);
    const auto result = performTagEdit(edit, name, changing);
    if (result.failure) {
        // The failed save rolled the context back: what the views show comes from the records
        // again, and the edit leaves nothing to undo.
        tellChangesNotSaved(*result.failure);
        AppLogger::ui().error("A tag change of {} items could not be saved", changing.size());
        sendTagsDidChange();
        Q_EMIT changed();
        return false;
    }
    // The save has already succeeded here, so a null stack only means that the edit cannot be
    // undone.
    if (!undoStack) return true;
    TagUndo step;
    step.actionName = edit == TagEdit::remove ? QStringLiteral("Remove Tag") : QStringLiteral("Add Tag");
    step.name = name;
    step.applied = edit;
    step.storedName = result.storedName;
    // The step keeps ids and not records, because a record may be deleted before the step runs.
    // performTagUndo fetches them again and drops what is no longer live.
    for (const auto& item : changing) step.mediaIDs.push_back(item->id());
    // The callbacks are kept on the undo stack, so they check a QPointer, which turns null if this
    // object is destroyed first.
    QPointer<ProjectWindowState> guard(this);
    pushUndoStep(
        undoStack, step.actionName,
        [guard, step] {
            if (guard) guard->performTagUndo(step, true);
        },
        [guard, step] {
            if (guard) guard->performTagUndo(step, false);
        });
    return true;
}

// Shared by the edit and its undo. Removal works by tag id, so the first item that carries the
// name supplies the tag, which is then removed from the whole list. The result pairs the stored
// spelling, filled only for a removal, with the failure, if any. When no item carries the tag,
// both stay empty, which callers read as success.
ProjectWindowState::TagEditResult ProjectWindowState::performTagEdit(
    TagEdit edit, const std::string& name, const std::vector<std::shared_ptr<MediaEntity>>& media) {
    if (edit == TagEdit::add) return {std::nullopt, services_.tagService.addTag(name, media)};
    for (const auto& item : media) {
        if (auto tag = tagNamed(*item, name)) {
            // Copied before the removal, since the tag may not be readable afterwards. Undo needs
            // it: after removing "beach" from items tagged "Beach", the tag should return as
            // "Beach".
            const std::string spelling = tag->name();
            return {spelling, services_.tagService.removeTag(tag->id(), media)};
        }
    }
    return {};
}

// Runs the step in either direction. The panel event goes out at once, ahead of the tag write,
// even when the write itself has to wait in the queue.
void ProjectWindowState::performTagUndo(const TagUndo& step, bool undoing) {
    sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::SavePendingEditWithoutUndo{}});
    QPointer<ProjectWindowState> guard(this);
    auto write = [guard, step, undoing] {
        if (!guard) return doneFuture();
        // Fetched when the write runs and not when undo is chosen, because writes queued ahead may
        // have deleted some of the items.
        auto media = guard->services_.mediaService.fetchMedia(step.mediaIDs);
        std::erase_if(media, [](const auto& item) { return !isLive(item.get()); });
        guard->revealMedia(media, false);
        // Undo inverts the recorded edit and redo repeats it. For a recorded removal, undo gives
        // add and redo gives remove; only that undo takes the stored spelling, the other three
        // cases use the typed name.
        const TagEdit edit = undoing ? (step.applied == TagEdit::add ? TagEdit::remove : TagEdit::add) : step.applied;
        // A removed tag comes back with its own spelling, not the one typed.
        const std::string name = edit == TagEdit::add && step.applied == TagEdit::remove && step.storedName
                                     ? *step.storedName
                                     : step.name;
        if (!media.empty())
            if (const auto result = guard->performTagEdit(edit, name, media); result.failure)
                guard->tellChangesNotSaved(*result.failure);
        guard->sendTagsDidChange();
        return doneFuture();
    };
    // While undo writes are waiting, for example a file rename, this one lines up behind them to
    // keep their order. Otherwise it runs right here, and its future can be dropped because the
    // work is done when the call returns.
    if (writeQueue_->queuedUndoCount() > 0) {
        writeQueue_->enqueueUndoWrite(std::move(write), "tag undo");
        return;
    }
    write();
}

// Renames.

void ProjectWindowState::registerRenameUndo(const MediaEntity& media, const std::shared_ptr<RenameUndoRecord>& record,
                                            QUndoStack* undoStack) {
    // The step is registered before the rename has run, so it shares the record with
    // renameMediaFile instead of copying names that are not known yet. The record also identifies
    // the step when removeUndoActions has to take it back.
    if (!undoStack || !record) return;
    QPointer<ProjectWindowState> guard(this);
    const QUuid id = media.id();
    const auto step = [guard, record, id](bool toOldName) {
        if (!guard) return;
        guard->sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::SavePendingEditWithoutUndo{}});
        guard->writeQueue_->enqueueUndoWrite(
            [guard, record, id, toOldName] {
                // Read when the queued write runs. The rename was queued earlier, so by now it has
                // filled in the record or failed; a name that is still empty means there is
                // nothing to go back to.
                const auto& name = toOldName ? record->oldBaseName : record->newBaseName;
                if (!guard || !name) return doneFuture();
                return guard->applyRenameUndo(id, *name);
            },
            "rename undo");
    };
    pushUndoStep(
        undoStack, QStringLiteral("Rename"), [step] { step(true); }, [step] { step(false); }, true, record);
}

// Registers the undo step, then queues the rename. The returned future finishes when the queued
// work has ended, whether the file was renamed or not, so a caller cannot read success from it;
// failures show up as alerts.
QFuture<void> ProjectWindowState::renameMediaFile(const QUuid& mediaID, const std::string& baseName,
                                                  QUndoStack* undoStack) {
    auto media = liveMediaRecord(services_.mediaService.context(), mediaID);
    if (!media) return doneFuture();
    auto record = std::make_shared<RenameUndoRecord>();
    // Comes before the write is queued, so an undo chosen while the rename still waits has a step
    // to act on and its write lands behind the rename.
    registerRenameUndo(*media, record, undoStack);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QPointer<ProjectWindowState> guard(this);
    QPointer<QUndoStack> stack(undoStack);
    writeQueue_->enqueueUndoWrite(
        [guard, stack, record, mediaID, baseName, promise]() -> QFuture<void> {
            // The flag is shared by the copies of finish, which is attached both to normal
            // completion and to cancellation, so the promise is finished a single time on
            // whichever path comes first.
            auto once = std::make_shared<bool>(false);
            const auto finish = [promise, once] {
                if (!std::exchange(*once, true)) promise->finish();
            };
            if (!guard) {
                finish();
                return doneFuture();
            }
            // Looked up again because earlier writes in the queue may have deleted the record or
            // detached it from its project. In that case the undo step is withdrawn too, as no
            // rename will stand behind it.
            auto media = liveMediaRecord(guard->services_.mediaService.context(), mediaID);
            auto project = media ? media->project() : nullptr;
            if (!media || !project) {
                removeUndoActions(stack, record);
                finish();
                return doneFuture();
            }
            // Taken inside the queued write, so it reflects a rename of the same file that was
            // queued just before.
            const std::string before = media->fileName();
            // The answer has three forms: no value when the project folder could not be reached, a
            // FileFailureReason when the rename failed, and otherwise the new file name. The first
            // two withdraw the undo step before the alert.
            return thenQueued(guard->renameFile(media, baseName, project), guard.data(),
                      [guard, stack, record, media, project, before, baseName](const std::optional<RenameResult>& result) {
                          if (!result) {
                              removeUndoActions(stack, record);
                              guard->presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                              return;
                          }
                          if (const auto* failure = std::get_if<FileFailureReason>(&*result)) {
                              removeUndoActions(stack, record);
                              guard->presentAlert(AppAlert{AppAlert::RenameFileFailed{before, *failure}});
                              return;
                          }
                          // Filled only on success, which is what makes the undo step effective.
                          // Renaming "IMG_1.jpg" to "rome" stores "IMG_1" and "rome"; extensions
                          // stay out because the rename calls take a base name.
                          record->oldBaseName = baseNameOf(before);
                          record->newBaseName = baseName;
                          guard->sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::FileRenamed{
                              media->id(), QString::fromStdString(std::get<std::string>(*result)),
                              QString::fromStdString(baseName)}});
                          guard->announceChange();
                      })
                .then([finish] { finish(); })
                .onCanceled([finish] { finish(); });
        },
        "rename");
    return done;
}

// Serves undo and redo alike, since the caller passes the name to reach. It runs inside the queue
// and looks the record up afresh; a missing record or project ends it quietly.
QFuture<void> ProjectWindowState::applyRenameUndo(const QUuid& mediaID, const std::string& baseName) {
    auto media = liveMediaRecord(services_.mediaService.context(), mediaID);
    if (!media) return doneFuture();
    auto project = media->project();
    if (!project) return doneFuture();
    revealMedia({media}, false);
    const std::string current = media->fileName();
    // The file may already carry the wanted name, and then neither the disk nor the panel is
    // touched.
    if (baseNameOf(current) == baseName) return doneFuture();
    return thenQueued(restoreFileName(media, baseName, project), this, [this, media, project, current, baseName](const std::optional<RenameResult>& result) {
            if (!result) {
                presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                return;
            }
            if (const auto* failure = std::get_if<FileFailureReason>(&*result)) {
                presentAlert(AppAlert{AppAlert::RenameFileFailed{current, *failure}});
                return;
            }
            sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::FileRenamed{
                media->id(), QString::fromStdString(std::get<std::string>(*result)), QString::fromStdString(baseName)}});
            announceChange();
        });
}

// Moves.

void ProjectWindowState::registerMoveUndo(const std::vector<FileDestination>& destinations,
                                          const std::map<QUuid, std::string>& originalPaths, QUndoStack* undoStack) {
    // Builds two maps with the same keys: where an item was and where it was sent. Destinations
    // whose source is not a media record, or whose original path is unknown, are left out, and
    // with no entry left no step is pushed.
    MoveUndo move;
    for (const auto& destination : destinations) {
        const auto* media = std::get_if<FileDestination::Media>(&destination.source);
        if (!media) continue;
        const auto original = originalPaths.find(media->id);
        if (original == originalPaths.end()) continue;
        move.before[media->id] = original->second;
        move.after[media->id] = destination.relativePath;
    }
    if (undoStack && !move.before.empty()) registerMoveUndo(move, undoStack);
}

// Undo and redo are the same operation with a different target map: the paths before the move or
// those after it.
void ProjectWindowState::registerMoveUndo(const MoveUndo& move, QUndoStack* undoStack) {
    QPointer<ProjectWindowState> guard(this);
    pushUndoStep(
        undoStack, QStringLiteral("Move"),
        [guard, move] {
            if (guard) guard->performMoveUndo(move.before);
        },
        [guard, move] {
            if (guard) guard->performMoveUndo(move.after);
        });
}

void ProjectWindowState::performMoveUndo(const std::map<QUuid, std::string>& target) {
    showSection(AppSection::library);
    sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::SavePendingEditWithoutUndo{}});
    QPointer<ProjectWindowState> guard(this);
    writeQueue_->enqueueUndoWrite(
        [guard, target] {
            if (!guard) return doneFuture();
            return guard->applyMoveUndo(target);
        },
        "move undo");
}

// Works in two stages: items are first moved back folder by folder, then those whose file name
// still differs from the target are renamed. Failures of both stages are gathered and shown in one
// alert at the end.
QFuture<void> ProjectWindowState::applyMoveUndo(const std::map<QUuid, std::string>& target) {
    std::vector<QUuid> ids;
    for (const auto& [id, path] : target) ids.push_back(id);
    auto media = services_.mediaService.fetchMedia(ids);
    std::erase_if(media, [](const auto& item) { return !isLive(item.get()); });
    if (media.empty()) return doneFuture();
    // The first item's project stands for the whole set, so a step must not mix items of several
    // projects.
    auto project = media.front()->project();
    if (!project) return doneFuture();

    // moveMedia takes one destination per call, so items are grouped by target folder. Targets
    // "a/x.jpg", "a/y.jpg" and "z.jpg" give two groups: "a" with two ids and "" with one.
    std::map<std::string, std::vector<QUuid>> groups;
    for (const auto& item : media) groups[folderOfPath(target.at(item->id()))].push_back(item->id());

    struct Progress {
        std::vector<FileOperationFailure> failures;
        bool unreachable = false;
    };
    // Shared by the continuations, which run after this function has returned and its locals are
    // gone.
    auto progress = std::make_shared<Progress>();
    QFuture<void> chain = doneFuture();
    for (const auto& [folder, members] : groups) {
        const std::optional<std::string> destination = folder.empty() ? std::nullopt : std::optional(folder);
        // Each group starts only after the one before it has finished, so the moves never overlap
        // and progress is written by one at a time. The unwrap makes the chain wait for the inner
        // move and not just for its start.
        chain = thenQueued(chain, this,
                          [this, progress, members, destination, project]() -> QFuture<void> {
                              // Once the folder could not be reached, the remaining groups are
                              // skipped, so the user gets one access alert instead of one per
                              // group.
                              if (progress->unreachable) return doneFuture();
                              return thenQueued(moveMedia(members, destination, project), this, [progress](const std::optional<MediaService::MoveResult>& result) {
                                      if (!result) {
                                          progress->unreachable = true;
                                          return;
                                      }
                                      progress->failures.insert(progress->failures.end(), result->failures.begin(),
                                                                result->failures.end());
                                  });
                          })
                    .unwrap();
    }
    return thenQueued(chain, this,
              [this, progress, ids, target, project]() -> QFuture<void> {
                  if (progress->unreachable) presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                  // Fetched again because the moves have changed the paths that restoreMovedNames
                  // compares with the target.
                  auto moved = services_.mediaService.fetchMedia(ids);
                  std::erase_if(moved, [](const auto& item) { return !isLive(item.get()); });
                  using Failures = std::vector<FileOperationFailure>;
                  return thenQueued(withProjectFolder<Failures>(project,
                                                     [this, moved, target](const fs::path& folder) {
                                                         return QtFuture::makeReadyFuture(
                                                             restoreMovedNames(moved, target, folder));
                                                     }), this, [this, progress, ids](const std::optional<Failures>& renames) {
                          if (renames)
                              progress->failures.insert(progress->failures.end(), renames->begin(), renames->end());
                          if (!progress->failures.empty()) presentAlert(AppAlert{AppAlert::MoveFailed{progress->failures}});
                          // Raised after partial failures as well, since some of the files may
                          // have moved.
                          setMediaMoveGeneration(mediaMoveGeneration_ + 1);
                          auto shown = services_.mediaService.fetchMedia(ids);
                          std::erase_if(shown, [](const auto& item) { return !isLive(item.get()); });
                          revealMedia(shown, true);
                      });
              })
        .unwrap();
}

// Second stage of applyMoveUndo, for files that are back in their folder under another name. With
// "a/x 2.jpg" on record and "a/x.jpg" wanted, the file is renamed to base name "x".
std::vector<FileOperationFailure> ProjectWindowState::restoreMovedNames(
    const std::vector<std::shared_ptr<MediaEntity>>& media, const std::map<QUuid, std::string>& target,
    const fs::path& folderURL) {
    std::vector<FileOperationFailure> failures;
    for (const auto& item : media) {
        const auto wanted = target.find(item->id());
        if (wanted == target.end() || item->relativePath() == wanted->second) continue;
        // A file still in another folder was not moved back. Renaming it there would give it the
        // old name in the wrong place, so it is left alone.
        if (folderOfPath(item->relativePath()) != folderOfPath(wanted->second)) continue;
        // The rename never replaces a file that took the name meanwhile; that failure is reported.
        const std::string current = item->fileName();
        const auto outcome =
            services_.mediaService.renameFile(*item, baseNameOf(lastComponent(wanted->second)), folderURL, true);
        if (const auto* failure = std::get_if<FileFailureReason>(&outcome))
            failures.push_back(FileOperationFailure{current, *failure});
    }
    return failures;
}

}  // namespace vardel
