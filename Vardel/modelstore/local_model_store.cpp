/*
 * Keeps the published state of the local models in step with their folders on disk, and runs
 * refresh, removal, verification and export. An operation makes its checks on the calling thread,
 * claims the model, and hands the file work to storagePool_ or workPool_; a continuation queued
 * back to the store publishes the outcome. Two guards hold this together. reservation_ admits one
 * exclusive operation at a time, and storageEpoch_ rises when a claim begins, changes or ends, so
 * that a disk scan which overlapped it is dropped and repeated.
 */
#include "Vardel/modelstore/local_model_store.h"

#include "Vardel/modelstore/local_model_store_tasks.h"

#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/model_listing.h"
#include "Vardel/modelstore/model_transfer.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/thread_handover.h"

#include <QCoreApplication>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <exception>
#include <type_traits>

namespace vardel {

namespace fs = std::filesystem;
using namespace store_tasks;

namespace {

// The result is a copy in the storage's own type, so the check on a worker thread does not read
// importedInfo_ while the GUI thread may change it.
ImportedRecord toRecord(const ImportedModelInfo& info)
{
    ImportedRecord record;
    for (const auto& file : info.files) record.files.push_back(toModelFile(file));
    record.contentDigest = info.contentDigest;
    record.libraryRevision = info.libraryRevision;
    record.importedAt = info.importedAt;
    return record;
}

std::vector<ImportedFamily> storageFamilies()
{
    std::vector<ImportedFamily> families;
    for (const auto& family : ImportableModelFamily::all())
        families.push_back({family.id, family.licenseName, family.licenseURL});
    return families;
}

// The model id a reservation is held for; none for an import that has not matched a model yet.
std::optional<std::string> reservedModelID(const LocalModelReservation::Kind& kind)
{
    return std::visit(
        [](const auto& k) -> std::optional<std::string> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, LocalModelReservation::Importing>)
                return k.modelID;
            else
                return k.modelID;
        },
        kind);
}


// Turns the kind that holds the store into the error a refused caller sees. Converting is the
// fall-through after the three tests, so a further kind needs its own test here or it would be
// reported as a conversion.
LocalModelStoreError heldKindError(const LocalModelReservation::Kind& kind)
{
    using C = LocalModelStoreError::Case;
    if (std::holds_alternative<LocalModelReservation::Download>(kind)) return LocalModelStoreError(C::anotherDownloadInProgress);
    if (std::holds_alternative<LocalModelReservation::Importing>(kind)) return LocalModelStoreError(C::anotherImportInProgress);
    if (std::holds_alternative<LocalModelReservation::Verifying>(kind))
        return LocalModelStoreError(C::anotherVerificationInProgress);
    return LocalModelStoreError(C::anotherConversionInProgress);
}

}  // namespace

// ---- ConversionRun ---------------------------------------------------------------------------

ConversionRun::ConversionRun(std::string modelID, QObject* parent) : QObject(parent), modelID_(std::move(modelID)) {}

void ConversionRun::cancel(std::chrono::milliseconds grace)
{
    // Set before the worker is looked at, so that a cancel arriving between the two runs, when
    // worker_ is null, is still recorded for the import to find.
    isCancelled_ = true;
    if (!worker_) return;
    // A failed write of the cancel line is ignored on purpose: closing the input and the timed
    // kill below still bring the worker to an end.
    try {
        LocalWorkerCancel().write(*worker_);
    } catch (const std::exception&) {
    }
    worker_->closeInput();
    // Assigning a new owner destroys the earlier one and the timer bound to it. A second cancel
    // therefore leaves one kill pending, counted from the later call.
    kill_ = std::make_unique<QObject>();
    // The timer must not keep the worker alive. When the run has already let go of it, lock()
    // gives null and the timer does nothing.
    std::weak_ptr<SubprocessWorker> weak = worker_;
    QTimer::singleShot(grace, kill_.get(), [weak] {
        if (auto worker = weak.lock()) worker->kill();
    });
}

