#include "Vardel/modelstore/local_model_store.h"

#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/model_listing.h"
#include "Vardel/modelstore/url_checks.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/queued_continuation.h"

#include <QCoreApplication>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <exception>
#include <type_traits>

namespace vardel {

namespace fs = std::filesystem;

namespace {

template <typename T>
QFuture<T> failedFuture(std::exception_ptr error)
{
    QPromise<T> promise;
    promise.start();
    promise.setException(std::move(error));
    promise.finish();
    return promise.future();
}

QFuture<void> finishedFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

// Runs f on the GUI thread later, unless receiver is gone by then. Safe to call from any thread
// while receiver is alive.
template <typename F>
void postTo(QObject* receiver, F&& f)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard = QPointer<QObject>(receiver), f = std::forward<F>(f)]() mutable {
            if (guard) f();
        },
        Qt::QueuedConnection);
}

ModelFile toModelFile(const LocalModelFile& file) { return {file.path, file.size, file.sha256}; }
LocalModelFile toLocalFile(const ModelFile& file) { return {file.path, file.size, file.sha256}; }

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

LocalModelStoreError heldKindError(const LocalModelReservation::Kind& kind)
{
    using C = LocalModelStoreError::Case;
    if (std::holds_alternative<LocalModelReservation::Download>(kind)) return LocalModelStoreError(C::anotherDownloadInProgress);
    if (std::holds_alternative<LocalModelReservation::Importing>(kind)) return LocalModelStoreError(C::anotherImportInProgress);
    if (std::holds_alternative<LocalModelReservation::Verifying>(kind))
        return LocalModelStoreError(C::anotherVerificationInProgress);
    return LocalModelStoreError(C::anotherConversionInProgress);
}

std::string hostOf(const std::string& url)
{
    const auto parsed = parseURL(url);
    return parsed && !parsed->host.empty() ? parsed->host : "?";
}

}  // namespace

// ---- ConversionRun ---------------------------------------------------------------------------

ConversionRun::ConversionRun(std::string modelID, QObject* parent) : QObject(parent), modelID_(std::move(modelID)) {}

