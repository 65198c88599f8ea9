// The metadata inspector's single-record cycle: wiring to the window, the selection sinks, the
// debounced save with its undo step, flushing, Edit mode and Revert, loading a record into the
// fields and its edit marks.

#include "Vardel/inspector/media_metadata_view_model.h"

#include "Vardel/support/byte_count_text.h"
#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/inspector/metadata_undo.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_write_queue.h"

#include <QUndoStack>

#include <cmath>
#include <filesystem>

namespace vardel {

namespace {

constexpr std::string_view kSaveLabel = "Core Data";

// Only the last extension goes: "clips/take.final.mp4" gives "take.final". Edit mode uses this as
// the editable file name.
std::string baseNameOf(const std::string& relativePath) {
    return std::filesystem::path(relativePath).filename().stem().string();
}

// The record-wide flag wins over the mask: a record with hasUserEdits shows every field as edited,
// whatever bits are set. Without the flag, the mask alone picks the fields.
MetadataFieldSet editedFieldsOf(bool hasUserEdits, std::int32_t mask) {
    if (hasUserEdits) return metadata_field::allFields();
    return metadata_field::filter(metadata_field::allFields(), mask);
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Two absent numbers are the same, while an absent number and a present 0 differ. Numbers are
// compared exactly, with no tolerance.
template <typename T>
bool sameNumber(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    // The line above has ruled out one-sided values, so when a is present b is too and can be
    // dereferenced.
    return !a || *a == *b;
}

}  // namespace

// Compares the stored record, not the typed values, so an edit still waiting for its save is not
// counted here. Rating and colour label are not compared either, which keeps Revert from touching
// them.
MetadataFieldSet MetadataEditStart::changedFields(const MediaEntity& media) const {
    if (!mediaID || *mediaID != media.id() || !snapshot) return {};
    const MetadataSnapshot now(media);
    const MetadataSnapshot& then = *snapshot;
    MetadataFieldSet out;
    const auto check = [&](MetadataField field, bool same) {
        if (!same) out.insert(field);
    };
    check(MetadataField::prompt, sameText(then.prompt, now.prompt));
    check(MetadataField::negativePrompt, sameText(then.negativePrompt, now.negativePrompt));
    check(MetadataField::sampler, sameText(then.sampler, now.sampler));
    check(MetadataField::scheduler, sameText(then.scheduler, now.scheduler));
    check(MetadataField::seed, sameText(then.seed, now.seed));
    check(MetadataField::model, sameText(then.model, now.model));
    check(MetadataField::steps, sameNumber(then.steps, now.steps));
    check(MetadataField::guidanceScale, sameNumber(then.guidanceScale, now.guidanceScale));
    check(MetadataField::denoise, sameNumber(then.denoise, now.denoise));
    return out;
}

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared pointer because attach() hands out weak_from_this(), which would be empty otherwise.
std::shared_ptr<MediaMetadataViewModel> MediaMetadataViewModel::make(MediaService& mediaService,
                                                                     std::shared_ptr<FeedClock> clock) {
    return std::shared_ptr<MediaMetadataViewModel>(new MediaMetadataViewModel(mediaService, std::move(clock)));
}

MediaMetadataViewModel::MediaMetadataViewModel(MediaService& mediaService, std::shared_ptr<FeedClock> clock)
    : mediaService_(mediaService), clock_(std::move(clock)) {}

MediaMetadataViewModel::~MediaMetadataViewModel() {
    *alive_ = false;
    // The timer callbacks capture this, so they must not outlive the model. Their weak copy of
    // alive_ is a second guard: it expires with the model's members.
    if (saveTimer_) clock_->cancelTimer(saveTimer_);
    if (savedIndicatorTimer_) clock_->cancelTimer(savedIndicatorTimer_);
    // QObject's own destructor would disconnect only after this class's members are gone. Doing it
    // here keeps the lambdas from running on half-destroyed state.
    for (const auto& c : connections_) QObject::disconnect(c);
}

// Wiring ------------------------------------------------------------------------------------------

void MediaMetadataViewModel::setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
// The stack is held through a QPointer, so this turns null by itself once the stack is destroyed,
// and callers must check it.
QUndoStack* MediaMetadataViewModel::undoStack() const { return undoStack_.data(); }
ProjectWindowState* MediaMetadataViewModel::windowState() const { return window_.data(); }

// Must be called after make() has returned, since the flusher registration needs the owning shared
// pointer. Because window_ is a QPointer, the guard lets a new window be attached once the earlier
// one is destroyed.
void MediaMetadataViewModel::attach(ProjectWindowState& window) {
    if (window_) return;
    window_ = &window;
    window.setPendingEditFlusher(weak_from_this());
    connections_.push_back(connect(&window, &ProjectWindowState::metadataPanelEvent, this,
                                   [this](const MetadataPanelEvent& event) { handle(event); }));
    startObserving();
}

void MediaMetadataViewModel::startObserving() {
    if (!window_) return;
    ProjectWindowState& window = *window_;
    // Without a store there is no change feed, and the model then follows the selection only.
    if (window.services().store) {
        auto& feed = MediaChangeFeed::of(*window.services().store);
        std::weak_ptr<bool> alive = alive_;
        changeFeed_ = feed.subscribe(
            window.activeProjectID(),
            [this, alive](const MediaChange& change) {
                // The token is tested first so that no member is read after the model is gone. The
                // filter looks at selectedMedia_ on each call, so one subscription keeps working
                // as the selection moves.
                if (alive.expired() || !selectedMedia_ || !isLive(selectedMedia_.get())) return false;
                // A change that names no records is taken to concern the shown one as well.
                return change.mediaIDs.isEmpty() || change.mediaIDs.contains(selectedMedia_->id());
            },
            clock_);
        // The signal is a separate call from the filter, so the record is checked again: it may
        // have been deleted or deselected in between.
        connect(changeFeed_.get(), &MediaChangeSubscription::triggered, this, [this] {
            if (selectedMedia_ && isLive(selectedMedia_.get())) reloadFromStore({});
        });
    }
    connections_.push_back(connect(&window.selection(), &SelectionModel::settledChange, this,
                                   [this] { settledSelectionChanged(); }));
    // Connecting does not replay a selection that has already settled, so the current one is read
    // once by hand.
    settledSelectionChanged();
}

// Media is handled before the ids, and the order matters. Going from one record to three, the
// media step runs while batch mode is still off and saves the pending edit to the old record, then
// the ids step enters batch mode. Going back to one, the media step returns early because batch
// mode is still on, and the ids step leaves it.
void MediaMetadataViewModel::settledSelectionChanged() {
    if (!window_) return;
    const auto media = window_->selection().settledShownMedia();
    const auto& ids = window_->selection().settledSelectedMediaIDs();
    // Forces both handlers to run the first time, even with nothing selected, when null media and
    // an empty id set would equal the initial members and look unchanged.
    const bool first = !hasSettledOnce_;
    hasSettledOnce_ = true;
    if (first || media != lastSettledMedia_) {
        // Recorded before the handler runs, so a nested call for the same media finds no change.
        lastSettledMedia_ = media;
        selectedMediaDidSettle(media);
    }
    if (first || ids != lastSettledIDs_) {
        lastSettledIDs_ = ids;
        selectedIDsDidSettle(ids);
    }
}

// Unlike the settled handlers, this loads without comparing against the last settled selection.
// Two or more ids mean batch mode; none or one means the single-record path.
void MediaMetadataViewModel::loadInitialSelection() {
    const QSet<QUuid> ids = window_ ? window_->selection().settledSelectedMediaIDs() : QSet<QUuid>();
    if (ids.size() >= 2) {
        enterBatchMode(ids);
        return;
    }
    if (isBatchMode_) {
        exitBatchMode();
        return;
    }
    // Has to come before selectedMedia_ is replaced, since the commit writes to whatever record
    // that member holds.
    if (hasPendingEdit()) commitPendingEdits();
    saveFailure_.clear();
    selectedMedia_ = window_ ? window_->selection().settledShownMedia() : nullptr;
    loadFields(selectedMedia_);
    resetBaselines();
    announce();
}

// An empty selection also ends batch mode, not just a single id.
void MediaMetadataViewModel::selectedIDsDidSettle(const QSet<QUuid>& ids) {
    if (ids.size() > 1) enterBatchMode(ids);
    else if (isBatchMode_) exitBatchMode();
}

// Leaves the old record completely before touching the new one: file name, pending edit, session,
// then load. In batch mode the shown media is irrelevant and nothing happens.
void MediaMetadataViewModel::selectedMediaDidSettle(const std::shared_ptr<MediaEntity>& media) {
    if (isBatchMode_) return;
    if (isEditing_) endEditing();
    // Still writes to the old record, because selectedMedia_ changes only further down. Moving it
    // below that assignment would put the typed values into the wrong record.
    commitPendingEdits();
    // If the commit above failed, its failure is dropped together with the old record. Left set,
    // it would make hasPendingEdit() true for the new record, which has no edit.
    saveFailure_.clear();
    endEditSession();
    refreshEditMarks(nullptr);
    selectedMedia_ = media;
    loadFields(media);
    // Makes the freshly loaded values the baseline, so that they do not look like typing at the
    // next fieldDidChange().
    resetBaselines();
    announce();
}

// Edits -------------------------------------------------------------------------------------------

void MediaMetadataViewModel::setText(MetadataField field, const std::string& text) {
    // A field without a text slot yields a null pointer, and the call then changes nothing.
    if (auto* slot = values_.text(field)) *slot = text;
}
void MediaMetadataViewModel::setSteps(int steps) { values_.steps = steps; }
void MediaMetadataViewModel::setStepsBatch(int steps) { values_.stepsBatch = steps; }
void MediaMetadataViewModel::setGuidanceScale(double value) { values_.guidanceScale = value; }
void MediaMetadataViewModel::setDenoise(double value) { values_.denoise = value; }

// The single entry point after any setter. Setters only store the value; clamping, staging or
// scheduling the save, and the changed signal all happen here.
void MediaMetadataViewModel::fieldDidChange() {
    if (isBatchMode_) {
        // Staging goes before clamping because the clamp skips fields that are mixed and unstaged.
        // A field just typed into has to be staged first for its value to be limited.
        stageChangedBatchFields();
        clampFieldValues();
        announce();
        return;
    }
    clampFieldValues();
    if (!hasActiveEditSession_) {
        // Tested after the clamp, so an entry that is limited back to the loaded value starts
        // nothing: with 10000 steps loaded, typing 12000 becomes 10000 and no save is scheduled.
        // Once a session is active, typing the old value back still restarts the pause.
        if (values_ == loadedFieldValues_) {
            announce();
            return;
        }
        // Must precede the save, which changes the record: the snapshot taken here holds the
        // values that undo restores.
        beginEditSession();
    }
    scheduleSave(selectedMedia_);
    announce();
}

// Keeps steps within 0 to 10000, guidance scale within 0 to 1000 and denoise within 0 to 1. For
// example, a denoise of 1.5 becomes 1 and -0.2 becomes 0.
void MediaMetadataViewModel::clampFieldValues() {
    // A reference, so the limit is written back into whichever of the two step values the current
    // mode uses.
    int& steps = isBatchMode_ ? values_.stepsBatch : values_.steps;
    // A mixed field has no shared value to limit, so it is left alone until it is staged.
    if (!(isBatchMode_ && isMixedAndUnstaged(MetadataField::steps))) {
        if (steps < 0) steps = 0;
        else if (steps > 10000) steps = 10000;
    }
    // A NaN is no value: it becomes the empty value.
    const auto clamp = [this](MetadataField field, double& value, double upper) {
        if (isMixedAndUnstaged(field)) return;
        if (std::isnan(value) || value <= 0) value = 0;
        else if (value > upper) value = upper;
    };
    clamp(MetadataField::guidanceScale, values_.guidanceScale, 1000);
    clamp(MetadataField::denoise, values_.denoise, 1);
}

// A session covers all typing up to the next successful save, so several keystrokes share one
// snapshot and become one undo step.
void MediaMetadataViewModel::beginEditSession() {
    hasActiveEditSession_ = true;
    syncRatingAndLabel();
    if (selectedMedia_) preEditSnapshot_ = MetadataSnapshot(*selectedMedia_);
}

// Rating and colour label are taken from the record into both the current and the baseline values,
// so a change made to them elsewhere never counts as an edit typed here.
void MediaMetadataViewModel::syncRatingAndLabel() {
    if (isBatchMode_ || !selectedMedia_) return;
    values_.rating = selectedMedia_->rating();
    values_.colorLabel = selectedMedia_->colorLabel().value_or(std::string());
    loadedFieldValues_.rating = values_.rating;
    loadedFieldValues_.colorLabel = values_.colorLabel;
}

void MediaMetadataViewModel::cancelSave() {
    if (saveTimer_) clock_->cancelTimer(saveTimer_);
    // 0 means no timer. hasPendingEdit() relies on it, so it must be cleared whenever the timer is
    // cancelled or has fired.
    saveTimer_ = 0;
}

void MediaMetadataViewModel::scheduleSave(const std::shared_ptr<MediaEntity>& media) {
    // Restarts the pause on each change: edits at 0, 300 and 600 ms lead to one save at 1100 ms.
    cancelSave();
    if (!media) {
        AppLogger::ui().error("Could not save metadata: image is nil");
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The callback holds its own reference to the record, so the save goes to the one that was
    // typed into.
    saveTimer_ = clock_->startTimer(saveDebounceDelay, [this, alive, media] {
        if (alive.expired()) return;
        // Cleared before saving, so that afterwards hasPendingEdit() is true only if the save
        // failed.
        saveTimer_ = 0;
        performDebouncedSave(media);
    });
}

void MediaMetadataViewModel::performDebouncedSave(const std::shared_ptr<MediaEntity>& media) {
    saveNow(media, true);
    announce();
}

// The save of steps 11.1 to 11.8: the changed fields, counted, written, one undo step, the reset
// and the owed reload.
void MediaMetadataViewModel::saveNow(const std::shared_ptr<MediaEntity>& media, bool showsIndicator) {
    if (!media || !isLive(media.get())) {
        // The record went away while the user typed: there is nothing to write to.
        endEditSession();
        // Accepting the typed values as the baseline keeps them from counting as a change again.
        loadedFieldValues_ = values_;
        return;
    }
    syncRatingAndLabel();
    // Must be taken while loadedFieldValues_ still holds the old baseline, because the changed
    // fields are found by comparing against it.
    const MetadataSnapshot changes = pendingChangesSnapshot();
    if (window_) {
        // The telemetry hook may be unset or may return null; both are skipped. Use is counted
        // before the write, so a failed save counts too.
        if (auto* telemetry = window_->services().telemetry ? window_->services().telemetry() : nullptr)
            telemetry->recordFeatureUse(TelemetryFeature::metadataEdit);
    }
    // No failure means either written or queued behind batch writes. A queued write is treated as
    // saved from here on, undo step included.
    if (const auto failure = writeSnapshot(changes, media)) {
        // Nothing was written (the store rolled the change back): no undo step and no "Saved"; the
        // typed values and the edit session stay, so that the edit can be saved again.
        saveFailure_ = QString::fromStdString(FileFailureReason::fromSaveFailure(*failure).message());
        showsSavedIndicator_ = false;
        if (savedIndicatorTimer_) clock_->cancelTimer(savedIndicatorTimer_);
        savedIndicatorTimer_ = 0;
        return;
    }
    saveFailure_.clear();
    // Both halves of the step are limited to the changed fields. If steps went from 20 to 30, undo
    // holds only steps 20 and redo only steps 30, so undoing leaves other fields as they are.
    if (preEditSnapshot_ && !changes.presentFields().empty())
        registerSingleUndo({QStringLiteral("Edit Metadata"), media->id(),
                            preEditSnapshot_->restoring(changes.presentFields()), changes});
    // Only after the undo step is built, since this discards the snapshot it came from.
    endEditSession();
    loadedFieldValues_ = values_;
    refreshEditMarks(nullptr);
    applyOwedReload(changes.presentFields());
    // Set for the debounced save only; commits forced by a flush or a selection change pass false
    // and stay quiet.
    if (showsIndicator) showSavedIndicator();
}

std::optional<SaveFailure> MediaMetadataViewModel::writeSnapshot(const MetadataSnapshot& snapshot,
                                                                  const std::shared_ptr<MediaEntity>& media) {
    if (!media) return std::nullopt;
    ObjectContext& context = mediaService_.context();
    // Snapshot and record are captured by value because the queue may run this after the caller
    // has returned.
    const auto write = [snapshot, media, &context]() -> std::optional<SaveFailure> {
        // Checked when the write runs, not when it is queued, as the record may be deleted while
        // it waits.
        if (!isLive(media.get())) return std::nullopt;
        snapshot.apply(*media);
        return saveChanges(context, kSaveLabel);
    };
    // An immediate write could be overwritten by a batch write already under way, so it takes its
    // place behind them in the queue.
    if (window_ && window_->writeQueue().batchWritesInFlight() > 0) {
        window_->writeQueue().enqueueBatchWrite(
            [write] {
                write();
                // The write is finished when the lambda returns, so the queue gets a completed
                // future.
                return QtFuture::makeReadyFuture();
            },
            "metadata edit");
        return std::nullopt;
    }
    return write();
}

void MediaMetadataViewModel::showSavedIndicator() {
    showsSavedIndicator_ = true;
    // A second save within the 1.5 s restarts the display time instead of letting the first timer
    // hide the indicator early.
    if (savedIndicatorTimer_) clock_->cancelTimer(savedIndicatorTimer_);
    std::weak_ptr<bool> alive = alive_;
    savedIndicatorTimer_ = clock_->startTimer(savedIndicatorDuration, [this, alive] {
        if (alive.expired()) return;
        savedIndicatorTimer_ = 0;
        showsSavedIndicator_ = false;
        // The timer has no caller that would announce the change, so it does so itself.
        announce();
    });
}

void MediaMetadataViewModel::registerSingleUndo(const SingleUndo& step) {
    if (!undoStack_ || !window_) return;
    metadata_undo::registerSingle(*window_, undoStack_.data(), step);
}

void MediaMetadataViewModel::endEditSession() {
    hasActiveEditSession_ = false;
    preEditSnapshot_.reset();
}

void MediaMetadataViewModel::resetBaseline() { loadedFieldValues_ = values_; }

// Used after a load. Besides the edit baseline it drops any owed reload, since the fields have
// just been read from the record.
void MediaMetadataViewModel::resetBaselines() {
    reloadOwed_ = false;
    loadedFieldValues_ = values_;
    lastObservedFieldValues_ = values_;
}

// Also retries an edit whose last save failed, because hasPendingEdit() covers that case.
void MediaMetadataViewModel::commitPendingEdits() {
    if (!hasPendingEdit()) return;
    // Otherwise the timer would fire later and save a second time.
    cancelSave();
    if (!selectedMedia_) {
        endEditSession();
        resetBaseline();
        refreshEditMarks(nullptr);
        announce();
        return;
    }
    saveNow(selectedMedia_, false);
    announce();
}

void MediaMetadataViewModel::handleFlushNotification() {
    // The file name is held only in Edit mode and is committed by ending it, so this comes before
    // the field values are flushed.
    if (isEditing_ && !isBatchMode_) endEditing();
    commitPendingEdits();
}

// Edit mode ---------------------------------------------------------------------------------------

void MediaMetadataViewModel::beginEditing() {
    const std::string base = selectedMedia_ ? baseNameOf(selectedMedia_->relativePath()) : std::string();
    editedFileName_ = base;
    fileNameAtEditStart_ = base;
    if (selectedMedia_) {
        editStart_.mediaID = selectedMedia_->id();
        // Read from the record, so typing not yet saved is not part of the start; Revert goes back
        // to the stored values.
        editStart_.snapshot = MetadataSnapshot(*selectedMedia_);
    }
    isEditing_ = true;
    announce();
}

// Field edits already saved stay saved. The start is forgotten at the end, after which there is
// nothing to revert to.
void MediaMetadataViewModel::endEditing() {
    isEditing_ = false;
    commitFileNameEdit(true, true);
    fileNameAtEditStart_.reset();
    editStart_ = {};
    announce();
}

void MediaMetadataViewModel::setEditedFileName(const std::string& name) {
    editedFileName_ = name;
    announce();
}

bool MediaMetadataViewModel::canRevert() const {
    if (!isEditing_ || isBatchMode_ || !selectedMedia_ || !isLive(selectedMedia_.get())) return false;
    // The missing-name test comes first, so the dereference after it is reached only with a value.
    if (hasPendingEdit() || !fileNameAtEditStart_ || editedFileName_ != *fileNameAtEditStart_) return true;
    // Catches edits already saved by the pause during Edit mode: nothing is pending, yet the
    // record differs from its start.
    return !editStart_.changedFields(*selectedMedia_).empty();
}

void MediaMetadataViewModel::revertEdits() {
    if (!canRevert()) return;
    const auto media = selectedMedia_;
    // Stops the timer before anything is restored, or the discarded typing would still be saved
    // afterwards.
    cancelSave();
    endEditSession();
    resetBaseline();
    if (fileNameAtEditStart_) editedFileName_ = *fileNameAtEditStart_;
    const MetadataFieldSet changed = editStart_.changedFields(*media);
    if (!changed.empty() && editStart_.snapshot) {
        const MetadataSnapshot back = editStart_.snapshot->restoring(changed);
        // Has to be read before the write below. With 20 steps at the start and 30 saved since,
        // back holds 20 and now holds 30, so undoing the revert brings back 30.
        const MetadataSnapshot now = MetadataSnapshot(*media).restoring(changed);
        // Through the write queue while batch writes are in flight, so that none overwrites it.
        writeSnapshot(back, media);
        if (undoStack_ && window_)
            metadata_undo::registerSingle(*window_, undoStack_.data(),
                                          {QStringLiteral("Revert Edits"), media->id(), now, back});
    }
    // Replaces the typed values with the record's, which also discards typing that was never
    // saved.
    loadFields(media);
    resetBaselines();
    refreshEditMarks(nullptr);
    announce();
}

// Loading and marks -------------------------------------------------------------------------------

void MediaMetadataViewModel::loadFields(const std::shared_ptr<MediaEntity>& media) {
    // Without a live record every shown value is blanked, so nothing of the previous one stays
    // visible. Loading does not move the baseline; callers follow it with resetBaselines().
    if (!media || !isLive(media.get())) {
        for (auto field : kTextFields) *values_.text(field) = {};
        values_.colorLabel.clear();
        aspectRatio_.clear();
        originalPrompt_.clear();
        sourcePlatform_.clear();
        fileName_.clear();
        fileSizeFormatted_.clear();
        codec_.clear();
        values_.steps = 0;
        values_.guidanceScale = 0;
        values_.denoise = 0;
        values_.rating = 0;
        duration_ = frameRate_ = 0;
        width_ = height_ = 0;
        createdAt_.reset();
        fileDate_.reset();
        refreshEditMarks(nullptr);
        return;
    }
    const MediaEntity& m = *media;
    // An absent text is shown as empty. The baseline gets the same empty text, so the difference
    // alone never causes a write.
    values_.prompt = m.prompt().value_or(std::string());
    values_.negativePrompt = m.negativePrompt().value_or(std::string());
    values_.sampler = m.sampler().value_or(std::string());
    values_.scheduler = m.scheduler().value_or(std::string());
    values_.seed = m.seed().value_or(std::string());
    values_.model = m.model().value_or(std::string());
    values_.steps = m.steps();
    values_.guidanceScale = m.guidanceScale();
    values_.denoise = m.denoise();
    values_.rating = m.rating();
    values_.colorLabel = m.colorLabel().value_or(std::string());
    aspectRatio_ = m.aspectRatio();
    createdAt_ = m.createdAt();
    originalPrompt_ = m.originalPrompt().value_or(std::string());
    sourcePlatform_ = m.sourcePlatform();
    fileName_ = m.fileName();
    fileSizeFormatted_ = fileSizeText(m.fileSize());
    fileDate_ = m.fileDate();
    duration_ = m.duration();
    frameRate_ = m.frameRate();
    codec_ = m.codec().value_or(std::string());
    width_ = m.width();
    height_ = m.height();
    refreshEditMarks(nullptr);
}

void MediaMetadataViewModel::refreshEditMarks(const std::vector<MediaService::BatchFieldValues>* batchValues) {
    if (isBatchMode_) {
        // Declared outside the block below because batchValues may point to it until the end of
        // the loop.
        std::vector<MediaService::BatchFieldValues> read;
        if (!batchValues) {
            // Large batches keep the marks of their last load: they are never read on this thread.
            if (selectedMediaIDs_.size() > synchronousReadLimit) {
                userEditedFields_ = lastBatchMarks_;
                fileValues_.clear();
                return;
            }
            read = mediaService_.batchFieldValuesNow({selectedMediaIDs_.begin(), selectedMediaIDs_.end()});
            batchValues = &read;
        }
        MetadataFieldSet marks;
        // The marks are a union: a field is marked if at least one record has it edited. One
        // record with hasUserEdits marks everything, so the rest need not be looked at.
        for (const auto& entry : *batchValues) {
            if (entry.hasUserEdits) {
                marks = metadata_field::allFields();
                break;
            }
            for (auto field : metadata_field::allFields())
                if (entry.editedFields & (1 << static_cast<int>(field))) marks.insert(field);
            // Once all fields are marked, further records cannot add anything.
            if (marks.size() == metadata_field::allFields().size()) break;
        }
        userEditedFields_ = marks;
        lastBatchMarks_ = std::move(marks);
        // File values belong to one record, so a batch shows none.
        fileValues_.clear();
        return;
    }
    if (selectedMedia_ && isLive(selectedMedia_.get())) {
        userEditedFields_ = editedFieldsOf(selectedMedia_->hasUserEdits(), selectedMedia_->editedFields());
        fileValues_.clear();
        for (auto field : metadata_field::allFields()) fileValues_[field] = selectedMedia_->fileValueText(field);
        return;
    }
    userEditedFields_.clear();
    fileValues_.clear();
}

// Only changed fields are present in the result; an unchanged one stays absent and is not written.
MetadataSnapshot MediaMetadataViewModel::pendingChangesSnapshot() const {
    MetadataSnapshot out;
    const auto text = [&](MetadataField field, std::optional<std::string>& slot) {
        const std::string& now = *values_.text(field);
        // The comparison uses the raw text but the trimmed one is stored: changing "cat" to "cat "
        // counts as a change and writes "cat".
        if (now != *loadedFieldValues_.text(field)) slot = inspector_texts::trimmed(now);
    };
    text(MetadataField::prompt, out.prompt);
    text(MetadataField::negativePrompt, out.negativePrompt);
    text(MetadataField::sampler, out.sampler);
    text(MetadataField::scheduler, out.scheduler);
    text(MetadataField::seed, out.seed);
    text(MetadataField::model, out.model);
    if (values_.steps != loadedFieldValues_.steps) out.steps = values_.steps;
    if (!(values_.guidanceScale == loadedFieldValues_.guidanceScale)) out.guidanceScale = values_.guidanceScale;
    if (!(values_.denoise == loadedFieldValues_.denoise)) out.denoise = values_.denoise;
    return out;
}

std::vector<std::shared_ptr<MediaEntity>> MediaMetadataViewModel::targetMedia() const {
    if (isBatchMode_) {
        // The window's settled selection is preferred; the model's own ids serve only when the
        // window is gone.
        const QSet<QUuid> ids = window_ ? window_->selection().settledSelectedMediaIDs() : selectedMediaIDs_;
        return mediaService_.fetchMedia(std::vector<QUuid>(ids.begin(), ids.end()));
    }
    if (selectedMedia_) return {selectedMedia_};
    return {};
}

std::string MediaMetadataViewModel::dimensionsText() const { return inspector_texts::dimensionsText(width_, height_); }
std::string MediaMetadataViewModel::durationText() const { return inspector_texts::durationText(duration_); }
std::string MediaMetadataViewModel::frameRateText() const { return inspector_texts::frameRateText(frameRate_); }
std::string MediaMetadataViewModel::codecText() const { return inspector_texts::codecText(codec_); }

}  // namespace vardel

#include "moc_media_metadata_view_model.cpp"
