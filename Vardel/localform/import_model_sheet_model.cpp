/*
 * Guides the import of a user-chosen folder into the store and reports its outcome. Choosing a
 * family or a folder resets earlier results, canImport combines the conditions, and startImport
 * hands the folder to the store. The outcome arrives on two paths: the continuation of the store's
 * future, and followState, which watches the store's state changes and so also covers work this
 * object did not start. Both write the same finished flag and error, and changed tells listeners
 * to read again.
 */
#include "Vardel/localform/import_model_sheet_model.h"
#include "Vardel/support/byte_count_text.h"

#include "Vardel/local/local_generation_timing.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/support/queued_continuation.h"

#include <QCoreApplication>

#include <algorithm>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;

namespace {

using Kind = LocalModelState::Kind;

bool isBusy(const std::optional<LocalModelState>& s) {
    return s && (s->kind == Kind::downloading || s->kind == Kind::importing || s->kind == Kind::verifying ||
                 s->kind == Kind::converting || s->kind == Kind::validating);
}

}  // namespace

fs::path nearestExistingFolder(const fs::path& path) {
    fs::path p = path;
    // The error code overload keeps a failing check from throwing. With /a/b/c where only /a
    // exists, the loop tries /a/b and stops at /a. A path of one component is returned even if it
    // does not exist.
    std::error_code ec;
    while (!fs::exists(p, ec) && std::distance(p.begin(), p.end()) >= 2) p = p.parent_path();
    return p;
}

ImportModelSheetModel::ImportModelSheetModel(LocalModelStoreReading* store, std::optional<ImportableModelFamily> family,
                                             QObject* parent)
    : QObject(parent), store_(store), family_(family ? *family : ImportableModelFamily::all().front()),
      choosesFamily_(!family) {
    for (auto signal : {&LocalModelStoreReading::statesChanged, &LocalModelStoreReading::reservationChanged,
                        &LocalModelStoreReading::lastConversionErrorChanged, &LocalModelStoreReading::storageBytesChanged,
                        &LocalModelStoreReading::importedInfoChanged, &LocalModelStoreReading::modelUseChanged})
        connect(store, signal, this, &ImportModelSheetModel::changed);
    // Connected after the forwarding above, so with direct delivery changed is emitted before
    // followState updates the outcome; followState emits it again when a run it was following
    // moves on.
    connect(store, &LocalModelStoreReading::statesChanged, this, [this] { followState(currentState()); });
    // Takes the present state as the baseline, so work already running is followed to its end.
    followState(currentState());
    error_ = conversionErrorOf(family_.id);
    refreshAvailableBytes();
}

std::optional<LocalModelState> ImportModelSheetModel::stateOf(const std::string& id) const {
    if (!store_) return std::nullopt;
    const auto states = store_->states();
    const auto it = states.find(id);
    return it == states.end() ? std::nullopt : std::optional<LocalModelState>(it->second);
}