// A single-shot timer does not fire once its context object is gone, so destroying the owner is
// enough. With no kill pending this does nothing.
void ConversionRun::stopKill() { kill_.reset(); }

// ---- The load-failure check of the local generation backend ---------------------------------

class LocalModelStore::Verifier : public LocalModelVerifying {
public:
    explicit Verifier(LocalModelStore& store) : store_(store) {}
    // Reduces the store's result to its kind and drops the file paths, which this interface has no
    // place for. intact leaves the switch by break and takes the return at the end.
    QFuture<LocalModelVerification> verify(const std::string& modelID) override
    {
        return thenQueued(store_.verify(modelID), &store_, [](const LocalModelVerificationResult& result) {
            switch (result.kind) {
            case LocalModelVerificationResult::Kind::restored: return LocalModelVerification::restored;
            case LocalModelVerificationResult::Kind::removed: return LocalModelVerification::removed;
            case LocalModelVerificationResult::Kind::intact: break;
            }
            return LocalModelVerification::intact;
        });
    }

private:
    LocalModelStore& store_;
};

// ---- Creation --------------------------------------------------------------------------------

LocalModelStore::LocalModelStore(Dependencies d, QObject* parent)
    : QObject(parent), modelUse_(std::move(d.modelUse)), shippedCatalog_(d.catalog), catalog_(std::move(d.catalog)),
      hub_(std::move(d.hub)), pinCache_(std::make_shared<HubPinCache>(d.rootDirectory / "sources" / "pins.json"))
{
    // Models whose pinned version the user left for the main branch, in an earlier run.
    latestVersionsFile_ = d.rootDirectory / "sources" / "latest-versions.json";
    {
        // A missing or malformed file is no error. Parsing is told not to throw and then yields a
        // discarded value, which is not an array, so no model is switched to its main branch.
        std::ifstream in(latestVersionsFile_);
        const auto ids = nlohmann::json::parse(in, nullptr, false);
        if (ids.is_array())
            for (const auto& id : ids)
                if (id.is_string()) followLatest(id.get<std::string>());
    }
    // Built after the followLatest calls, which change catalogue entries, so the storage starts
    // from the same entries as catalog_. The pins applied further down need the storage to exist
    // already.
    std::vector<CatalogueModel> models;
    for (const auto& descriptor : catalog_) models.push_back(storageModel(descriptor));
    storage_ = std::make_shared<LocalModelStorage>(d.rootDirectory, std::move(models), storageFamilies(),
                                                   std::move(d.storageHooks));
    // Pins read from the hub by an earlier run: the models they name are found on disk again.
    for (const auto& shipped : shippedCatalog_)
        if (shipped.catalogOrigin() && !shipped.hasShippedPins())
            if (auto pins = knownPins(shipped)) applyPins(shipped.id, *pins);
    // The hub's token goes to the hub's origin only; the certificates of SSL_CERT_FILE are trusted for
    // every download, as OpenSSL's own tools trust them.
    d.downloader.userAgent = hub_.userAgent;
    if (hub_.token) {
        d.downloader.bearerToken = hub_.token;
        d.downloader.bearerOrigin = hub_.orAt(LocalModelPinTable::current()->hubBaseURL).origin();
    }
    // A certificate authority file set in the dependencies wins over the hub's bundle.
    if (hub_.certificateBundle && !d.downloader.certificateAuthorityFile)
        d.downloader.certificateAuthorityFile = hub_.certificateBundle;
    // The downloader is built from this configuration, so the user agent, token and certificates
    // have to be filled in before this line.
    downloader_ = std::make_shared<ResumableFileDownloader>(d.downloader);
    sources_ = std::make_shared<LocalModelSources>(d.assetServer, d.rootDirectory / "sources" / "v1.json", d.sources);
    // With one thread, scans, byte counts and removals cannot overlap, so a scan does not read a
    // folder that a removal job is taking apart. Hashing and export copies go to workPool_, where
    // a long one does not hold these up.
    storagePool_.setMaxThreadCount(1);
    workPool_.setMaxThreadCount(2);
    isAppleSilicon = d.processorSupported;
    workerIsPresent = d.workerPresent;
    embeddedRuntime = d.embeddedRuntime;
    makeConvertWorker = std::move(d.makeConvertWorker);
    verifier_ = std::make_unique<Verifier>(*this);
}

