#include "Vardel/modelstore/local_model_store.h"

#include "Vardel/modelstore/local_model_store_tasks.h"

#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/model_headers.h"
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
#include <fstream>
#include <type_traits>

namespace vardel {

namespace fs = std::filesystem;
using namespace store_tasks;

namespace {

ImportedModelInfo toInfo(const ImportedRecord& record)
{
    ImportedModelInfo info;
    for (const auto& file : record.files) info.files.push_back(toLocalFile(file));
    info.contentDigest = record.contentDigest;
    info.libraryRevision = record.libraryRevision;
    info.importedAt = record.importedAt;
    return info;
}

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

// A catalogue model recognised by its files' own headers while the hub did not answer for it.
struct UncheckedFolder {
    std::string id;
    std::string why;                                   // why the hub could not check the files
    std::vector<std::pair<std::string, fs::path>> files;  // catalogue path -> file, in catalogue order
};

// A folder's files and the catalogue models the hub listed for them.
struct FolderMatch {
    ImportChoice choice;
    std::vector<std::pair<std::string, HubPins>> listed;
    std::optional<UncheckedFolder> unchecked;
};

// The hub gave no answer that could check anything: offline, a refusal (401, 403), or no connection.
bool hubDidNotAnswer(const HubPinError& error)
{
    using R = HubPinError::Reason;
    return error.reason() == R::offline || error.reason() == R::refused || error.reason() == R::unreachable;
}

// The folder's files at the catalogue's paths: the item named exactly so first, else the first
// whose path ends with "/" and the catalogue path.
std::vector<std::pair<std::string, fs::path>> catalogueLayoutFiles(const std::vector<ImportInventoryItem>& items)
{
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& path : catalogFilePaths()) {
        const ImportInventoryItem* chosen = nullptr;
        for (const auto& item : items)
            if (item.relativePath == path) {
                chosen = &item;
                break;
            }
        if (!chosen)
            for (const auto& item : items)
                if (item.relativePath.ends_with("/" + path)) {
                    chosen = &item;
                    break;
                }
        if (chosen) out.emplace_back(path, chosen->url);
    }
    return out;
}

bool sameArchitecture(LocalModelFamily a, LocalModelFamily b)
{
    const auto zImage = [](LocalModelFamily f) {
        return f == LocalModelFamily::zImageTurbo || f == LocalModelFamily::zImageBase;
    };
    return a == b || (zImage(a) && zImage(b));
}

// The one catalogue model among those the hub did not answer for (id -> why) that the folder's
// headers fit. Throws LocalModelTransferError: unrecognized when the headers fit none (or are
// damaged), ambiguous when they fit several; otherwise the matching failure, passed in.
UncheckedFolder matchByHeaders(const std::vector<LocalModelDescriptor>& catalog,
                               const std::vector<ImportInventoryItem>& items,
                               const std::map<std::string, std::string>& unanswered, std::exception_ptr failure)
{
    UncheckedFolder out;
    out.files = catalogueLayoutFiles(items);
    LocalModelFamily family;
    try {
        family = familyFromHeaders(std::map<std::string, fs::path>(out.files.begin(), out.files.end()));
    } catch (const ModelHeaderError& e) {
        throw LocalModelTransferError::unrecognized(e.what());
    }
    std::vector<const LocalModelDescriptor*> fits;
    bool listedFits = false;
    for (const auto& model : catalog) {
        if (!sameArchitecture(model.family, family)) continue;
        if (unanswered.count(model.id))
            fits.push_back(&model);
        else
            listedFits = true;
    }
    if (fits.empty()) {
        // The hub listed the model these files are: they differ from its listing.
        if (listedFits) std::rethrow_exception(failure);
        if (family == LocalModelFamily::flux2Klein9B)
            throw LocalModelTransferError::unrecognized(
                "they are FLUX.2 Klein 9B weights, which are installed by importing the official release.");
        throw LocalModelTransferError::unrecognized("no model of this build has their architecture.");
    }
    if (fits.size() > 1) {
        std::vector<std::string> names;
        for (const auto* model : fits) names.push_back(model->displayName);
        throw LocalModelTransferError::ambiguous(names);
    }
    out.id = fits.front()->id;
    out.why = unanswered.at(out.id);
    return out;
}

// Every file of the catalogue's layout is in the folder (by path suffix): its models' listings are
// worth reading.
bool holdsCatalogueLayout(const std::vector<ImportInventoryItem>& items)
{
    return catalogueLayoutFiles(items).size() == catalogFilePaths().size();
}

// The SHA-256 of the first candidate whose bytes have gitBlobID (and size); none when none has.
std::optional<std::string> sha256OfGitBlob(const std::vector<fs::path>& candidates, const std::string& gitBlobID,
                                           std::int64_t size)
{
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (static_cast<std::int64_t>(fs::file_size(candidate, ec)) != size || ec) continue;
        std::ifstream in(candidate, std::ios::binary);
        if (!in) continue;
        GitBlobDigest blob(size);
        Sha256 sha256;
        std::vector<char> buffer(std::size_t{1} << 20);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            blob.update(buffer.data(), n);
            sha256.update(buffer.data(), n);
        }
        if (in.bad()) continue;
        if (blob.finishHex() == asciiLower(gitBlobID)) return sha256.finishHex();
    }
    return std::nullopt;
}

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
    isCancelled_ = true;
    if (!worker_) return;
    try {
        LocalWorkerCancel().write(*worker_);
    } catch (const std::exception&) {
    }
    worker_->closeInput();
    kill_ = std::make_unique<QObject>();
    std::weak_ptr<SubprocessWorker> weak = worker_;
    QTimer::singleShot(grace, kill_.get(), [weak] {
        if (auto worker = weak.lock()) worker->kill();
    });
}

