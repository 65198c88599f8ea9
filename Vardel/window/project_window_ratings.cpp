// Ratings and colour labels of a project window's media, with undo.

#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/project_window_steps.h"
#include "Vardel/window/selection_caches.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_write_queue.h"

#include <QPointer>
#include <QUndoStack>

namespace vardel {

namespace {

using project_window_steps::doneFuture;

// Gives "no label" one form: an empty text and an absent one both become absent.
std::optional<std::string> normalisedLabel(const std::optional<std::string>& label) {
    if (!label || label->empty()) return std::nullopt;
    return label;
}

}  // namespace

// Compares labels in normalised form, so an absent label and an empty one do not pass for a change
// when before and after are compared.
bool operator==(const RatingAndLabel& a, const RatingAndLabel& b) {
    return a.rating == b.rating && normalisedLabel(a.colorLabel) == normalisedLabel(b.colorLabel);
}

// Takes a snapshot keyed by id. Null entries are skipped, and a record listed twice is read once.
RatingsAndLabels ProjectWindowState::ratingsAndLabels(const std::vector<std::shared_ptr<MediaEntity>>& media) {
    RatingsAndLabels out;
    for (const auto& item : media) {
        if (!item || out.contains(item->id())) continue;
        out.insert(item->id(), RatingAndLabel{item->rating(), normalisedLabel(item->colorLabel())});
    }
    return out;
}

// The use is recorded here, so changeRatingsAndLabels gets no feature and does not count it a
// second time.
void ProjectWindowState::setRating(std::int16_t rating, QUndoStack* undoStack) {
    auto media = actionTargetEntities();
    if (media.empty()) return;
    if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::rate);
    changeRatingsAndLabels(media, QStringLiteral("Set Rating"), undoStack, std::nullopt,
                           [rating](MediaEntity& item) { item.setRating(rating); });
}

void ProjectWindowState::setColorLabel(const std::optional<std::string>& label, QUndoStack* undoStack) {
    auto media = actionTargetEntities();
    if (media.empty()) return;
    if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::colorLabel);
    // Normalised once, before the change is captured, so clearing with an empty text stores an
    // absent label.
    const auto stored = normalisedLabel(label);
    changeRatingsAndLabels(media, QStringLiteral("Set Color Label"), undoStack, std::nullopt,
                           [stored](MediaEntity& item) { item.setColorLabel(stored); });
}

// Common path for rating and label changes. It writes at once when no batch write is running and
// queues the change otherwise; either way applyRatingChange fills the shared record that undo and
// redo read from.
void ProjectWindowState::changeRatingsAndLabels(const std::vector<std::shared_ptr<MediaEntity>>& media,
                                                const QString& actionName, QUndoStack* undoStack,
                                                std::optional<TelemetryFeature> feature, RecordChange change) {
    std::vector<std::shared_ptr<MediaEntity>> items;
    for (const auto& item : media)
        if (item && isLive(item.get())) items.push_back(item);
    // With no live item left there is neither a write nor an undo step, and the feature is not
    // recorded.
    if (items.empty()) return;
    if (feature)
        if (auto* t = telemetry()) t->recordFeatureUse(*feature);

    // Shared between the write and the undo step, because in the queued case the step is made
    // while before and after are still empty.
    auto record = std::make_shared<RatingUndoRecord>();
    for (const auto& item : items) record->ids.push_back(item->id());

    if (writeQueue_->batchWritesInFlight() > 0) {
        // Behind the batch writes in flight; the step exists at once, so an undo asked for before
        // the write ran waits behind it too.
        auto target = std::make_shared<UndoTarget>();
        if (undoStack) registerRatingUndo(record, actionName, undoStack, target);
        // The write may run after the window state or the undo stack is gone. These pointers then
        // turn null, and without the window state the write does nothing.
        QPointer<ProjectWindowState> guard(this);
        QPointer<QUndoStack> stack(undoStack);
        writeQueue_->enqueueBatchWrite(
            [guard, stack, record, items, change, target]() {
                if (!guard) return doneFuture();
                // A write that could not be saved leaves nothing to undo: its step goes.
                if (!guard->applyRatingChange(*record, items, change)) removeUndoActions(stack, target);
                return doneFuture();
            },
            "rating or label");
        return;
    }
    // Here the values are known before a step is made. Setting a rating of 3 on an item that
    // already has 3 leaves before and after equal, and so does a failed save whose values were put
    // back; neither adds a step.
    applyRatingChange(*record, items, change);
    if (record->before == record->after) return;
    if (undoStack) registerRatingUndo(record, actionName, undoStack);
}