// Stop requests go out before the waits, so that work able to stop early does so. Hashing, copying
// and storage jobs already running are waited out to their end.
LocalModelStore::~LocalModelStore()
{
    if (download_) download_->stop.request_stop();
    *sizeReadsStop_ = true;
    // Killed at once, without the grace that cancel() gives, because that grace depends on a timer
    // and the event loop does not run during the waits below.
    if (conversion_ && conversion_->worker()) conversion_->worker()->kill();
    workPool_.waitForDone();
    storagePool_.waitForDone();
}

// ---- Published values ------------------------------------------------------------------------

LocalModelState LocalModelStore::state(const std::string& id) const
{
    const auto it = states_.find(id);
    return it == states_.end() ? LocalModelState::notInstalled(0) : it->second;
}

// An equal state returns without a signal, so repeated scans of an unchanged disk do not disturb
// listeners. A model with no entry yet is stored and announced even when its state is
// notInstalled(0), which state() would have answered anyway.
void LocalModelStore::setState(const std::string& id, LocalModelState state)
{
    auto it = states_.find(id);
    if (it != states_.end() && it->second == state) return;
    states_[id] = std::move(state);
    emit statesChanged();
}

void LocalModelStore::setStorageBytes(std::int64_t bytes)
{
    if (storageBytes_ == bytes) return;
    storageBytes_ = bytes;
    emit storageBytesChanged();
}

// A text is stored and announced even when it equals the earlier one. Clearing is announced only
// when there was something to clear: erase returns the number of entries removed, 0 or 1.
void LocalModelStore::setLastConversionError(const std::string& id, std::optional<std::string> text)
{
    if (text) {
        lastConversionError_[id] = *text;
    } else if (!lastConversionError_.erase(id)) {
        return;
    }
    emit lastConversionErrorChanged();
}

std::set<std::string> LocalModelStore::modelIDsInUse() const
{
    if (!modelUse_) return {};
    auto* use = modelUse_();
    return use ? use->modelIDsInUse() : std::set<std::string>{};
}

// The pointer leads into catalog_ and lasts only as long as that vector is neither resized nor
// replaced. Copy the descriptor before handing it to a job or a continuation.
const LocalModelDescriptor* LocalModelStore::catalogueModel(const std::string& id) const
{
    for (const auto& model : catalog_)
        if (model.id == id) return &model;
    return nullptr;
}

// ---- Lookup and listing ----------------------------------------------------------------------

std::optional<LocalModelDescriptor> LocalModelStore::descriptor(const std::string& id) const
{
    // The catalogue is asked first, so an id known to both sides gives the catalogue entry.
    if (const auto* model = catalogueModel(id)) return *model;
    const auto* family = ImportableModelFamily::familyWithID(id);
    if (!family) return std::nullopt;
    LocalModelDescriptor d;
    d.id = family->id;
    d.displayName = family->displayName;
    d.summary = family->summary;
    d.family = family->family;
    d.quantize = family->quantize;
    d.controls = family->controls;
    d.measuredPeakMemoryBytes = family->measuredPeakMemoryBytes;
    const auto info = importedInfo_.find(id);
    d.origin = info == importedInfo_.end() ? ImportedModelInfo::empty() : info->second;
    d.license = {family->licenseName, family->licenseURL, std::nullopt};
    return d;
}

std::vector<LocalModelDescriptor> LocalModelStore::availableModels() const
{
    std::vector<LocalModelDescriptor> models = catalog_;
    for (const auto& family : ImportableModelFamily::all()) {
        const auto s = state(family.id).kind;
        if (s == LocalModelState::Kind::ready || s == LocalModelState::Kind::converting)
            models.push_back(*descriptor(family.id));
    }
    sortByDisplayName<LocalModelDescriptor>(models, [](const LocalModelDescriptor& m) {
        return QString::fromStdString(m.displayName);
    });
    return models;
}

