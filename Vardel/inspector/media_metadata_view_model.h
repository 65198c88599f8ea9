#pragma once

// The model behind a project window's metadata inspector. It shows the generation values, rating,
// colour label and file facts of the record the window's selection settled on, or of a batch when
// several are selected, and turns typing into library writes.
//
// One record: every change starts or extends a pause of 0.5 s, after which the changed fields are
// written, registered as one "Edit Metadata" undo step and acknowledged by "Saved" for 1.5 s. A
// pending edit is written at once when the shown record changes, batch mode starts or ends, the
// window is about to act on the selection (commitPendingEdits), the panel hides, or the
// application asks editors to flush before quitting. Edit mode adds the file name and "Revert".
//
// A batch: each field shows the shared value or a blank "mixed" state; changed fields are staged
// and written to every record only by Apply, as one queued write with one undo step; Discard drops
// them. Up to 1000 records are read at once, more on a background read whose stale results are
// dropped.
//
// Writes that could race with the window's batch writes go through its write queue. GUI thread
// only; the model holds the window state and the undo stack weakly.

#include "Vardel/scanning/metadata_snapshot.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/inspector/batch_field_state.h"
#include "Vardel/inspector/edit_field_values.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/window/metadata_panel_event.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QUndoStack;

namespace vardel {

class MediaChangeSubscription;
class MediaEntity;
class ProjectWindowState;

// The record and its values when Edit mode (or an edit session) began.
struct MetadataEditStart {
    std::optional<QUuid> mediaID;
    std::optional<MetadataSnapshot> snapshot;
    // The fields whose values differ between the start and the record now; empty for another
    // record or without a start.
    MetadataFieldSet changedFields(const MediaEntity& media) const;
};

class MediaMetadataViewModel : public QObject,
                               public PendingEditFlushing,
                               public std::enable_shared_from_this<MediaMetadataViewModel> {
    Q_OBJECT
    Q_PROPERTY(bool isBatchMode READ isBatchMode NOTIFY changed)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
    Q_PROPERTY(bool hasPendingEdit READ hasPendingEdit NOTIFY changed)
    Q_PROPERTY(bool showsSavedIndicator READ showsSavedIndicator NOTIFY changed)
    Q_PROPERTY(QString saveFailure READ saveFailure NOTIFY changed)
    Q_PROPERTY(bool isLoadingBatchFields READ isLoadingBatchFields NOTIFY changed)
public:
    static constexpr FeedClock::Duration saveDebounceDelay{500};
    static constexpr FeedClock::Duration savedIndicatorDuration{1500};
    // Batches of more ids than this are read in the background.
    static constexpr int synchronousReadLimit = 1000;

    // One record's single undo step: restore is written back by undo, inverse by redo.
    struct SingleUndo {
        QString actionName;
        QUuid imageID;
        MetadataSnapshot restore;
        MetadataSnapshot inverse;
    };
    // A batch write's undo record, filled when the write has run.
    struct BatchUndoRecord {
        std::vector<QUuid> imageIDs;
        bool failed = false;
        MediaService::SnapshotMap perImageSnapshots;
        MetadataSnapshot batchSnapshot;
    };

    // The model lives in a shared pointer (the window holds it weakly as its flusher).
    static std::shared_ptr<MediaMetadataViewModel> make(MediaService& mediaService,
                                                        std::shared_ptr<FeedClock> clock = FeedClock::system());
    ~MediaMetadataViewModel() override;

    // Wiring, called by the view.
    void setUndoStack(QUndoStack* stack);
    QUndoStack* undoStack() const;
    // Wires the model to the window once; a second call while the window lives does nothing.
    void attach(ProjectWindowState& window);
    ProjectWindowState* windowState() const;
    void loadInitialSelection();

    // Edits: the view sets a value and then calls fieldDidChange().
    const EditFieldValues& currentFieldValues() const { return values_; }
    void setText(MetadataField field, const std::string& text);
    void setSteps(int steps);
    void setStepsBatch(int steps);
    void setGuidanceScale(double value);
    void setDenoise(double value);
    void fieldDidChange();

    // Edit mode and the file name.
    bool isEditing() const { return isEditing_; }
    void beginEditing();
    void endEditing();
    bool canRevert() const;
    void revertEdits();
    const std::string& editedFileName() const { return editedFileName_; }
    void setEditedFileName(const std::string& name);
    std::optional<std::string> pendingFileNameMessage() const;
    void commitFileNameEdit(bool registerUndo, bool showErrors);
    bool hasPendingRename() const { return pendingRename_.has_value(); }

    // Flushing.
    void commitPendingEdits() override;
    void handleFlushNotification();
    // An edit waits for its pause, or its save failed and it waits to be saved again (by the next
    // change, a flush or the record being left).
    bool hasPendingEdit() const { return saveTimer_ != 0 || !saveFailure_.isEmpty(); }
    // Why the last save of the shown record's edit failed ("Not enough disk space.", ...); empty
    // once it was saved or when nothing failed.
    const QString& saveFailure() const { return saveFailure_; }
    bool showsSavedIndicator() const { return showsSavedIndicator_; }

    // Batch mode.
    bool isBatchMode() const { return isBatchMode_; }
    const QSet<QUuid>& selectedMediaIDs() const { return selectedMediaIDs_; }
    const std::map<MetadataField, BatchFieldState>& batchFieldStates() const { return batchFieldStates_; }
    const MetadataFieldSet& stagedBatchFields() const { return stagedBatchFields_; }
    bool isLoadingBatchFields() const { return isLoadingBatchFields_; }
    bool isMixedAndUnstaged(MetadataField field) const;
    bool hasStagedBatchEdits() const { return isBatchMode_ && !stagedBatchFields_.empty(); }
    bool isBatchBusy() const;
    std::vector<QUuid> batchTargetIDs() const;
    bool applyStagedBatchEdits();
    void reloadBatchFields();
    MetadataSnapshot stagedBatchSnapshot() const;
    // The running background batch read, when there is one (tests wait on it).
    std::optional<QFuture<void>> batchLoad() const { return batchLoad_; }

    // What is shown.
    const std::shared_ptr<MediaEntity>& selectedMedia() const { return selectedMedia_; }
    const MetadataFieldSet& userEditedFields() const { return userEditedFields_; }
    const std::map<MetadataField, std::string>& fileValues() const { return fileValues_; }
    std::vector<std::shared_ptr<MediaEntity>> targetMedia() const;
    const std::string& fileName() const { return fileName_; }
    const std::string& fileSizeFormatted() const { return fileSizeFormatted_; }
    const std::string& sourcePlatform() const { return sourcePlatform_; }
    const std::string& originalPrompt() const { return originalPrompt_; }
    const std::string& aspectRatio() const { return aspectRatio_; }
    const std::optional<QDateTime>& createdAt() const { return createdAt_; }
    const std::optional<QDateTime>& fileDate() const { return fileDate_; }
    double duration() const { return duration_; }
    double frameRate() const { return frameRate_; }
    const std::string& codec() const { return codec_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::string dimensionsText() const;
    std::string durationText() const;
    std::string frameRateText() const;
    std::string codecText() const;

    // The snapshot of the single-record edits that differ from the loaded values, texts trimmed.
    MetadataSnapshot pendingChangesSnapshot() const;
    void handle(const MetadataPanelEvent& event);

Q_SIGNALS:
    // Anything the view shows changed.
    void changed();

private:
    MediaMetadataViewModel(MediaService& mediaService, std::shared_ptr<FeedClock> clock);

    void startObserving();
    void settledSelectionChanged();
    void selectedMediaDidSettle(const std::shared_ptr<MediaEntity>& media);
    void selectedIDsDidSettle(const QSet<QUuid>& ids);
    void clampFieldValues();
    void beginEditSession();
    void syncRatingAndLabel();
    void scheduleSave(const std::shared_ptr<MediaEntity>& media);
    void cancelSave();
    void performDebouncedSave(const std::shared_ptr<MediaEntity>& media);
    void saveNow(const std::shared_ptr<MediaEntity>& media, bool showsIndicator);
    // The write; the failure of a write made at once (one queued behind the window's batch writes
    // reports nothing here).
    std::optional<SaveFailure> writeSnapshot(const MetadataSnapshot& snapshot, const std::shared_ptr<MediaEntity>& media);
    void showSavedIndicator();
    void registerSingleUndo(const SingleUndo& step);
    void resetBaseline();
    void resetBaselines();
    void endEditSession();

    void loadFields(const std::shared_ptr<MediaEntity>& media);
    void refreshEditMarks(const std::vector<MediaService::BatchFieldValues>* batchValues);

    void enterBatchMode(const QSet<QUuid>& ids);
    void exitBatchMode();
    void stageChangedBatchFields();
    void stageFieldValues(const MetadataFieldSet& fields, const EditFieldValues& values);
    void loadBatchFields(const QSet<QUuid>& ids, std::function<void()> completion);
    void applyBatchValues(const std::vector<MediaService::BatchFieldValues>& values);

    void prepareForUndo(const QSet<QUuid>& ids);
    void reloadFromStore(const MetadataFieldSet& changedFields);
    void reloadAfterSingleUndo(const QUuid& id);
    void reloadAfterBatchUndo(const std::vector<QUuid>& ids);
    void savePendingEditWithoutUndo();
    void applyOwedReload(const MetadataFieldSet& keeping);
    void restoreFields(const MetadataFieldSet& fields, const EditFieldValues& values);
    void syncFileNameEditIfUnchanged();
    QSet<QUuid> currentSelectionIDs() const;
    std::optional<std::string> validatedNewFileName(const MediaEntity& media, const std::string& currentBaseName,
                                                    bool showErrors);
    void announce() { Q_EMIT changed(); }

    MediaService& mediaService_;
    std::shared_ptr<FeedClock> clock_;
    QPointer<ProjectWindowState> window_;
    QPointer<QUndoStack> undoStack_;
    std::vector<QMetaObject::Connection> connections_;
    std::unique_ptr<MediaChangeSubscription> changeFeed_;
    bool hasSettledOnce_ = false;
    std::shared_ptr<MediaEntity> lastSettledMedia_;
    QSet<QUuid> lastSettledIDs_;

    EditFieldValues values_;
    EditFieldValues loadedFieldValues_;
    EditFieldValues lastObservedFieldValues_;
    FeedClock::TimerId saveTimer_ = 0;
    FeedClock::TimerId savedIndicatorTimer_ = 0;
    bool showsSavedIndicator_ = false;
    QString saveFailure_;
    std::shared_ptr<MediaEntity> selectedMedia_;
    MetadataFieldSet userEditedFields_;
    std::map<MetadataField, std::string> fileValues_;
    bool hasActiveEditSession_ = false;
    bool reloadOwed_ = false;
    std::optional<MetadataSnapshot> preEditSnapshot_;

    bool isBatchMode_ = false;
    QSet<QUuid> selectedMediaIDs_;
    std::map<MetadataField, BatchFieldState> batchFieldStates_;
    MetadataFieldSet stagedBatchFields_;
    bool isLoadingBatchFields_ = false;
    std::uint64_t batchLoadGeneration_ = 0;
    std::optional<QFuture<void>> batchLoad_;
    // The edit marks of the last batch load, for large batches, which are never read on this thread.
    MetadataFieldSet lastBatchMarks_;

    bool isEditing_ = false;
    MetadataEditStart editStart_;
    std::string editedFileName_;
    std::optional<std::string> fileNameAtEditStart_;
    std::optional<std::pair<QUuid, std::string>> pendingRename_;

    std::string aspectRatio_;
    std::optional<QDateTime> createdAt_;
    std::string originalPrompt_;
    std::string sourcePlatform_;
    std::string fileName_;
    std::string fileSizeFormatted_;
    std::optional<QDateTime> fileDate_;
    double duration_ = 0;
    double frameRate_ = 0;
    std::string codec_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