void ConversionRun::stopKill() { kill_.reset(); }

// ---- The load-failure check of the local generation backend ---------------------------------

class LocalModelStore::Verifier : public LocalModelVerifying {
public:
    explicit Verifier(LocalModelStore& store) : store_(store) {}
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
    if (hub_.certificateBundle && !d.downloader.certificateAuthorityFile)
        d.downloader.certificateAuthorityFile = hub_.certificateBundle;
    downloader_ = std::make_shared<ResumableFileDownloader>(d.downloader);
    sources_ = std::make_shared<LocalModelSources>(d.assetServer, d.rootDirectory / "sources" / "v1.json", d.sources);
    storagePool_.setMaxThreadCount(1);
    workPool_.setMaxThreadCount(2);
    isAppleSilicon = d.processorSupported;
    workerIsPresent = d.workerPresent;
    embeddedRuntime = d.embeddedRuntime;
    makeConvertWorker = std::move(d.makeConvertWorker);
    verifier_ = std::make_unique<Verifier>(*this);
}

LocalModelStore::~LocalModelStore()
{
    if (download_) download_->stop.request_stop();
    *sizeReadsStop_ = true;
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

const LocalModelDescriptor* LocalModelStore::catalogueModel(const std::string& id) const
{
    for (const auto& model : catalog_)
        if (model.id == id) return &model;
    return nullptr;
}

// ---- Lookup and listing ----------------------------------------------------------------------

std::optional<LocalModelDescriptor> LocalModelStore::descriptor(const std::string& id) const
{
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
    return isAppleSilicon && workerIsPresent && embeddedRuntime == LocalRuntimeKind::native;
}

// ---- Reservation -----------------------------------------------------------------------------

LocalModelReservation LocalModelStore::reserve(LocalModelReservation::Kind kind)
{
    if (reservation_) throw heldKindError(reservation_->kind);
    if (!deletingIDs_.empty()) throw LocalModelStoreError(LocalModelStoreError::Case::storageBusy);
    reservation_ = LocalModelReservation{QUuid::createUuid(), std::move(kind)};
    bumpEpoch();
    emit reservationChanged();
    return *reservation_;
}

LocalModelReservation LocalModelStore::updateReservation(const LocalModelReservation& reservation,
                                                         LocalModelReservation::Kind kind)
{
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
    const std::int64_t epoch = storageEpoch_;
    const bool importing = reservation_ && std::holds_alternative<LocalModelReservation::Importing>(reservation_->kind);
    const bool converting = reservation_ && std::holds_alternative<LocalModelReservation::Converting>(reservation_->kind);
    auto busy = busyModelIDs();
    auto storage = storage_;
    auto scan = runOn(&storagePool_, [storage, busy = std::move(busy), importing, converting] {
        return storage->scan(busy, importing, converting);
    });
    thenQueued(scan, this,
               [this, epoch, promise](const std::map<std::string, LocalModelStorage::DiskState>& result) {
                   if (epoch != storageEpoch_) {
                       refreshPass(promise);
                       return;
                   }
                   applyScan(result);
                   thenQueued(updateStorageBytes(), this, [promise](QFuture<void>) { promise->finish(); });
               });
}

void LocalModelStore::applyScan(const std::map<std::string, LocalModelStorage::DiskState>& scan)
{
    using K = LocalModelStorage::DiskState::Kind;
    for (const auto& [id, disk] : scan) {
        switch (disk.kind) {
        case K::importedInstalled:
            importedInfo_[id] = toInfo(disk.info);
            setState(id, LocalModelState::ready());
            break;
        case K::notInstalled:
            importedInfo_.erase(id);
            if (state(id).kind != LocalModelState::Kind::failed || !states_.count(id))
                setState(id, LocalModelState::notInstalled(disk.resumableBytes));
            break;
        case K::installed: setState(id, LocalModelState::ready()); break;
        }
    }
}

QFuture<void> LocalModelStore::updateStorageBytes()
{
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
    if (ImportableModelFamily::familyWithID(id)) return removeImportedModel(id);
    const LocalModelDescriptor* model = catalogueModel(id);
    std::set<std::string> keep;
    try {
        if (!model) throw LocalModelStoreError(C::unknownModel);
        if (reservation_) {
            const auto& kind = reservation_->kind;
            if (const auto* d = std::get_if<LocalModelReservation::Download>(&kind); d && d->modelID == id)
                throw LocalModelStoreError(C::downloadInProgress);
            if (const auto* i = std::get_if<LocalModelReservation::Importing>(&kind)) {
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
        if (reservation_)
            if (auto reserved = reservedModelID(reservation_->kind)) inUse.insert(*reserved);
        std::vector<CatalogueModel> models;
        for (const auto& m : catalog_) models.push_back(storageModel(m));
        keep = blobsToKeep(models, id, states_, inUse);
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    setState(id, LocalModelState::notInstalled(0));
    deletingIDs_.insert(id);
    bumpEpoch();
    auto storage = storage_;
    const auto storedModel = storageModel(*model);
    auto removal = runOn(&storagePool_, [storage, storedModel, keep] { storage->remove(storedModel, keep); });
    return thenQueued(removal, this, [this, id](QFuture<void>) {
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
        const auto s = state(id).kind;
        if (s == LocalModelState::Kind::converting || s == LocalModelState::Kind::validating)
            throw LocalModelStoreError(C::conversionInProgress);
        if (deletingIDs_.count(id)) throw LocalModelStoreError(C::storageBusy);
        if (exportCounts_.count(id)) throw LocalModelStoreError(C::exportInProgress);
        if (modelIDsInUse().count(id)) throw LocalModelStoreError(C::modelInUse);
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    setLastConversionError(id, std::nullopt);
    setState(id, LocalModelState::notInstalled(0));
    importedInfo_.erase(id);
    deletingIDs_.insert(id);
    bumpEpoch();
    auto storage = storage_;
    auto removal = runOn(&storagePool_, [storage, id] { storage->removeModel(id); });
    return thenQueued(removal, this, [this, id](QFuture<void>) {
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
    const auto hasher = fileHasher;
    options.hasher = hasher;
    options.progress = [self = static_cast<QObject*>(this), id](std::int64_t completed, std::int64_t total) {
        postTo(self, [self, id, completed, total] {
            auto* store = static_cast<LocalModelStore*>(self);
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
                updateStorageBytes();
            }
            release(reservation);
            return outcome.result;
        });
    }

    const CatalogueModel storedModel = storageModel(*model);
    auto check = runOn(&workPool_, [storage, storedModel, options] {
        const auto intact = verifiedBlobs(*storage, storedModel, options);
        auto relinked = storage->relink(storedModel, intact);
        return std::make_tuple(intact, relinked.first, relinked.second);
    });
    using Checked = std::tuple<std::set<std::string>, std::vector<ModelFile>, std::vector<std::string>>;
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
            promise->addResult(relinked.empty() ? Result::intact() : Result::restored(relinked));
            promise->finish();
            return;
        }
        std::set<std::string> damaged;
        std::vector<std::string> paths;
        for (const auto& file : missing) {
            damaged.insert(asciiLower(file.sha256));
            paths.push_back(file.path);
        }
        auto sharing = modelIDsSharingBlobs(storage->catalog(), damaged);
        if (std::find(sharing.begin(), sharing.end(), id) == sharing.end()) sharing.insert(sharing.begin(), id);
        for (const auto& other : sharing)
            if (exportCounts_.count(other)) {
                setState(id, LocalModelState::ready());
                release(reservation);
                promise->setException(std::make_exception_ptr(LocalModelStoreError(LocalModelStoreError::Case::exportInProgress)));
                promise->finish();
                return;
            }
        for (const auto& other : sharing) setState(other, LocalModelState::notInstalled(0));
        bumpEpoch();
        auto removal = runOn(&storagePool_, [storage, sharing, missing = missing, intact = intact] {
            storage->removeModels(sharing, missing, intact);
        });
        thenQueued(removal, this, [this, id, reservation, promise, paths, count = missing.size(), &log](QFuture<void>) {
            bumpEpoch();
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

// ---- Import from a folder --------------------------------------------------------------------

QFuture<std::string> LocalModelStore::installModel(const fs::path& folder)
{
    using T = LocalModelTransferError;
    LocalModelReservation reservation;
    try {
        if (!isAppleSilicon) throw T(T::Case::requiresAppleSilicon);
        if (!workerIsPresent) throw T(T::Case::requiresNewerMacOS);
        if (reservation_) throw T(T::Case::busy);
        try {
            reservation = reserve(LocalModelReservation::Importing{});
        } catch (const LocalModelStoreError& e) {
            if (e.errorCase() == LocalModelStoreError::Case::storageBusy) throw T(T::Case::storageBusy);
            throw T(T::Case::busy);
        }
    } catch (...) {
        return failedFuture<std::string>(std::current_exception());
    }

    auto promise = std::make_shared<QPromise<std::string>>();
    promise->start();
    QFuture<std::string> result = promise->future();
    // Whatever the outcome: the stored bytes are counted again and the reservation ends.
    auto finish = [this, reservation, promise](std::optional<std::string> id, std::exception_ptr error) {
        thenQueued(updateStorageBytes(), this, [this, reservation, promise, id, error](QFuture<void>) {
            release(reservation);
            if (error)
                promise->setException(error);
            else
                promise->addResult(*id);
            promise->finish();
        });
    };

    auto storage = storage_;
    const auto catalog = catalog_;
    const auto hasher = fileHasher;
    // A catalogue model whose files the hub has not listed yet is matched by its listing, read
    // here when the folder holds the catalogue's layout.
    // Where the hub does not answer (offline, a refusal, no connection), the files' own headers
    // tell which model they are, and the model is installed with a note that the hub has not
    // checked them.
    std::vector<ListingRequest> listings;
    for (const auto& model : catalog_)
        if (!model.isSizeKnown() && model.isDownloadable()) listings.push_back(listingRequest(model.id));
    const bool offline = hub_.offline;
    auto pinCache = pinCache_;
    auto matched = runOn(&workPool_, [storage, catalog, hasher, folder, listings, pinCache, offline] {
        const auto items = importInventory(folder);
        auto usable = catalog;
        FolderMatch out;
        std::map<std::string, std::string> unanswered;
        if (holdsCatalogueLayout(items))
            for (const auto& request : listings) {
                if (offline) {
                    unanswered[request.id] = "the model hub is set to offline (HF_HUB_OFFLINE)";
                    continue;
                }
                try {
                    HubPins pins = resolveHubPins(request.hub, request.repository, request.revision, request.files);
                    pinCache->store(request.id, pins);
                    for (auto& model : usable)
                        if (model.id == request.id) model = withPins(request.shipped, pins);
                    out.listed.emplace_back(request.id, std::move(pins));
                } catch (const std::exception& e) {
                    AppLogger::generation().info("The files of local model {} could not be listed for an import: {}",
                                                 request.id, e.what());
                    if (const auto* hubError = dynamic_cast<const HubPinError*>(&e); hubError && hubDidNotAnswer(*hubError))
                        unanswered[request.id] = e.what();
                }
            }
        try {
            out.choice = bestImportMatch(usable, items, storage->blobNames(), hasher);
        } catch (const LocalModelTransferError& e) {
            using C = LocalModelTransferError::Case;
            if (unanswered.empty() || (e.errorCase() != C::noSupportedModel && e.errorCase() != C::incomplete)) throw;
            out.unchecked = matchByHeaders(catalog, items, unanswered, std::current_exception());
            out.choice.modelID = out.unchecked->id;
        }
        return out;
    });
    thenQueued(matched, this, [this, reservation, finish, storage](QFuture<FolderMatch> done) {
        ImportChoice choice;
        std::optional<UncheckedFolder> unchecked;
        try {
            auto match = done.result();
            for (const auto& [id, pins] : match.listed)
                if (const auto* model = catalogueModel(id); model && !model->isSizeKnown()) applyPins(id, pins);
            choice = std::move(match.choice);
            unchecked = std::move(match.unchecked);
            if (modelIDsInUse().count(choice.modelID)) throw LocalModelStoreError(LocalModelStoreError::Case::modelInUse);
            if (exportCounts_.count(choice.modelID))
                throw LocalModelStoreError(LocalModelStoreError::Case::exportInProgress);
        } catch (...) {
            finish(std::nullopt, std::current_exception());
            return;
        }
        const LocalModelDescriptor model = *catalogueModel(choice.modelID);
        updateReservation(reservation, LocalModelReservation::Importing{model.id});
        std::int64_t total = model.totalBytes();
        if (unchecked) {
            total = 0;
            for (const auto& [path, file] : unchecked->files) {
                std::error_code ec;
                const auto size = fs::file_size(file, ec);
                if (!ec) total += static_cast<std::int64_t>(size);
            }
        }
        setState(model.id, LocalModelState::importing(0, total));

        CatalogueModel storedModel = storageModel(model);
        std::vector<ModelFile> files;
        for (const auto& file : model.blobFiles()) files.push_back(toModelFile(file));
        // Pins read from the hub name a file kept in git by its git blob id until its SHA-256 is known.
        std::optional<HubPins> hubPins;
        for (const auto& shipped : shippedCatalog_)
            if (shipped.id == model.id && !shipped.hasShippedPins()) hubPins = knownPins(shipped);
        QObject* self = this;
        std::optional<HubPins> ownPins;
        if (unchecked) {
            const auto* origin = model.catalogOrigin();
            ownPins = HubPins{origin->source.repository, origin->source.revision, {}, true};
        }
        auto copied = runOn(&workPool_, [storage, storedModel, files, choice, model, total, self, hubPins, unchecked,
                                         ownPins, pinCache = pinCache_]() mutable {
            std::int64_t completed = 0;
            std::vector<std::string> mismatched;
            const auto report = [&] {
                postTo(self, [self, id = model.id, completed, total] {
                    auto* store = static_cast<LocalModelStore*>(self);
                    if (store->state(id).kind == LocalModelState::Kind::importing)
                        store->setState(id, LocalModelState::importing(completed, total));
                });
            };
            if (unchecked) {
                // Each file's digests are its own, taken while it is copied into the blobs.
                for (const auto& [path, file] : unchecked->files) {
                    const auto adopted = storage->adoptBlob(file);
                    if (!adopted) throw std::system_error(ECANCELED, std::generic_category(), "Stopped copying " + path);
                    ownPins->files.push_back({path, adopted->size, adopted->sha256, adopted->gitBlobID});
                    completed += adopted->size;
                    report();
                }
                pinCache->store(model.id, *ownPins);
                storedModel = catalogueModelFrom(model.id, *ownPins, true);
                storage->setCatalogueModel(storedModel);
                postTo(self, [self, id = model.id, pins = *ownPins] {
                    static_cast<LocalModelStore*>(self)->applyPins(id, pins);
                });
                storage->install(storedModel);
                AppLogger::generation().warning(
                    "Local model {} was imported without the model hub's check ({}); its files were checked only "
                    "against their own headers",
                    model.id, unchecked->why);
                return;
            }
            for (auto file : files) {
                auto entry = choice.candidates.find(file.sha256);
                if (!isSha256Text(file.sha256) && hubPins) {
                    // The file whose git blob id matches gives the SHA-256 it is stored under.
                    const std::string key = file.sha256;
                    if (entry != choice.candidates.end())
                        if (auto sha256 = sha256OfGitBlob(entry->second, key, file.size)) {
                            file.sha256 = *sha256;
                            for (auto& pin : hubPins->files)
                                if (pin.sha256.empty() && pin.gitBlobID == key) pin.sha256 = *sha256;
                            auto& moved = choice.candidates[*sha256];
                            moved = entry->second;
                            entry = choice.candidates.find(*sha256);
                        }
                }
                if (isSha256Text(file.sha256) && fs::exists(storage->blobURL(file.sha256))) {
                    completed += file.size;
                    report();
                    continue;
                }
                const std::vector<fs::path> candidates =
                    entry == choice.candidates.end() ? std::vector<fs::path>{} : entry->second;
                if (isSha256Text(file.sha256) && storage->importBlob(file, candidates)) {
                    completed += file.size;
                    report();
                } else {
                    mismatched.push_back(file.path);
                }
            }
            if (!mismatched.empty()) throw LocalModelTransferError::mismatched(model.displayName, mismatched);
            if (hubPins) {
                // Every file's SHA-256 is known now: the pins and the storage's entry follow.
                pinCache->store(model.id, *hubPins);
                storedModel = catalogueModelFrom(model.id, *hubPins, true);
                storage->setCatalogueModel(storedModel);
                postTo(self, [self, id = model.id, pins = *hubPins] {
                    static_cast<LocalModelStore*>(self)->applyPins(id, pins);
                });
            }
            storage->install(storedModel);
        });
        thenQueued(copied, this, [this, finish, storage, storedModel, id = model.id](QFuture<void> done) {
            try {
                done.waitForFinished();
            } catch (...) {
                auto error = std::current_exception();
                auto resumable = runOn(&storagePool_, [storage, storedModel] {
                    return storage->resumableBytes(storedModel);
                });
                thenQueued(resumable, this, [this, finish, id, error](QFuture<std::int64_t> bytes) {
                    std::int64_t onDisk = 0;
                    try {
                        onDisk = bytes.result();
                    } catch (...) {
                    }
                    setState(id, LocalModelState::notInstalled(onDisk));
                    finish(std::nullopt, error);
                });
                return;
            }
            setState(id, LocalModelState::ready());
            AppLogger::generation().info("Local model {} imported", id);
            finish(id, nullptr);
        });
    });
    return result;
}

// ---- Import by conversion --------------------------------------------------------------------

namespace {

// The revision of the converter the worker carries, recorded with every converted model.
constexpr const char* converterRevision = "5f0c3a9e1d7b2c4a8e6f0b1d3c5a7e9f2b4d6c8a";

// The official release's files as the hub lists them at its main branch, for the converter's
// checks: a file kept in git is checked here by its git blob id, and its SHA-256 taken on the way;
// one the folder lacks is left for the worker to name. No pins when the hub does not answer.
// Throws HubPinError when the listing is refused, and std::runtime_error naming a file that differs.
LocalWorkerPins officialReleasePins(const HubAccess& hub, const ImportableModelFamily& family, const fs::path& folder)
{
    std::vector<HubFileRequest> requests;
    for (const auto& path : family.releaseFiles)
        requests.push_back({path, path.ends_with(".safetensors") ? (std::int64_t{64} << 30) : (std::int64_t{64} << 20),
                            std::nullopt, {}});
    HubPins pins;
    try {
        pins = resolveHubPins(hub, family.officialRepository, std::nullopt, requests);
    } catch (const HubPinError& e) {
        if (!hubDidNotAnswer(e)) throw;
        AppLogger::generation().info("The official release of {} is checked without the hub's listing: {}",
                                     family.id, e.what());
        return {};
    }
    AppLogger::generation().info("The official release of {} is checked against {} at {}", family.id,
                                 pins.repository, pins.revision);
    LocalWorkerPins out;
    out.revision = pins.revision;
    for (const auto& pin : pins.files) {
        if (!pin.sha256.empty()) {
            out.files[pin.path] = {pin.size, pin.sha256};
            continue;
        }
        const fs::path file = folder / pin.path;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        const auto sha256 = sha256OfGitBlob({file}, pin.gitBlobID, pin.size);
        if (!sha256)
            throw std::runtime_error(pin.path + " differs from the official release of " + family.displayName + " (" +
                                     pins.repository + " at " + pins.revision +
                                     "). Choose the folder the model hub's tools filled from that repository.");
        out.files[pin.path] = {pin.size, *sha256};
    }
    return out;
}

}  // namespace

struct LocalModelStore::ConversionBody {
    LocalWorkerPins pins;
    std::string id;
    LocalModelFamily family = LocalModelFamily::flux2Klein9B;
    fs::path source;
    fs::path staging;
    LocalModelReservation reservation;
    bool wasReady = false;
    QPointer<ConversionRun> run;
    std::shared_ptr<QPromise<void>> promise;
};

QFuture<void> LocalModelStore::importModel(const std::string& familyID, const fs::path& folder)
{
    auto body = std::make_shared<ConversionBody>();
    try {
        const auto* family = ImportableModelFamily::familyWithID(familyID);
        if (!family) throw LocalModelStoreError(LocalModelStoreError::Case::unknownModel);
        requireSupportedPlatform();
        if (embeddedRuntime != LocalRuntimeKind::native)
            throw LocalModelConvertError(LocalModelConvertError::Case::runtimeUnavailable);
        if (!modelIDsInUse().empty()) throw LocalModelStoreError(LocalModelStoreError::Case::modelInUse);
        body->reservation = reserve(LocalModelReservation::Converting{familyID});
        body->family = family->family;
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    body->id = familyID;
    body->source = folder;
    body->wasReady = state(familyID).kind == LocalModelState::Kind::ready && states_.count(familyID);
    body->run = new ConversionRun(familyID, this);
    conversion_ = body->run;
    body->staging = storage_->newConversionDirectory();
    body->promise = std::make_shared<QPromise<void>>();
    body->promise->start();
    setLastConversionError(familyID, std::nullopt);
    setState(familyID, LocalModelState::validating());

    // The release's listing first, read as a download reads a model's: its pins go to the worker.
    HubAccess hub = hub_.orAt(LocalModelPinTable::current()->hubBaseURL);
    auto listed = runOn(&workPool_, [hub, family = *ImportableModelFamily::familyWithID(familyID), folder] {
        return officialReleasePins(hub, family, folder);
    });
    thenQueued(listed, this, [this, body](QFuture<LocalWorkerPins> done) {
        try {
            body->pins = done.result();
        } catch (...) {
            return conversionEnded(body, std::current_exception());
        }
        runConvertWorker(body, LocalWorkerConvertRequest::Mode::validate,
                         [this, body](std::optional<LocalWorkerConvertEvent> kept, std::exception_ptr error) {
                             if (error) return conversionEnded(body, error);
                             const auto* validated = kept->as<LocalWorkerConvertEvent::Validated>();
                             if (!validated)
                                 return conversionEnded(body, std::make_exception_ptr(LocalModelConvertError::rejected(
                                                                    LocalWorkerConvertErrorCode::internalFailure,
                                                                    "Unexpected reply to validation")));
                             conversionValidated(body, validated->requiredBytes);
                         });
    });
    return body->promise->future();
}

void LocalModelStore::runConvertWorker(const std::shared_ptr<ConversionBody>& body, LocalWorkerConvertRequest::Mode mode,
                                       ConvertOutcome then)
{
    using E = LocalModelConvertError;
    ConversionRun* run = body->run;
    if (!run || run->isCancelled()) return then(std::nullopt, std::make_exception_ptr(E(E::Case::cancelled)));
    std::shared_ptr<SubprocessWorker> worker = makeConvertWorker ? makeConvertWorker() : nullptr;
    if (!worker) return then(std::nullopt, std::make_exception_ptr(E(E::Case::workerUnavailable)));

    struct Pump {
        std::shared_ptr<SubprocessWorker> worker;
        std::optional<LocalWorkerConvertEvent> kept;
        LocalWorkerExit exit;
        bool ended = false;
        bool posted = false;
        std::mutex mutex;  // guards posted between the reader thread and the GUI thread
    };
    auto pump = std::make_shared<Pump>();
    pump->worker = worker;
    run->setWorker(worker);

    LocalWorkerConvertRequest request;
    request.jobID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    request.family = body->family;
    request.sourceDirectory = body->source.string();
    request.destinationDirectory = body->staging.string();
    request.mode = mode;
    request.pins = body->pins;
    const bool converting = mode == LocalWorkerConvertRequest::Mode::convert;

    // The reader thread only wakes the GUI thread, which drains the outputs in order.
    auto drain = std::make_shared<std::function<void()>>();
    *drain = [this, body, pump, converting, then] {
        {
            std::lock_guard lock(pump->mutex);
            pump->posted = false;
        }
        if (pump->ended) return;
        for (auto& output : pump->worker->takeConvertOutputs()) {
            if (const auto* event = std::get_if<LocalWorkerConvertEvent>(&output)) {
                if (const auto* progress = event->as<LocalWorkerConvertEvent::ConvertProgress>()) {
                    if (converting && state(body->id).kind == LocalModelState::Kind::converting)
                        setState(body->id, LocalModelState::converting(progress->completedBytes, progress->totalBytes));
                } else if (!pump->kept) {
                    pump->kept = *event;
                }
            } else {
                pump->exit = std::get<LocalWorkerExit>(output);
                pump->ended = true;
            }
        }
        if (!pump->ended) return;
        // The worker holds this function through its wake-up: letting it go here ends the cycle.
        const auto finished = std::move(pump->worker);
        if (body->run) body->run->setWorker(nullptr);
        const bool cancelled = !body->run || body->run->isCancelled();
        if (cancelled) return then(std::nullopt, std::make_exception_ptr(E(E::Case::cancelled)));
        if (pump->kept) {
            if (const auto* error = pump->kept->as<LocalWorkerConvertEvent::Error>())
                return then(std::nullopt, std::make_exception_ptr(E::rejected(error->code, error->message)));
            if (pump->kept->as<LocalWorkerConvertEvent::Cancelled>())
                return then(std::nullopt, std::make_exception_ptr(E(E::Case::cancelled)));
            return then(pump->kept, nullptr);
        }
        then(std::nullopt, std::make_exception_ptr(E::workerExited(pump->exit.status, pump->exit.signaled)));
    };
    QPointer<QObject> guard(this);
    std::weak_ptr<Pump> weakPump = pump;
    auto wake = [guard, weakPump, drain] {
        auto p = weakPump.lock();
        if (!p) return;
        {
            std::lock_guard lock(p->mutex);
            if (p->posted) return;
            p->posted = true;
        }
        postQueued(
            QCoreApplication::instance(), [guard, drain] { if (guard) (*drain)(); });
    };
    try {
        worker->convertOutputStream(request, request.jobID, wake);
    } catch (const std::exception& e) {
        run->setWorker(nullptr);
        return then(std::nullopt, std::make_exception_ptr(E::launchFailed(e.what())));
    }
}

void LocalModelStore::conversionValidated(const std::shared_ptr<ConversionBody>& body, std::int64_t requiredBytes)
{
    auto storage = storage_;
    const auto capacity = availableCapacity;
    auto measured = runOn(&storagePool_, [storage, capacity] {
        storage->ensureDirectories();
        return capacity(storage->rootDirectory());
    });
    thenQueued(measured, this, [this, body, requiredBytes](QFuture<std::int64_t> done) {
        std::int64_t available = 0;
        try {
            available = done.result();
        } catch (...) {
            return conversionEnded(body, std::current_exception());
        }
        const std::int64_t needed = requiredBytes + diskSpaceMargin;
        if (available < needed)
            return conversionEnded(body, std::make_exception_ptr(LocalModelStoreError::insufficientDiskSpace(needed, available)));
        if (!body->run || body->run->isCancelled())
            return conversionEnded(body, std::make_exception_ptr(LocalModelConvertError(LocalModelConvertError::Case::cancelled)));
        setState(body->id, LocalModelState::converting(0, requiredBytes));
        runConvertWorker(body, LocalWorkerConvertRequest::Mode::convert,
                         [this, body](std::optional<LocalWorkerConvertEvent> kept, std::exception_ptr error) {
                             if (error) return conversionEnded(body, error);
                             if (!kept->as<LocalWorkerConvertEvent::Done>())
                                 return conversionEnded(body, std::make_exception_ptr(LocalModelConvertError::rejected(
                                                                    LocalWorkerConvertErrorCode::internalFailure,
                                                                    "Unexpected reply to conversion")));
                             conversionConverted(body);
                         });
    });
}

void LocalModelStore::conversionConverted(const std::shared_ptr<ConversionBody>& body)
{
    using E = LocalModelConvertError;
    if (!body->run || body->run->isCancelled()) return conversionEnded(body, std::make_exception_ptr(E(E::Case::cancelled)));
    const auto hasher = fileHasher;
    const fs::path staging = body->staging;
    auto files = runOn(&workPool_, [staging, hasher] { return readBackConvertedFiles(staging, hasher); });
    thenQueued(files, this, [this, body](QFuture<std::vector<ModelFile>> done) {
        std::vector<ModelFile> read;
        try {
            read = done.result();
        } catch (...) {
            return conversionEnded(body, std::current_exception());
        }
        if (!body->run || body->run->isCancelled())
            return conversionEnded(body, std::make_exception_ptr(E(E::Case::cancelled)));
        ImportedRecord record;
        record.files = read;
        std::vector<LocalModelFile> local;
        for (const auto& file : read) local.push_back(toLocalFile(file));
        record.contentDigest = ImportedModelInfo::contentDigestOf(local);
        record.libraryRevision = converterRevision;
        record.importedAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        const auto* family = ImportableModelFamily::familyWithID(body->id);
        const ImportedFamily storedFamily{family->id, family->licenseName, family->licenseURL};
        bumpEpoch();
        auto storage = storage_;
        const fs::path staging = body->staging;
        auto installed = runOn(&storagePool_, [storage, storedFamily, staging, record] {
            storage->installImported(storedFamily, staging, record);
        });
        thenQueued(installed, this, [this, body, record](QFuture<void> done) {
            bumpEpoch();
            try {
                done.waitForFinished();
            } catch (...) {
                return conversionEnded(body, std::current_exception());
            }
            importedInfo_[body->id] = toInfo(record);
            setState(body->id, LocalModelState::ready());
            conversionEnded(body, nullptr);
        });
    });
}

void LocalModelStore::conversionEnded(const std::shared_ptr<ConversionBody>& body, std::exception_ptr error)
{
    const auto& log = AppLogger::generation();
    if (body->run) body->run->stopKill();
    auto finish = [this, body, error] {
        if (body->run) body->run->deleteLater();
        conversion_ = nullptr;
        thenQueued(updateStorageBytes(), this, [this, body, error](QFuture<void>) {
            release(body->reservation);
            if (error)
                body->promise->setException(error);
            body->promise->finish();
        });
    };
    if (!error) {
        log.info("Imported model {} converted", body->id);
        return finish();
    }
    std::string text;
    bool cancelled = false;
    try {
        std::rethrow_exception(error);
    } catch (const LocalModelConvertError& e) {
        text = e.what();
        cancelled = e.errorCase() == LocalModelConvertError::Case::cancelled;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "The import failed";
    }
    auto storage = storage_;
    const fs::path staging = body->staging;
    auto discarded = runOn(&storagePool_, [storage, staging] { storage->discardConversion(staging); });
    thenQueued(discarded, this, [this, body, text, cancelled, finish, &log](QFuture<void>) {
        if (!cancelled) setLastConversionError(body->id, text);
        if (body->wasReady)
            setState(body->id, LocalModelState::ready());
        else
            setState(body->id, cancelled ? LocalModelState::notInstalled(0) : LocalModelState::failed(text));
        log.error("Conversion of {} ended: {}", body->id, text);
        finish();
    });
}

void LocalModelStore::cancelConversion(const std::string& familyID)
{
    if (conversion_ && conversion_->modelID() == familyID) conversion_->cancel(conversionCancelGrace);
}

// ---- Export ----------------------------------------------------------------------------------

QFuture<fs::path> LocalModelStore::exportModel(const std::string& id, const fs::path& destination)
{
    using T = LocalModelTransferError;
    std::optional<fs::path> source;
    try {
        if (ImportableModelFamily::familyWithID(id)) throw T(T::Case::exportNotAllowed);
        source = modelDirectory(id);
        if (!source) throw T(T::Case::notInstalled);
    } catch (...) {
        return failedFuture<fs::path>(std::current_exception());
    }
    ++exportCounts_[id];
    auto copy = runOn(&workPool_, [source = *source, destination, id] {
        return exportModelFolder(source, destination, id);
    });
    return thenQueued(copy, this, [this, id](QFuture<fs::path> done) {
        if (--exportCounts_[id] <= 0) exportCounts_.erase(id);
        return done.result();
    });
}

}  // namespace vardel

#include "moc_local_model_store.cpp"