// Applies the change, saves it and fills both sides of the record. The result is false only when
// the save reported a failure; a record without a context has nothing to save and counts as done.
bool ProjectWindowState::applyRatingChange(RatingUndoRecord& record,
                                           const std::vector<std::shared_ptr<MediaEntity>>& media,
                                           const RecordChange& change) {
    bool saved = true;
    // Has to precede the change, since both undo and the recovery after a failed save depend on
    // these values.
    record.before = ratingsAndLabels(media);
    // Liveness is tested again because a queued change can run well after the items were
    // collected.
    for (const auto& item : media)
        if (isLive(item.get())) change(*item);
    if (!media.empty()) {
        // The context of the first item is saved for the whole list, so the items passed in must
        // share one context.
        ObjectContext* context = media.front()->managedObjectContext();
        const auto failure = context ? saveChanges(*context, "Core Data") : std::nullopt;
        if (failure) {
            saved = false;
            tellChangesNotSaved(*failure);
            // The failed save rolled the context back; the records keep what is stored and the
            // change leaves nothing to undo.
            for (const auto& item : media) {
                if (!isLive(item.get())) continue;
                const auto it = record.before.constFind(item->id());
                if (it == record.before.cend()) continue;
                // Each value is written back only if it differs, so a record already holding the
                // stored value is not marked as changed again.
                if (item->rating() != it->rating) item->setRating(it->rating);
                if (normalisedLabel(item->colorLabel()) != it->colorLabel) item->setColorLabel(it->colorLabel);
            }
            AppLogger::ui().error("Ratings and labels of {} items could not be saved", media.size());
        }
    }
    // Read back from the records and not taken from the requested value, so after a failed save it
    // shows what they actually hold.
    record.after = ratingsAndLabels(media);
    Q_EMIT changed();
    return saved;
}

// Once the flag is set, further failures return early, so a run of failed saves does not pile up
// alerts.
void ProjectWindowState::tellChangesNotSaved(const SaveFailure& failure) {
    if (changesNotSavedShown_) return;
    changesNotSavedShown_ = true;
    presentAlert(AppAlert{AppAlert::ChangesNotSaved{FileFailureReason::fromSaveFailure(failure), failure.cause}});
}

// Both closures share the record and hold the window state weakly, so a step left on the stack
// after the window state is gone does nothing when run.
void ProjectWindowState::registerRatingUndo(const std::shared_ptr<RatingUndoRecord>& record, const QString& actionName,
                                            QUndoStack* undoStack, std::shared_ptr<UndoTarget> target) {
    QPointer<ProjectWindowState> guard(this);
    pushUndoStep(
        undoStack, actionName,
        [guard, record] {
            if (guard) guard->performRatingUndo(record, true);
        },
        [guard, record] {
            if (guard) guard->performRatingUndo(record, false);
        },
        true, std::move(target));
}

// Runs both undo and redo. The affected media are selected first, so the user sees what changes.
void ProjectWindowState::performRatingUndo(const std::shared_ptr<RatingUndoRecord>& record, bool undoing) {
    // The pending edit is settled before the old values return, so that it is not saved over them
    // afterwards.
    sendMetadataPanelEvent(MetadataPanelEvent{MetadataPanelEvent::SavePendingEditWithoutUndo{}});
    selectMedia(record->ids);
    // Queued behind running batch writes, so the original change has filled the record by the time
    // its values are read.
    if (writeQueue_->batchWritesInFlight() > 0) {
        QPointer<ProjectWindowState> guard(this);
        writeQueue_->enqueueBatchWrite(
            [guard, record, undoing] {
                if (guard) guard->restoreRatingsAndLabels(*record, undoing);
                return doneFuture();
            },
            "rating or label undo");
        return;
    }
    restoreRatingsAndLabels(*record, undoing);
}