void ConversionRun::cancel(std::chrono::milliseconds grace)
{
    isCancelled_ = true;
    if (!worker_) return;
    try {
        worker_->writeLine(R"({"type":"cancel"})");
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

// ---- Download run ----------------------------------------------------------------------------

struct LocalModelStore::DownloadRun {
    std::string modelID;
    std::stop_source stop;
    QFuture<void> finished;
    std::shared_ptr<QPromise<void>> done = std::make_shared<QPromise<void>>();
    QFuture<void> work;
};

// ---- Creation --------------------------------------------------------------------------------

LocalModelStore::LocalModelStore(Dependencies d, QObject* parent)
    : QObject(parent), modelUse_(std::move(d.modelUse)), catalog_(std::move(d.catalog))
{
    std::vector<CatalogueModel> models;
    for (const auto& descriptor : catalog_) models.push_back(storageModel(descriptor));
    storage_ = std::make_shared<LocalModelStorage>(d.rootDirectory, std::move(models), storageFamilies(),
                                                   std::move(d.storageHooks));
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
    if (conversion_ && conversion_->worker()) conversion_->worker()->kill();
    workPool_.waitForDone();
    storagePool_.waitForDone();
}

CatalogueModel LocalModelStore::storageModel(const LocalModelDescriptor& model) const
{
    CatalogueModel out;
    out.id = model.id;
    if (const auto* origin = model.catalogOrigin()) {
        out.repository = origin->source.repository;
        out.revision = origin->source.revision;
        for (const auto& file : origin->files) out.files.push_back(toModelFile(file));
    }
    return out;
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
    auto scan = QtConcurrent::run(&storagePool_, [storage, busy = std::move(busy), importing, converting] {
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
    auto count = QtConcurrent::run(&storagePool_, [storage] { return storage->storageBytes(); });
    return thenQueued(count, this, [this, ticket](std::int64_t bytes) {
        if (storageRequest_ == ticket) setStorageBytes(bytes);
    });
}

// ---- Download --------------------------------------------------------------------------------

QFuture<void> LocalModelStore::download(const std::string& id)
{
    const LocalModelDescriptor* model = nullptr;
    LocalModelReservation reservation;
    try {
        requireSupportedPlatform();
        model = catalogueModel(id);
        if (!model) throw LocalModelStoreError(LocalModelStoreError::Case::unknownModel);
        if (state(id).kind == LocalModelState::Kind::ready) return finishedFuture();
        if (!model->isDownloadable()) throw std::runtime_error(model->downloadRefusal());
        reservation = reserve(LocalModelReservation::Download{id});
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> started = promise->future();
    const LocalModelDescriptor descriptor = *model;
    thenQueued(refresh(), this, [this, descriptor, reservation, promise](QFuture<void>) {
        auto storage = storage_;
        const auto storedModel = storageModel(descriptor);
        const auto capacity = availableCapacity;
        auto measured = QtConcurrent::run(&storagePool_, [storage, storedModel, capacity] {
            const std::int64_t resumable = storage->resumableBytes(storedModel);
            storage->ensureDirectories();
            return std::pair<std::int64_t, std::int64_t>(resumable, capacity(storage->rootDirectory()));
        });
        thenQueued(measured, this, [this, descriptor, reservation, promise](QFuture<std::pair<std::int64_t, std::int64_t>> done) {
            std::int64_t resumable = 0;
            std::int64_t available = 0;
            try {
                std::tie(resumable, available) = done.result();
            } catch (...) {
                release(reservation);
                promise->setException(std::current_exception());
                promise->finish();
                return;
            }
            const std::int64_t needed = descriptor.totalBytes() - resumable + diskSpaceMargin;
            if (available < needed) {
                release(reservation);
                promise->setException(std::make_exception_ptr(LocalModelStoreError::insufficientDiskSpace(needed, available)));
                promise->finish();
                return;
            }
            setState(descriptor.id, LocalModelState::downloading(resumable, descriptor.totalBytes()));
            runDownload(descriptor, reservation);
            promise->finish();
        });
    });
    return started;
}

void LocalModelStore::runDownload(const LocalModelDescriptor& descriptor, const LocalModelReservation& reservation)
{
    auto run = std::make_shared<DownloadRun>();
    run->modelID = descriptor.id;
    run->done->start();
    run->finished = run->done->future();
    download_ = run;

    const auto* origin = descriptor.catalogOrigin();
    std::vector<std::pair<ModelFile, std::string>> files;  // each distinct file with its hub address
    for (const auto& file : descriptor.blobFiles()) files.emplace_back(toModelFile(file), origin->source.downloadURL(file));
    const std::int64_t total = descriptor.totalBytes();
    const std::string id = descriptor.id;
    const CatalogueModel storedModel = storageModel(descriptor);
    auto storage = storage_;
    auto downloader = downloader_;
    auto sources = sources_;
    const std::stop_token stop = run->stop.get_token();
    QObject* self = this;

    run->work = QtConcurrent::run(&workPool_, [=] {
        const auto& log = AppLogger::generation();
        LocalModelState outcome = LocalModelState::ready();
        try {
            const auto manifest = sources->manifestForRun();
            std::int64_t completed = 0;
            for (const auto& [file, hubURL] : files) {
                if (stop.stop_requested()) throw DownloadCancelled();
                if (fs::exists(storage->blobURL(file.sha256))) {
                    completed += file.size;
                    continue;
                }
                const auto candidates = LocalModelSources::candidateURLs(file, hubURL, manifest);
                if (candidates.empty()) throw FileDownloadError::httpStatus(0);
                const std::int64_t before = completed;
                for (std::size_t i = 0; i < candidates.size(); ++i) {
                    const auto& source = candidates[i];
                    try {
                        downloader->download(
                            source, storage->partialURL(file.sha256), file.size, file.sha256,
                            [self, id, before, total](std::int64_t onDisk) {
                                postTo(self, [self, id, before, total, onDisk] {
                                    auto* store = static_cast<LocalModelStore*>(self);
                                    if (store->state(id).kind == LocalModelState::Kind::downloading &&
                                        store->states_.count(id))
                                        store->setState(id, LocalModelState::downloading(before + onDisk, total));
                                });
                            },
                            stop);
                        break;
                    } catch (const DownloadCancelled&) {
                        throw;
                    } catch (const std::exception& e) {
                        if (stop.stop_requested()) throw DownloadCancelled();
                        log.error("Source {} failed for {}: {}", hostOf(source), file.path, e.what());
                        if (i + 1 == candidates.size()) throw;
                    }
                }
                storage->promotePartial(file.sha256);
                completed += file.size;
            }
            if (stop.stop_requested()) throw DownloadCancelled();
            storage->install(storedModel);
            log.info("Local model {} installed", id);
        } catch (const DownloadCancelled&) {
            outcome = LocalModelState::notInstalled(storage->resumableBytes(storedModel));
        } catch (const std::exception& e) {
            log.error("Local model {} failed: {}", id, e.what());
            outcome = LocalModelState::failed(e.what());
        }
        const std::int64_t bytes = storage->storageBytes();
        postTo(self, [self, id, reservation, outcome, bytes] {
            static_cast<LocalModelStore*>(self)->finishDownload(id, reservation, outcome, bytes);
        });
    });
}

void LocalModelStore::finishDownload(const std::string& id, const LocalModelReservation& reservation,
                                     LocalModelState outcome, std::int64_t bytes)
{
    setState(id, std::move(outcome));
    setStorageBytes(bytes);
    auto run = std::move(download_);
    release(reservation);
    if (run) run->done->finish();
}

void LocalModelStore::cancelDownload(const std::string& id)
{
    if (!reservation_ || !download_) return;
    const auto* held = std::get_if<LocalModelReservation::Download>(&reservation_->kind);
    if (held && held->modelID == id) download_->stop.request_stop();
}

QFuture<void> LocalModelStore::downloadFinished() const
{
    return download_ ? download_->finished : finishedFuture();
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
    auto removal = QtConcurrent::run(&storagePool_, [storage, storedModel, keep] { storage->remove(storedModel, keep); });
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
    auto removal = QtConcurrent::run(&storagePool_, [storage, id] { storage->removeModel(id); });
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
        auto check = QtConcurrent::run(&workPool_, [storage, id, record, options] {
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
    auto check = QtConcurrent::run(&workPool_, [storage, storedModel, options] {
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
        auto removal = QtConcurrent::run(&storagePool_, [storage, sharing, missing = missing, intact = intact] {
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

// ---- Imports and export ----------------------------------------------------------------------

QFuture<std::string> LocalModelStore::installModel(const fs::path&)
{
    return failedFuture<std::string>(std::make_exception_ptr(LocalModelTransferError(LocalModelTransferError::Case::busy)));
}

QFuture<void> LocalModelStore::importModel(const std::string&, const fs::path&)
{
    return failedFuture<void>(
        std::make_exception_ptr(LocalModelConvertError(LocalModelConvertError::Case::runtimeUnavailable)));
}

void LocalModelStore::cancelConversion(const std::string& familyID)
{
    if (conversion_ && conversion_->modelID() == familyID) conversion_->cancel(conversionCancelGrace);
}

QFuture<fs::path> LocalModelStore::exportModel(const std::string&, const fs::path&)
{
    return failedFuture<fs::path>(
        std::make_exception_ptr(LocalModelTransferError(LocalModelTransferError::Case::notInstalled)));
}

}  // namespace vardel
