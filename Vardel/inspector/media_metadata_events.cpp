// What the metadata inspector does with the window's panel events, its reloads from the store
// (never over what the user is typing: a reload during an edit session is owed until the save),
// and the file-name edit with its rename request.

#include "Vardel/fileops/file_failure_reason.h"
#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/inspector/media_metadata_view_model.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/support/queued_continuation.h"

#include <QUndoStack>

#include <filesystem>

namespace vardel {

namespace {

std::string baseNameOf(const std::string& relativePath) {
    return std::filesystem::path(relativePath).filename().stem().string();
}

}  // namespace

void MediaMetadataViewModel::handle(const MetadataPanelEvent& event) {
    if (const auto* e = event.as<MetadataPanelEvent::PrepareForUndo>()) prepareForUndo(e->ids);
    else if (const auto* e = event.as<MetadataPanelEvent::ReloadFromStore>()) reloadFromStore(e->revertedFields);
    else if (const auto* e = event.as<MetadataPanelEvent::ReloadAfterSingleUndo>()) reloadAfterSingleUndo(e->imageID);
    else if (const auto* e = event.as<MetadataPanelEvent::ReloadAfterBatchUndo>()) reloadAfterBatchUndo(e->ids);
    else if (event.as<MetadataPanelEvent::SavePendingEditWithoutUndo>()) savePendingEditWithoutUndo();
    else if (const auto* e = event.as<MetadataPanelEvent::FileRenamed>()) {
        if (selectedMedia_ && selectedMedia_->id() == e->mediaID) {
            fileName_ = e->fileName.toStdString();
            if (isEditing_) {
                const std::string base = e->baseName.toStdString();
                // A name typed since the rename was asked for stays in the field.
                if (!fileNameAtEditStart_ || editedFileName_ == *fileNameAtEditStart_) editedFileName_ = base;
                fileNameAtEditStart_ = base;
            }
        }
    }
    announce();
}

void MediaMetadataViewModel::savePendingEditWithoutUndo() {
    if (isEditing_) commitFileNameEdit(false, false);
    if (hasPendingEdit()) {
        preEditSnapshot_.reset();
        commitPendingEdits();
    }
}

void MediaMetadataViewModel::prepareForUndo(const QSet<QUuid>& ids) {
    if (isEditing_) commitFileNameEdit(false, false);
    if (currentSelectionIDs() != ids) savePendingEditWithoutUndo();
    cancelSave();
    endEditSession();
    resetBaseline();
    if (!isBatchMode_) refreshEditMarks(nullptr);
}

void MediaMetadataViewModel::reloadAfterSingleUndo(const QUuid& id) {
    if (isBatchMode_ || !selectedMedia_ || selectedMedia_->id() != id) return;
    loadFields(selectedMedia_);
    resetBaselines();
}

void MediaMetadataViewModel::reloadAfterBatchUndo(const std::vector<QUuid>& ids) {
    if (!isBatchMode_) return;
    bool touches = false;
    for (const auto& id : ids)
        if (selectedMediaIDs_.contains(id)) {
            touches = true;
            break;
        }
    if (!touches) return;
    loadBatchFields(selectedMediaIDs_, {});
    resetBaselines();
}

void MediaMetadataViewModel::reloadFromStore(const MetadataFieldSet& changedFields) {
    syncFileNameEditIfUnchanged();
    if (hasActiveEditSession_) {
        reloadOwed_ = true;
        refreshEditMarks(nullptr);
        announce();
        return;
    }
    const EditFieldValues remembered = values_;
    if (isBatchMode_) {
        MetadataFieldSet keep;
        for (auto field : stagedBatchFields_)
            if (!changedFields.count(field)) keep.insert(field);
        std::weak_ptr<bool> alive = alive_;
        loadBatchFields(selectedMediaIDs_, [this, alive, keep, remembered] {
            if (!alive.expired()) stageFieldValues(keep, remembered);
        });
        resetBaselines();
        announce();
        return;
    }
    loadFields(selectedMedia_);
    // Spaces and line breaks typed at the ends of a saved text survive a reload of that text.
    for (auto field : kTextFields)
        if (inspector_texts::trimmed(*remembered.text(field)) == *values_.text(field))
            *values_.text(field) = *remembered.text(field);
    resetBaselines();
    announce();
}

void MediaMetadataViewModel::applyOwedReload(const MetadataFieldSet& keeping) {
    if (!reloadOwed_ || isBatchMode_ || !selectedMedia_ || !isLive(selectedMedia_.get())) return;
    const EditFieldValues remembered = values_;
    loadFields(selectedMedia_);
    restoreFields(keeping, remembered);
    resetBaselines();
}

void MediaMetadataViewModel::restoreFields(const MetadataFieldSet& fields, const EditFieldValues& values) {
    for (auto field : fields) {
        if (const auto* text = values.text(field)) *values_.text(field) = *text;
        else if (field == MetadataField::steps) values_.steps = values.steps;
        else if (field == MetadataField::guidanceScale) values_.guidanceScale = values.guidanceScale;
        else if (field == MetadataField::denoise) values_.denoise = values.denoise;
    }
}

void MediaMetadataViewModel::syncFileNameEditIfUnchanged() {
    if (!isEditing_ || !selectedMedia_ || !isLive(selectedMedia_.get()) || !fileNameAtEditStart_) return;
    if (editedFileName_ != *fileNameAtEditStart_) return;
    const std::string base = baseNameOf(selectedMedia_->relativePath());
    editedFileName_ = base;
    fileNameAtEditStart_ = base;
}

QSet<QUuid> MediaMetadataViewModel::currentSelectionIDs() const {
    if (selectedMedia_) return {selectedMedia_->id()};
    return {};
}

// The file name ------------------------------------------------------------------------------------

std::optional<std::string> MediaMetadataViewModel::pendingFileNameMessage() const {
    if (!selectedMedia_) return std::nullopt;
    const std::string name = inspector_texts::trimmed(editedFileName_);
    const std::string compared = fileNameAtEditStart_.value_or(baseNameOf(selectedMedia_->relativePath()));
    if (name == compared) return std::nullopt;
    std::string extension = std::filesystem::path(selectedMedia_->relativePath()).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return fileNameValidationMessage(name, extension);
}

std::optional<std::string> MediaMetadataViewModel::validatedNewFileName(const MediaEntity& media,
                                                                        const std::string& currentBaseName,
                                                                        bool showErrors) {
    const std::string name = inspector_texts::trimmed(editedFileName_);
    if (name == currentBaseName || name == fileNameAtEditStart_.value_or(currentBaseName)) return std::nullopt;
    const auto problem = inspector_texts::fileNameProblem(name);
    if (!problem) return name;
    if (!showErrors || name.empty()) return std::nullopt;
    if (window_) window_->presentAlert(AppAlert{AppAlert::RenameFileFailed{media.fileName(), FileFailureReason(*problem)}});
    return std::nullopt;
}

void MediaMetadataViewModel::commitFileNameEdit(bool registerUndo, bool showErrors) {
    const auto media = selectedMedia_;
    if (!media || !media->project()) return;
    const std::string current = baseNameOf(media->relativePath());
    const auto name = validatedNewFileName(*media, current, showErrors);
    if (!name || !window_) return;
    if (pendingRename_ && pendingRename_->first == media->id() && pendingRename_->second == *name) return;
    pendingRename_ = std::make_pair(media->id(), *name);
    QUndoStack* stack = registerUndo ? undoStack_.data() : nullptr;
    std::weak_ptr<bool> alive = alive_;
    const QUuid id = media->id();
    const std::string requested = *name;
    thenQueued(window_->renameMediaFile(id, requested, stack), this, [this, alive, id, requested] {
        if (alive.expired()) return;
        if (pendingRename_ && pendingRename_->first == id && pendingRename_->second == requested) pendingRename_.reset();
        announce();
    });
}

}  // namespace vardel
