// Batch mode of the metadata inspector: entering and leaving it, the field states and shared
// values of a selection, staging, Apply as one queued write with its undo step, and Discard.

#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/inspector/media_metadata_view_model.h"
#include "Vardel/inspector/metadata_undo.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_write_queue.h"

#include <QCoreApplication>
#include <QUndoStack>

#include <set>

namespace vardel {

namespace {

const std::string kMixedLabel(1, '\0');

}  // namespace

void MediaMetadataViewModel::enterBatchMode(const QSet<QUuid>& ids) {
    isEditing_ = false;
    commitPendingEdits();
    endEditSession();
    resetBaseline();
    selectedMediaIDs_ = ids;
    isBatchMode_ = true;
    loadBatchFields(ids, {});
    resetBaselines();
    announce();
}

void MediaMetadataViewModel::exitBatchMode() {
    ++batchLoadGeneration_;
    batchLoad_.reset();
    isLoadingBatchFields_ = false;
    commitPendingEdits();
    endEditSession();
    resetBaseline();
    selectedMediaIDs_.clear();
    isBatchMode_ = false;
    stagedBatchFields_.clear();
    batchFieldStates_.clear();
    lastBatchMarks_.clear();
    values_.stepsBatch = 0;
    selectedMedia_ = window_ ? window_->selection().settledShownMedia() : nullptr;
    loadFields(selectedMedia_);
    resetBaselines();
    announce();
}

std::vector<QUuid> MediaMetadataViewModel::batchTargetIDs() const {
    const QSet<QUuid>& ids = window_ ? window_->selection().settledSelectedMediaIDs() : selectedMediaIDs_;
    return {ids.begin(), ids.end()};
}

void MediaMetadataViewModel::stageChangedBatchFields() {
    const EditFieldValues now = values_;
    const EditFieldValues before = lastObservedFieldValues_;
    lastObservedFieldValues_ = now;
    for (auto field : kTextFields)
        if (*now.text(field) != *before.text(field)) stagedBatchFields_.insert(field);
    if (now.stepsBatch != before.stepsBatch) stagedBatchFields_.insert(MetadataField::steps);
    if (!(now.guidanceScale == before.guidanceScale)) stagedBatchFields_.insert(MetadataField::guidanceScale);
    if (!(now.denoise == before.denoise)) stagedBatchFields_.insert(MetadataField::denoise);
    // A mixed text typed back to the blank it showed is no edit: staged, it would empty the field
    // on every record.
    for (auto field : kTextFields) {
        const auto state = batchFieldStates_.find(field);
        if (state != batchFieldStates_.end() && state->second == BatchFieldState::mixed && now.text(field)->empty())
            stagedBatchFields_.erase(field);
    }
}

bool MediaMetadataViewModel::isMixedAndUnstaged(MetadataField field) const {
    if (!isBatchMode_) return false;
    const auto state = batchFieldStates_.find(field);
    return state != batchFieldStates_.end() && state->second == BatchFieldState::mixed &&
           !stagedBatchFields_.count(field);
}

bool MediaMetadataViewModel::isBatchBusy() const {
    if (isLoadingBatchFields_) return true;
    return window_ && window_->writeQueue().batchWritesInFlight() > 0;
}

bool MediaMetadataViewModel::applyStagedBatchEdits() {
    if (isBatchMode_) {
        stageChangedBatchFields();
        clampFieldValues();
    }
    if (!hasStagedBatchEdits() || isBatchBusy() || !window_) {
        announce();
        return false;
    }
    ProjectWindowState& window = *window_;
    const std::vector<QUuid> ids = batchTargetIDs();
    const MetadataSnapshot staged = stagedBatchSnapshot();
    const QUuid projectID = window.activeProjectID();
    auto record = std::make_shared<BatchUndoRecord>();
    record->imageIDs = ids;
    record->batchSnapshot = staged;
    if (auto* telemetry = window.services().telemetry ? window.services().telemetry() : nullptr)
        telemetry->recordFeatureUse(TelemetryFeature::batchAction);
    if (undoStack_) metadata_undo::registerBatch(window, undoStack_.data(), record);
    MediaService* media = &mediaService_;
    std::weak_ptr<bool> alive = alive_;
    QPointer<ProjectWindowState> guard(&window);
    window.writeQueue().enqueueBatchWrite(
        [media, ids, projectID, staged, record, alive, guard, this]() -> QFuture<void> {
            return media->applyBatchMetadata(staged, ids, projectID)
                .then(QCoreApplication::instance(),
                      [record, alive, guard, this, count = ids.size()](
                          const std::optional<MediaService::SnapshotMap>& result) {
                          if (result) {
                              record->perImageSnapshots = *result;
                              record->imageIDs = std::vector<QUuid>(result->keyBegin(), result->keyEnd());
                          } else {
                              record->failed = true;
                              AppLogger::coreData().error("Batch metadata write failed; its undo step does nothing");
                              if (guard)
                                  guard->setStatusToast(StatusToast(
                                      QStringLiteral("The changes could not be saved to the %1 items.").arg(count),
                                      false, std::nullopt, false, std::nullopt));
                          }
                          if (!alive.expired()) reloadBatchFields();
                      });
        },
        "batch metadata");
    announce();
    return true;
}

void MediaMetadataViewModel::reloadBatchFields() {
    if (!isBatchMode_) return;
    const auto ids = batchTargetIDs();
    loadBatchFields(QSet<QUuid>(ids.begin(), ids.end()), {});
    resetBaselines();
    announce();
}

void MediaMetadataViewModel::stageFieldValues(const MetadataFieldSet& fields, const EditFieldValues& values) {
    for (auto field : fields) {
        if (const auto* text = values.text(field)) *values_.text(field) = *text;
        else if (field == MetadataField::steps) values_.stepsBatch = values.stepsBatch;
        else if (field == MetadataField::guidanceScale) values_.guidanceScale = values.guidanceScale;
        else if (field == MetadataField::denoise) values_.denoise = values.denoise;
    }
    stagedBatchFields_ = fields;
}

void MediaMetadataViewModel::loadBatchFields(const QSet<QUuid>& ids, std::function<void()> completion) {
    stagedBatchFields_.clear();
    const std::uint64_t generation = ++batchLoadGeneration_;
    batchLoad_.reset();
    const std::vector<QUuid> list(ids.begin(), ids.end());
    if (ids.size() <= synchronousReadLimit) {
        isLoadingBatchFields_ = false;
        applyBatchValues(list.empty() ? std::vector<MediaService::BatchFieldValues>()
                                      : mediaService_.batchFieldValuesNow(list));
        if (completion) completion();
        return;
    }
    applyBatchValues({});
    isLoadingBatchFields_ = true;
    std::weak_ptr<bool> alive = alive_;
    batchLoad_ = mediaService_.batchFieldValues(list).then(
        this, [this, alive, generation, ids, completion](const std::vector<MediaService::BatchFieldValues>& values) {
            if (alive.expired() || generation != batchLoadGeneration_) return;
            isLoadingBatchFields_ = false;
            batchLoad_.reset();
            if (!isBatchMode_ || selectedMediaIDs_ != ids) {
                announce();
                return;
            }
            applyBatchValues(values);
            if (completion) completion();
            resetBaselines();
            announce();
        });
}

void MediaMetadataViewModel::applyBatchValues(const std::vector<MediaService::BatchFieldValues>& values) {
    if (values.empty()) {
        loadFields(nullptr);
        values_.stepsBatch = 0;
        batchFieldStates_.clear();
        return;
    }
    const auto textOf = [](const MediaService::BatchFieldValues& v, MetadataField field) -> const std::optional<std::string>& {
        switch (field) {
        case MetadataField::prompt: return v.prompt;
        case MetadataField::negativePrompt: return v.negativePrompt;
        case MetadataField::sampler: return v.sampler;
        case MetadataField::scheduler: return v.scheduler;
        case MetadataField::seed: return v.seed;
        default: return v.model;
        }
    };
    std::map<MetadataField, BatchFieldState> states;
    for (auto field : kTextFields) {
        std::set<std::string> distinct;
        for (const auto& v : values) {
            distinct.insert(textOf(v, field).value_or(std::string()));
            if (distinct.size() > 1) break;
        }
        if (distinct.size() == 1) {
            const std::string& only = *distinct.begin();
            states[field] = only.empty() ? BatchFieldState::allEmpty : BatchFieldState::uniform;
            *values_.text(field) = only;
        } else {
            states[field] = BatchFieldState::mixed;
            values_.text(field)->clear();
        }
    }
    // Numbers compare as numbers: 0.0 and -0.0 are one value; a NaN differs from everything.
    const auto numberState = [&](auto get) {
        const auto first = get(values.front());
        bool mixed = false;
        for (const auto& v : values)
            if (!(get(v) == first)) {
                mixed = true;
                break;
            }
        if (mixed) return BatchFieldState::mixed;
        return first == 0 ? BatchFieldState::allEmpty : BatchFieldState::uniform;
    };
    states[MetadataField::steps] = numberState([](const auto& v) { return v.steps; });
    states[MetadataField::guidanceScale] = numberState([](const auto& v) { return v.guidanceScale; });
    states[MetadataField::denoise] = numberState([](const auto& v) { return v.denoise; });
    batchFieldStates_ = states;
    values_.stepsBatch = states[MetadataField::steps] == BatchFieldState::mixed ? -1 : values.front().steps;
    values_.guidanceScale =
        states[MetadataField::guidanceScale] == BatchFieldState::mixed ? -1.0 : values.front().guidanceScale;
    values_.denoise = states[MetadataField::denoise] == BatchFieldState::mixed ? -1.0 : values.front().denoise;

    std::set<std::int16_t> ratings;
    std::set<std::string> labels;
    for (const auto& v : values) {
        ratings.insert(v.rating);
        labels.insert(v.colorLabel.value_or(std::string()));
    }
    values_.rating = ratings.size() == 1 ? *ratings.begin() : -1;
    values_.colorLabel = labels.size() == 1 ? *labels.begin() : kMixedLabel;

    aspectRatio_.clear();
    originalPrompt_.clear();
    sourcePlatform_.clear();
    fileName_.clear();
    fileSizeFormatted_.clear();
    codec_.clear();
    createdAt_.reset();
    fileDate_.reset();
    duration_ = frameRate_ = 0;
    refreshEditMarks(&values);
}

MetadataSnapshot MediaMetadataViewModel::stagedBatchSnapshot() const {
    MetadataSnapshot out;
    const auto text = [&](MetadataField field, std::optional<std::string>& slot) {
        if (stagedBatchFields_.count(field)) slot = inspector_texts::trimmed(*values_.text(field));
    };
    text(MetadataField::prompt, out.prompt);
    text(MetadataField::negativePrompt, out.negativePrompt);
    text(MetadataField::sampler, out.sampler);
    text(MetadataField::scheduler, out.scheduler);
    text(MetadataField::seed, out.seed);
    text(MetadataField::model, out.model);
    if (stagedBatchFields_.count(MetadataField::steps)) out.steps = values_.stepsBatch < 1 ? 0 : values_.stepsBatch;
    const auto positive = [](double v) { return v > 0 ? v : 0.0; };
    if (stagedBatchFields_.count(MetadataField::guidanceScale)) out.guidanceScale = positive(values_.guidanceScale);
    if (stagedBatchFields_.count(MetadataField::denoise)) out.denoise = positive(values_.denoise);
    return out;
}

}  // namespace vardel