std::vector<LocalModelDescriptor> LocalModelStore::allModels() const
{
    std::vector<LocalModelDescriptor> models = catalog_;
    for (const auto& family : ImportableModelFamily::all()) models.push_back(*descriptor(family.id));
    sortByDisplayName<LocalModelDescriptor>(models, [](const LocalModelDescriptor& m) {
        return QString::fromStdString(m.displayName);
    });
    return models;
}

std::optional<fs::path> LocalModelStore::modelDirectory(const std::string& id) const
{
    // The published state decides, so the folder stops being handed out as soon as an operation
    // sets another state, before any file is removed. The later checks keep an unknown or
    // malformed id from becoming part of a path.
    if (state(id).kind != LocalModelState::Kind::ready || !states_.count(id)) return std::nullopt;
    if (!catalogueModel(id) && !ImportableModelFamily::familyWithID(id)) return std::nullopt;
    if (!LocalModelStorage::isValidModelID(id)) return std::nullopt;
    return storage_->modelDirectory(id);
}

// ---- Platform --------------------------------------------------------------------------------

void LocalModelStore::requireSupportedPlatform() const
{
    if (!isAppleSilicon) throw LocalModelStoreError(LocalModelStoreError::Case::requiresAppleSilicon);
    if (!workerIsPresent) throw LocalModelStoreError(LocalModelStoreError::Case::requiresNewerMacOS);
}

bool LocalModelStore::canImportModels() const
{
    // An empty embeddedRuntime compares unequal to native, so a program that carries no runtime
    // answers false.
    return isAppleSilicon && workerIsPresent && embeddedRuntime == LocalRuntimeKind::native;
}

// ---- Reservation -----------------------------------------------------------------------------

LocalModelReservation LocalModelStore::reserve(LocalModelReservation::Kind kind)
{
    if (reservation_) throw heldKindError(reservation_->kind);
    if (!deletingIDs_.empty()) throw LocalModelStoreError(LocalModelStoreError::Case::storageBusy);
    // The fresh token tells reservations apart. If A was released and B reserved since, a late
    // release(A) finds a different token and leaves B in place.
    reservation_ = LocalModelReservation{QUuid::createUuid(), std::move(kind)};
    // A scan already under way took its busy set before this reservation existed. The raised epoch
    // makes refreshPass drop that scan's result and start over.
    bumpEpoch();
    emit reservationChanged();
    return *reservation_;
}

LocalModelReservation LocalModelStore::updateReservation(const LocalModelReservation& reservation,
                                                         LocalModelReservation::Kind kind)
{
    // A reservation that is no longer held comes back unchanged. When it is held, only the kind is
    // replaced and the token stays, so the caller's older copy can still release it.
    if (!reservation_ || reservation_->token != reservation.token) return reservation;
    reservation_->kind = std::move(kind);
    bumpEpoch();
    emit reservationChanged();
    return *reservation_;
}

void LocalModelStore::release(const LocalModelReservation& reservation)
{
    if (!reservation_ || reservation_->token != reservation.token) return;
    reservation_.reset();
    bumpEpoch();
    emit reservationChanged();
}

std::set<std::string> LocalModelStore::busyModelIDs() const
{
    // The three sources may name the same model, which the set merges. An import that has not
    // matched a model yet adds no id.
    std::set<std::string> busy = deletingIDs_;
    if (reservation_)
        if (auto id = reservedModelID(reservation_->kind)) busy.insert(*id);
    for (const auto& [id, s] : states_)
        if (s.isBusy()) busy.insert(id);
    return busy;
}

// ---- Refresh ---------------------------------------------------------------------------------

QFuture<void> LocalModelStore::refresh()
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    refreshPass(std::move(promise));
    return future;
}