// For a rating changed from 2 to 4, before holds 2 and after holds 4: undoing writes 2 and redoing
// writes 4. Each item gets its own earlier value, so a mixed selection comes back mixed.
void ProjectWindowState::restoreRatingsAndLabels(const RatingUndoRecord& record, bool undoing) {
    const RatingsAndLabels& values = undoing ? record.before : record.after;
    const std::vector<QUuid> ids(values.keyBegin(), values.keyEnd());
    // The records are fetched again by id, and those no longer live are dropped. The remaining
    // items are still restored.
    auto media = services_.mediaService.fetchMedia(ids);
    std::erase_if(media, [](const auto& item) { return !isLive(item.get()); });
    for (const auto& item : media) {
        const auto it = values.constFind(item->id());
        if (it == values.cend()) continue;
        item->setRating(it->rating);
        item->setColorLabel(it->colorLabel);
    }
    if (!media.empty())
        if (ObjectContext* context = media.front()->managedObjectContext()) saveIfChanged(*context, "Core Data");
    Q_EMIT changed();
}

// The values shown for the action targets.

std::optional<std::int16_t> ProjectWindowState::selectionRating() {
    // An absent result means there is no single rating to show, either because nothing is targeted
    // or because the targets differ.
    const QSet<QUuid> targets = actionTargetIDs();
    const auto liveRating = [](const std::shared_ptr<MediaEntity>& media) -> std::optional<std::int16_t> {
        if (!media || !isLive(media.get())) return std::nullopt;
        return media->rating();
    };
    // Several are selected but only one is the target, as with a focused compare tile. The value
    // must come from that target and not from the open media.
    if (selection_->selectedMediaIDs().size() > 1 && targets.size() == 1) {
        auto entities = actionTargetEntities();
        if (!entities.empty()) return liveRating(entities.front());
    }
    if (targets.size() < 2) {
        auto media = selection_->selectedMedia() ? selection_->selectedMedia() : selection_->firstSelectedMedia();
        if (media) return liveRating(media);
        // One target whose record is neither open nor selected goes on to the cached ratings
        // below.
        if (targets.isEmpty()) return std::nullopt;
    }
    const auto ratings = selectionCaches_->ratings(targets);
    // A result holding only 3 shows 3; one holding both 3 and 5 shows no rating.
    if (ratings.size() == 1) return *ratings.begin();
    return std::nullopt;
}

std::optional<ColorLabel> ProjectWindowState::selectionColorLabel() {
    // Follows selectionRating, except that a single target without a record shows no label instead
    // of asking the caches.
    const QSet<QUuid> targets = actionTargetIDs();
    const auto liveLabel = [](const std::shared_ptr<MediaEntity>& media) -> std::optional<ColorLabel> {
        if (!media || !isLive(media.get())) return std::nullopt;
        const auto label = media->colorLabel();
        return label ? colorLabelFromRaw(*label) : std::nullopt;
    };
    if (selection_->selectedMediaIDs().size() > 1 && targets.size() == 1) {
        auto entities = actionTargetEntities();
        if (!entities.empty()) return liveLabel(entities.front());
    }
    if (targets.size() > 1) {
        const auto labels = selectionCaches_->colorLabels(targets);
        // The one shared entry may itself be "no label", so it is tested before it is unwrapped;
        // targets that all lack a label show none.
        if (labels.size() == 1 && labels.begin()->has_value()) return colorLabelFromRaw(**labels.begin());
        return std::nullopt;
    }
    auto media = selection_->selectedMedia() ? selection_->selectedMedia() : selection_->firstSelectedMedia();
    return liveLabel(media);
}

}  // namespace vardel