std::optional<std::string> ImportModelSheetModel::conversionErrorOf(const std::string& id) const {
    if (!store_) return std::nullopt;
    const auto errors = store_->lastConversionError();
    const auto it = errors.find(id);
    return it == errors.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void ImportModelSheetModel::setError(std::optional<std::string> error) {
    error_ = std::move(error);
    Q_EMIT changed();
}

std::int64_t ImportModelSheetModel::requiredBytes() const {
    return familyBytes + (store_ ? store_->diskSpaceMargin() : 0);
}

std::optional<LocalModelState> ImportModelSheetModel::currentState() const {
    return stateOf(family_.id);
}

bool ImportModelSheetModel::isImporting() const {
    const auto s = currentState();
    return s && (s->kind == Kind::converting || s->kind == Kind::validating);
}

// The checks run in order and only the first failing one is reported. A missing store gives no
// reason here; canImport tests for it separately.
std::optional<std::string> ImportModelSheetModel::unavailableReason() const {
    if (!store_) return std::nullopt;
    if (!store_->isAppleSilicon())
        return LocalModelStoreError::description(LocalModelStoreError::Case::requiresAppleSilicon);
    if (!store_->hasWorkerRuntime())
        return LocalModelStoreError::description(LocalModelStoreError::Case::requiresNewerMacOS);
    if (!store_->canImportModels()) return std::string("This build cannot import models");
    return std::nullopt;
}

std::string ImportModelSheetModel::freeSpaceText() const {
    const std::string required = fileSizeText(requiredBytes());
    const std::string available = fileSizeText(availableBytes_);
    if (availableBytes_ >= requiredBytes()) return "Needs about " + required + " free; " + available + " available.";
    return "Needs about " + required + " free, but only " + available + " is available.";
}

// A download of this same family counts as other work too, because isImporting covers only
// converting and validating.
bool ImportModelSheetModel::otherWorkInProgress() const {
    return store_ && store_->reservation().has_value() && !isImporting();
}

bool ImportModelSheetModel::modelsInUse() const {
    return store_ && !store_->modelIDsInUse().empty();
}

std::optional<ImportProgress> ImportModelSheetModel::progress() const {
    const auto s = currentState();
    if (!s) return std::nullopt;
    if (s->kind == Kind::converting) {
        // The floor of 1 avoids dividing by zero when the total is 0: 0 of 0 gives 0 / 1 = 0,
        // while 3 of 4 billion bytes gives 0.75.
        const double total = std::max(1.0, double(s->totalBytes));
        // A count past its total (a file that grew while it was read) stays at a full bar.
        const double fraction = std::clamp(double(s->completedBytes) / total, 0.0, 1.0);
        return ImportProgress{"Preparing for this computer: " + fileSizeText(s->completedBytes) + " of " +
                                  fileSizeText(s->totalBytes),
                              fraction, false};
    }
    if (s->kind == Kind::validating) return ImportProgress{"Checking files\xE2\x80\xA6", 0, true};
    return std::nullopt;
}

bool ImportModelSheetModel::canImport() const {
    return store_ && !unavailableReason() && folder_ && !folderProblem_ && availableBytes_ >= requiredBytes() &&
           !isImporting() && !store_->reservation() && store_->modelIDsInUse().empty();
}

void ImportModelSheetModel::selectFamily(const std::string& id) {
    if (isImporting() || id == family_.id) return;
    const auto* found = ImportableModelFamily::familyWithID(id);
    if (!found) return;
    family_ = *found;
    folder_.reset();
    folderProblem_.reset();
    error_ = conversionErrorOf(id);
    isFinished_ = false;
    // Starting from the new family's state keeps the old family's last state from being read as
    // part of a run of the new one.
    lastState_ = stateOf(id);
    infoAtStart_.reset();
    Q_EMIT changed();
}

void ImportModelSheetModel::chooseFolder(const fs::path& folder) {
    folder_ = folder;
    error_.reset();
    refreshAvailableBytes();
    isFinished_ = false;
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    // A missing path also sets the error code, so it is excluded here and gets its own message
    // below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        folderProblem_ = "The folder is empty or cannot be read.";  // a link that cannot be followed, a loop
    } else if (!fs::exists(status)) {
        folderProblem_ = "The folder could not be found.";
    } else if (!fs::is_directory(status)) {
        folderProblem_ = "Choose the folder that holds the model's files, not a single file.";
    } else {
        std::error_code listing;
        fs::directory_iterator it(folder, listing);
        // An iterator equal to the end means no entries. One entry of any kind is enough; whether
        // the files form a model is not checked here.
        folderProblem_ = listing || it == fs::directory_iterator() ? std::optional<std::string>("The folder is empty or cannot be read.")
                                                                   : std::nullopt;
    }
    Q_EMIT changed();
}

void ImportModelSheetModel::refreshAvailableBytes() {
    if (!store_) return;
    availableBytes_ = store_->availableCapacity(nearestExistingFolder(store_->rootDirectory()));
    Q_EMIT changed();
}

QFuture<void> ImportModelSheetModel::startImport() {
    if (!canImport() || !folder_) return {};
    error_.reset();
    Q_EMIT changed();
    // The continuation holds the model until the store's import ends, whether or not the sheet is open.
    QPointer<ImportModelSheetModel> self(this);
    return thenQueued(store_->importModel(family_.id, *folder_), QCoreApplication::instance(), [self](QFuture<void> done) {
        if (!self) return;
        try {
            // Rethrows what the import stored in the future. A cancellation has its own handler,
            // so here it sets neither an error nor the finished flag.
            done.waitForFinished();
            self->isFinished_ = true;
        } catch (const LocalModelImportCancelled&) {
        } catch (const std::exception& e) {
            self->error_ = std::string(e.what());
        }
        // Also emits changed, which publishes the flag or error set above.
        self->refreshAvailableBytes();
    });
}

void ImportModelSheetModel::cancelImport() {
    if (store_) store_->cancelConversion(family_.id);
}

void ImportModelSheetModel::followState(const std::optional<LocalModelState>& state) {
    if (!isBusy(lastState_)) {
        if (isBusy(state)) {
            const auto info = store_ ? store_->importedInfo() : std::map<std::string, ImportedModelInfo>{};
            const auto it = info.find(family_.id);
            // Keeps the family's import record from before the run, to compare with when it ends.
            infoAtStart_ = it == info.end() ? std::nullopt : std::optional<ImportedModelInfo>(it->second);
        }
        lastState_ = state;
        return;
    }
    if (state && state->kind == Kind::failed) {
        error_ = state->message;
        refreshAvailableBytes();
    } else if (state && state->kind == Kind::ready) {
        const auto info = store_ ? store_->importedInfo() : std::map<std::string, ImportedModelInfo>{};
        const auto it = info.find(family_.id);
        const auto now = it == info.end() ? std::nullopt : std::optional<ImportedModelInfo>(it->second);
        // Ready alone does not prove success, since a model imported earlier may still be there
        // after a run that failed. Only a changed record counts as finished; an unchanged one
        // shows the store's conversion error, if it has one.
        if (now != infoAtStart_) {
            isFinished_ = true;
            refreshAvailableBytes();
        } else {
            error_ = conversionErrorOf(family_.id);
        }
    }
    // Moving from one busy state to another, such as converting to validating, reaches this point
    // with infoAtStart_ still from the start of the run.
    lastState_ = state;
    Q_EMIT changed();
}

}  // namespace vardel

#include "moc_import_model_sheet_model.cpp"