void LocalModelStore::refreshPass(std::shared_ptr<QPromise<void>> promise)
{
    // The epoch, the two flags and the busy set are read in one go on the GUI thread, so they
    // describe the same moment as the scan's starting point.
    const std::int64_t epoch = storageEpoch_;
    // The busy set cannot name an import that has not matched a model yet, so the scan is told
    // separately that one is running.
    const bool importing = reservation_ && std::holds_alternative<LocalModelReservation::Importing>(reservation_->kind);
    const bool converting = reservation_ && std::holds_alternative<LocalModelReservation::Converting>(reservation_->kind);
    auto busy = busyModelIDs();
    auto storage = storage_;
    auto scan = runOn(&storagePool_, [storage, busy = std::move(busy), importing, converting] {
        return storage->scan(busy, importing, converting);
    });
    thenQueued(scan, this,
               [this, epoch, promise](const std::map<std::string, LocalModelStorage::DiskState>& result) {
                   // Suppose the scan began at epoch 7 and a removal has since raised it to 8: the
                   // result may show files that are gone, so it is dropped and a new pass reads
                   // the busy set afresh. The promise is handed on, so the caller's future waits
                   // for a pass whose epoch held.
                   if (epoch != storageEpoch_) {
                       refreshPass(promise);
                       return;
                   }
                   applyScan(result);
                   // The caller's future finishes after the byte count as well, even when a newer
                   // request has taken over and this count is not published.
                   thenQueued(updateStorageBytes(), this, [promise](QFuture<void>) { promise->finish(); });
               });
}

void LocalModelStore::applyScan(const std::map<std::string, LocalModelStorage::DiskState>& scan)
{
    using K = LocalModelStorage::DiskState::Kind;
    // A model the scan does not report keeps its present state and record.
    for (const auto& [id, disk] : scan) {
        switch (disk.kind) {
        case K::importedInstalled:
            // The record goes in before the state is announced, so that a slot which asks
            // descriptor() on statesChanged already finds it.
            importedInfo_[id] = toInfo(disk.info);
            setState(id, LocalModelState::ready());
            break;
        case K::notInstalled:
            importedInfo_.erase(id);
            // A failed state survives a scan that finds nothing installed, because notInstalled
            // would wipe out the text of the failure. A model found installed does replace it.
            if (state(id).kind != LocalModelState::Kind::failed || !states_.count(id))
                setState(id, LocalModelState::notInstalled(disk.resumableBytes));
            break;
        case K::installed: setState(id, LocalModelState::ready()); break;
        }
    }
}

QFuture<void> LocalModelStore::updateStorageBytes()
{
    // Suppose requests 4 and 5 are both under way: when the count for 4 arrives, storageRequest_
    // is 5 and the count is dropped. Its future finishes all the same.
    const std::int64_t ticket = ++storageRequest_;
    auto storage = storage_;
    auto count = runOn(&storagePool_, [storage] { return storage->storageBytes(); });
    return thenQueued(count, this, [this, ticket](std::int64_t bytes) {
        if (storageRequest_ == ticket) setStorageBytes(bytes);
    });
}

// ---- Removal ---------------------------------------------------------------------------------

QFuture<void> LocalModelStore::deleteModel(const std::string& id)
{
    using C = LocalModelStoreError::Case;
    // Taken before the catalogue lookup, because an imported model has a record and a conversion
    // error to clear and needs no set of files to keep.
    if (ImportableModelFamily::familyWithID(id)) return removeImportedModel(id);
    const LocalModelDescriptor* model = catalogueModel(id);
    std::set<std::string> keep;
    // The checks throw to reach the one catch below, which turns each refusal into a failed
    // future. The keep set is worked out in here too, so an error there also leaves everything as
    // it was.
    try {
        if (!model) throw LocalModelStoreError(C::unknownModel);
        if (reservation_) {
            const auto& kind = reservation_->kind;
            if (const auto* d = std::get_if<LocalModelReservation::Download>(&kind); d && d->modelID == id)
                throw LocalModelStoreError(C::downloadInProgress);
            if (const auto* i = std::get_if<LocalModelReservation::Importing>(&kind)) {
                // Until the import has matched a model it could turn out to be this one, so the
                // removal is refused whatever the id.
                if (!i->modelID) throw LocalModelStoreError(C::storageBusy);
                if (*i->modelID == id) throw LocalModelStoreError(C::downloadInProgress);
            }
            if (const auto* v = std::get_if<LocalModelReservation::Verifying>(&kind); v && v->modelID == id)
                throw LocalModelStoreError(C::verificationInProgress);
            if (const auto* c = std::get_if<LocalModelReservation::Converting>(&kind); c && c->modelID == id)
                throw LocalModelStoreError(C::conversionInProgress);
        }
        if (deletingIDs_.count(id)) throw LocalModelStoreError(C::storageBusy);
        if (exportCounts_.count(id)) throw LocalModelStoreError(C::exportInProgress);
        auto inUse = modelIDsInUse();
        if (inUse.count(id)) throw LocalModelStoreError(C::modelInUse);
        // Another model may be downloading or under verification while this one is removed, so it
        // joins the models in use when the files to keep are chosen. The checks above have already
        // refused the case where id itself is in use or reserved.
        if (reservation_)
            if (auto reserved = reservedModelID(reservation_->kind)) inUse.insert(*reserved);
        std::vector<CatalogueModel> models;
        for (const auto& m : catalog_) models.push_back(storageModel(m));
        keep = blobsToKeep(models, id, states_, inUse);
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    // The state changes before the job is queued, so modelDirectory() no longer gives out the
    // folder. The entry in deletingIDs_ then blocks new reservations and a second removal of the
    // same model.
    setState(id, LocalModelState::notInstalled(0));
    deletingIDs_.insert(id);
    bumpEpoch();
    auto storage = storage_;
    // A copy for the job, since model points into catalog_, which may change while the job runs.
    const auto storedModel = storageModel(*model);
    auto removal = runOn(&storagePool_, [storage, storedModel, keep] { storage->remove(storedModel, keep); });
    return thenQueued(removal, this, [this, id](QFuture<void>) {
        // Raised a second time to discard scans that began during the removal. The id must leave
        // deletingIDs_ before refresh(), or the new scan would still count the model as busy. The
        // refresh publishes what is on disk, whether or not the removal succeeded, and the
        // returned future finishes with it.
        bumpEpoch();
        deletingIDs_.erase(id);
        return refresh();
    }).unwrap();
}

QFuture<void> LocalModelStore::removeImportedModel(const std::string& id)
{
    using C = LocalModelStoreError::Case;
    try {
        if (reservation_) {
            const auto& kind = reservation_->kind;
            if (const auto* v = std::get_if<LocalModelReservation::Verifying>(&kind); v && v->modelID == id)
                throw LocalModelStoreError(C::verificationInProgress);
            if (const auto* c = std::get_if<LocalModelReservation::Converting>(&kind); c && c->modelID == id)
                throw LocalModelStoreError(C::conversionInProgress);
        }
        // The state is tested as well as the reservation, so a model shown as validating or
        // converting is refused even if no Converting reservation names it.
        const auto s = state(id).kind;
        if (s == LocalModelState::Kind::converting || s == LocalModelState::Kind::validating)
            throw LocalModelStoreError(C::conversionInProgress);
        if (deletingIDs_.count(id)) throw LocalModelStoreError(C::storageBusy);
        if (exportCounts_.count(id)) throw LocalModelStoreError(C::exportInProgress);
        if (modelIDsInUse().count(id)) throw LocalModelStoreError(C::modelInUse);
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    // No refusal is possible from here on. The old conversion error, the state and the record go
    // at once, without waiting for the files.
    setLastConversionError(id, std::nullopt);
    setState(id, LocalModelState::notInstalled(0));
    importedInfo_.erase(id);
    deletingIDs_.insert(id);
    bumpEpoch();
    auto storage = storage_;
    auto removal = runOn(&storagePool_, [storage, id] { storage->removeModel(id); });
    return thenQueued(removal, this, [this, id](QFuture<void>) {
        // The same order as in deleteModel: raise the epoch, free the id, then scan.
        bumpEpoch();
        deletingIDs_.erase(id);
        return refresh();
    }).unwrap();
}

// ---- Verification ----------------------------------------------------------------------------

LocalModelVerifying& LocalModelStore::verifier() { return *verifier_; }

QFuture<LocalModelVerificationResult> LocalModelStore::verify(const std::string& id)
{
    using C = LocalModelStoreError::Case;
    using Result = LocalModelVerificationResult;
    std::optional<LocalModelDescriptor> model;
    LocalModelReservation reservation;
    try {
        model = descriptor(id);
        if (!model || state(id).kind != LocalModelState::Kind::ready || !states_.count(id))
            throw LocalModelTransferError(LocalModelTransferError::Case::notInstalled);
        // Nothing releases this reservation automatically, so each way out from here on has to do
        // it, including the two refusals just below. A path that forgot would leave the store
        // refusing exclusive operations.
        reservation = reserve(LocalModelReservation::Verifying{id});
        if (!modelIDsInUse().empty()) {
            release(reservation);
            throw LocalModelStoreError(C::modelInUse);
        }
        if (exportCounts_.count(id)) {
            release(reservation);
            throw LocalModelStoreError(C::exportInProgress);
        }
    } catch (...) {
        return failedFuture<Result>(std::current_exception());
    }

    const auto& log = AppLogger::generation();
    auto storage = storage_;
    VerificationOptions options;
    // Copied on the GUI thread, so that assigning another fileHasher later does not affect a check
    // already running.
    const auto hasher = fileHasher;
    options.hasher = hasher;
    options.progress = [self = static_cast<QObject*>(this), id](std::int64_t completed, std::int64_t total) {
        postTo(self, [self, id, completed, total] {
            auto* store = static_cast<LocalModelStore*>(self);
            // Reports come from the worker thread and are queued, so one may arrive after the
            // check has ended. It counts only while the model is still verifying; otherwise it
            // would overwrite the final state.
            if (store->state(id).kind == LocalModelState::Kind::verifying)
                store->setState(id, LocalModelState::verifying(completed, total));
        });
    };
    setState(id, LocalModelState::verifying(0, model->totalBytes()));

    if (const auto* info = model->importedOrigin()) {
        const ImportedRecord record = toRecord(*info);
        auto check = runOn(&workPool_, [storage, id, record, options] {
            return verifyImportedModel(*storage, id, record, options);
        });
        return thenQueued(check, this, [this, id, reservation](QFuture<VerificationOutcome> done) -> Result {
            VerificationOutcome outcome;
            try {
                outcome = done.result();
            } catch (...) {
                // A check that could not be completed says nothing about the files, so the model
                // goes back to ready. The rethrow carries the error into the returned future.
                setState(id, LocalModelState::ready());
                release(reservation);
                throw;
            }
            if (outcome.result.kind == Result::Kind::intact) {
                setState(id, LocalModelState::ready());
            } else {
                setState(id, LocalModelState::notInstalled(0));
                importedInfo_.erase(id);
                setLastConversionError(id, std::nullopt);
                // The folder went while the model was busy, so no scan saw it half removed.
                bumpEpoch();
                // The state and the record are already settled above, so only the byte count is
                // renewed and no scan is needed. The result does not wait for it.
                updateStorageBytes();
            }
            release(reservation);
            return outcome.result;
        });
    }

    const CatalogueModel storedModel = storageModel(*model);
    auto check = runOn(&workPool_, [storage, storedModel, options] {
        const auto intact = verifiedBlobs(*storage, storedModel, options);
        // relink returns a pair: first the files that still lack an intact blob, then the paths it
        // linked anew. An empty first part means the model is whole again.
        auto relinked = storage->relink(storedModel, intact);
        return std::make_tuple(intact, relinked.first, relinked.second);
    });
    using Checked = std::tuple<std::set<std::string>, std::vector<ModelFile>, std::vector<std::string>>;
    // A damaged model needs a removal and a refresh after the check, so the result travels through
    // a promise of its own. Each branch below must finish it, or the caller's future would stay
    // open.
    auto promise = std::make_shared<QPromise<Result>>();
    promise->start();
    QFuture<Result> result = promise->future();
    thenQueued(check, this, [this, id, reservation, promise, storage, &log](QFuture<Checked> done) {
        Checked checked;
        try {
            checked = done.result();
        } catch (...) {
            setState(id, LocalModelState::ready());
            release(reservation);
            promise->setException(std::current_exception());
            promise->finish();
            return;
        }
        auto& [intact, missing, relinked] = checked;
        if (missing.empty()) {
            setState(id, LocalModelState::ready());
            log.info("Local model {} verified ({} restored)", id, relinked.size());
            release(reservation);
            // Nothing missing and nothing relinked is intact; nothing missing but, say, two files
            // relinked is restored with those two paths.
            promise->addResult(relinked.empty() ? Result::intact() : Result::restored(relinked));
            promise->finish();
            return;
        }
        std::set<std::string> damaged;
        std::vector<std::string> paths;
        for (const auto& file : missing) {
            // Digests are entered in lower case, so that AB12 and ab12 count as the same blob.
            damaged.insert(asciiLower(file.sha256));
            paths.push_back(file.path);
        }
        auto sharing = modelIDsSharingBlobs(storage->catalog(), damaged);
        // The verified model has to be removed even if the lookup does not name it. It is added
        // only when absent, so it does not appear twice.
        if (std::find(sharing.begin(), sharing.end(), id) == sharing.end()) sharing.insert(sharing.begin(), id);
        // Which models share the damaged blobs is known only after hashing, so their exports are
        // checked this late. Nothing has been removed yet, which is why id can simply return to
        // ready.
        for (const auto& other : sharing)
            if (exportCounts_.count(other)) {
                setState(id, LocalModelState::ready());
                release(reservation);
                promise->setException(std::make_exception_ptr(LocalModelStoreError(LocalModelStoreError::Case::exportInProgress)));
                promise->finish();
                return;
            }
        // If models A and B use the same damaged blob, verifying A marks both as not installed,
        // because the removal takes the file from both.
        for (const auto& other : sharing) setState(other, LocalModelState::notInstalled(0));
        bumpEpoch();
        auto removal = runOn(&storagePool_, [storage, sharing, missing = missing, intact = intact] {
            storage->removeModels(sharing, missing, intact);
        });
        thenQueued(removal, this, [this, id, reservation, promise, paths, count = missing.size(), &log](QFuture<void>) {
            bumpEpoch();
            // Released before the refresh, because a reserved model counts as busy and the scan is
            // meant to cover it again. The result is added only after that refresh, when the new
            // states are published.
            release(reservation);
            thenQueued(refresh(), this, [id, promise, paths, count, &log](QFuture<void>) {
                log.error("Local model {}: {} damaged file(s) removed", id, count);
                promise->addResult(Result::removed(paths));
                promise->finish();
            });
        });
    });
    return result;
}

// ---- Export ----------------------------------------------------------------------------------

QFuture<fs::path> LocalModelStore::exportModel(const std::string& id, const fs::path& destination)
{
    using T = LocalModelTransferError;
    std::optional<fs::path> source;
    try {
        if (ImportableModelFamily::familyWithID(id)) throw T(T::Case::exportNotAllowed);
        // modelDirectory() answers only for a ready model, so one that is being verified or
        // removed cannot start an export.
        source = modelDirectory(id);
        if (!source) throw T(T::Case::notInstalled);
    } catch (...) {
        return failedFuture<fs::path>(std::current_exception());
    }
    // A count and not a flag, because one model can be exported to several places at once. With
    // two copies running, the first to end lowers 2 to 1, and removal and verification stay barred
    // until the second brings it to 0.
    ++exportCounts_[id];
    auto copy = runOn(&workPool_, [source = *source, destination, id] {
        return exportModelFolder(source, destination, id);
    });
    return thenQueued(copy, this, [this, id](QFuture<fs::path> done) {
        // The entry must be erased at 0, since the other operations test whether the key exists
        // and not its value. This comes before result(), which rethrows a failed copy, so a
        // failure does not leave the model barred.
        if (--exportCounts_[id] <= 0) exportCounts_.erase(id);
        return done.result();
    });
}

}  // namespace vardel

#include "moc_local_model_store.cpp"
