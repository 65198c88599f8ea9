// The model store's road by conversion: an official release in a folder checked against the hub's
// listing, validated and converted by the worker into staging, read back and installed as an
// imported model, with its progress, cancellation and failure.

#include "Vardel/modelstore/local_model_store.h"

#include "Vardel/modelstore/local_model_store_tasks.h"

#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/model_transfer.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/queued_continuation.h"

#include <QCoreApplication>
#include <QPromise>

#include <exception>
#include <mutex>

namespace vardel {

namespace fs = std::filesystem;
using namespace store_tasks;

namespace {

// The revision of the converter the worker carries, recorded with every converted model.
constexpr const char* converterRevision = "5f0c3a9e1d7b2c4a8e6f0b1d3c5a7e9f2b4d6c8a";

// The official release's files as the hub lists them at its main branch, for the converter's
// checks: a file kept in git is checked here by its git blob id, and its SHA-256 taken on the way;
// one the folder lacks is left for the worker to name. No pins when the hub does not answer.
// Throws HubPinError when the listing is refused, and std::runtime_error naming a file that differs.
LocalWorkerPins officialReleasePins(const HubAccess& hub, const ImportableModelFamily& family, const fs::path& folder)
{
    // The size bound goes by the file's ending: "model.safetensors" may be listed with up to 64
    // GiB (64 << 30), while "model.safetensors.index.json" ends in ".json" and gets 64 MiB (64 <<
    // 20). Nothing is shipped for these files, so the listing alone supplies their sizes and
    // hashes.
    std::vector<HubFileRequest> requests;
    for (const auto& path : family.releaseFiles)
        requests.push_back({path, path.ends_with(".safetensors") ? (std::int64_t{64} << 30) : (std::int64_t{64} << 20),
                            std::nullopt, {}});
    HubPins pins;
    try {
        pins = resolveHubPins(hub, family.officialRepository, std::nullopt, requests);
    } catch (const HubPinError& e) {
        // Only a hub that did not answer lets the import go on without pins. A refused listing is
        // thrown on and ends the import.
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
        // A file listed with a SHA-256 is passed on as listed, without being opened here. Only
        // files that have just a git blob id are read in this loop.
        if (!pin.sha256.empty()) {
            out.files[pin.path] = {pin.size, pin.sha256};
            continue;
        }
        const fs::path file = folder / pin.path;
        // The error code keeps is_regular_file from throwing, so a path that cannot be examined is
        // skipped like an absent one.
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        // One call does both jobs: it compares the file with the listed blob id and size and
        // yields the SHA-256 the worker's pins need. No value means that the file differs.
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

// What one import carries from step to step. Each queued continuation holds it by shared_ptr, so
// it lives until the last of them has run.
struct LocalModelStore::ConversionBody {
    LocalWorkerPins pins;
    std::string id;
    LocalModelFamily family = LocalModelFamily::flux2Klein9B;
    fs::path source;
    fs::path staging;
    LocalModelReservation reservation;
    // Whether the model was already installed when this import began; conversionEnded then returns
    // it to ready after a failure or a cancellation.
    bool wasReady = false;
    // Becomes null when the run object is destroyed. The steps treat a null run as a cancelled
    // one, so it is tested before each use.
    QPointer<ConversionRun> run;
    std::shared_ptr<QPromise<void>> promise;
};

// Starts the chain: listing, validation by a worker, disk space check, conversion by a second
// worker, reading back, install. Whatever is refused before the reservation is taken comes back as
// an already failed future; from then on each outcome goes through conversionEnded, which releases
// the reservation and finishes the promise.
QFuture<void> LocalModelStore::importModel(const std::string& familyID, const fs::path& folder)
{
    auto body = std::make_shared<ConversionBody>();
    try {
        const auto* family = ImportableModelFamily::familyWithID(familyID);
        if (!family) throw LocalModelStoreError(LocalModelStoreError::Case::unknownModel);
        requireSupportedPlatform();
        if (embeddedRuntime != LocalRuntimeKind::native)
            throw LocalModelConvertError(LocalModelConvertError::Case::runtimeUnavailable);
        // A model in use blocks the import even when it is not the one being imported.
        if (!modelIDsInUse().empty()) throw LocalModelStoreError(LocalModelStoreError::Case::modelInUse);
        // Taken after all the checks, and nothing that follows in this block can throw, so the
        // catch below has no reservation to give back.
        body->reservation = reserve(LocalModelReservation::Converting{familyID});
        body->family = family->family;
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    body->id = familyID;
    body->source = folder;
    // Has to be read before setState below replaces the state with validating. The count also
    // demands a recorded entry for the model.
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
    // The hub access, the family and the folder are captured by value, so the pool thread touches
    // no member of the store.
    auto listed = runOn(&workPool_, [hub, family = *ImportableModelFamily::familyWithID(familyID), folder] {
        return officialReleasePins(hub, family, folder);
    });
    thenQueued(listed, this, [this, body](QFuture<LocalWorkerPins> done) {
        try {
            // result() rethrows what officialReleasePins threw on the pool, so a file that differs
            // from the release ends the import here, before a worker is started.
            body->pins = done.result();
        } catch (...) {
            return conversionEnded(body, std::current_exception());
        }
        runConvertWorker(body, LocalWorkerConvertRequest::Mode::validate,
                         [this, body](std::optional<LocalWorkerConvertEvent> kept, std::exception_ptr error) {
                             if (error) return conversionEnded(body, error);
                             // kept is set whenever error is null. A reply of another kind, such
                             // as Done in answer to a validation, gives a null pointer here and is
                             // reported as an internal failure.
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

// Runs one worker for one mode and hands its outcome to then: either an event with a null error,
// or no event with an error. When the run is cancelled, no worker can be made or the launch fails,
// then is called before this method returns.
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
        // The first event that is not progress. It decides the outcome, and later ones are
        // dropped: an Error followed by Cancelled is reported as the Error.
        std::optional<LocalWorkerConvertEvent> kept;
        LocalWorkerExit exit;
        bool ended = false;
        // True while a drain is queued and has not begun, so that further wake-ups do not queue
        // another.
        bool posted = false;
        std::mutex mutex;  // guards posted between the reader thread and the GUI thread
    };
    auto pump = std::make_shared<Pump>();
    pump->worker = worker;
    // The run knows the worker only while it is at work: the drain clears it after the exit, and
    // the launch failure below clears it too.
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
            // Cleared before the outputs are taken. If it were cleared afterwards, an output
            // arriving between the two steps would find posted still true, queue no drain and stay
            // unread.
            std::lock_guard lock(pump->mutex);
            pump->posted = false;
        }
        // A drain may still be queued when the exit has been handled. By then the worker has been
        // moved out of the pump, so going on would use a null pointer and report a second outcome.
        if (pump->ended) return;
        for (auto& output : pump->worker->takeConvertOutputs()) {
            if (const auto* event = std::get_if<LocalWorkerConvertEvent>(&output)) {
                if (const auto* progress = event->as<LocalWorkerConvertEvent::ConvertProgress>()) {
                    // Progress counts only in convert mode and while the state is still
                    // converting, so a late report cannot overwrite another state.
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
        // The outcome waits for the worker's exit even when Done has already been read, so the
        // next step does not start beside a process still at work in staging.
        if (!pump->ended) return;
        // The worker holds this function through its wake-up: letting it go here ends the cycle.
        const auto finished = std::move(pump->worker);
        if (body->run) body->run->setWorker(nullptr);
        // Cancellation outranks what the worker reported: a Done that arrives after a cancel still
        // ends as cancelled, and so does an exit without any event.
        const bool cancelled = !body->run || body->run->isCancelled();
        if (cancelled) return then(std::nullopt, std::make_exception_ptr(E(E::Case::cancelled)));
        if (pump->kept) {
            if (const auto* error = pump->kept->as<LocalWorkerConvertEvent::Error>())
                return then(std::nullopt, std::make_exception_ptr(E::rejected(error->code, error->message)));
            if (pump->kept->as<LocalWorkerConvertEvent::Cancelled>())
                return then(std::nullopt, std::make_exception_ptr(E(E::Case::cancelled)));
            return then(pump->kept, nullptr);
        }
        // The worker ended without a deciding event, for example through a crash, so its exit
        // status or signal is all there is to report.
        then(std::nullopt, std::make_exception_ptr(E::workerExited(pump->exit.status, pump->exit.signaled)));
    };
    QPointer<QObject> guard(this);
    std::weak_ptr<Pump> weakPump = pump;
    auto wake = [guard, weakPump, drain] {
        auto p = weakPump.lock();
        if (!p) return;
        {
            std::lock_guard lock(p->mutex);
            // Ten wake-ups that come before the GUI thread gets its turn queue a single drain.
            if (p->posted) return;
            p->posted = true;
        }
        // Queued to the application object rather than to the store, and guard is tested only
        // inside the queued function. The test and the call thus run together on the GUI thread,
        // and a store destroyed meanwhile is skipped.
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
        // The directories are made first, so that the free space is asked for a root that exists.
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
        // The margin comes on top of what the worker asked for; exactly this much free space is
        // enough.
        const std::int64_t needed = requiredBytes + diskSpaceMargin;
        if (available < needed)
            return conversionEnded(body, std::make_exception_ptr(LocalModelStoreError::insufficientDiskSpace(needed, available)));
        // No worker is registered with the run during the measurement, so a cancel made meanwhile
        // is noticed here.
        if (!body->run || body->run->isCancelled())
            return conversionEnded(body, std::make_exception_ptr(LocalModelConvertError(LocalModelConvertError::Case::cancelled)));
        // Must come before the worker starts, since the drain drops progress in any other state.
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

// Builds the model's record from the files as read back from staging, not from what the worker
// reported, and then installs them. Hashing runs on the work pool, the install on the storage
// pool.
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
        // The last look at cancellation. A cancel that comes once the install has been queued no
        // longer stops it, and the model becomes ready.
        if (!body->run || body->run->isCancelled())
            return conversionEnded(body, std::make_exception_ptr(E(E::Case::cancelled)));
        ImportedRecord record;
        record.files = read;
        std::vector<LocalModelFile> local;
        for (const auto& file : read) local.push_back(toLocalFile(file));
        record.contentDigest = ImportedModelInfo::contentDigestOf(local);
        record.libraryRevision = converterRevision;
        // Cut to whole seconds: an import at 12:00:03.870 is recorded as 12:00:03.
        record.importedAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        // Not tested for null, because importModel has already found a family under this id.
        const auto* family = ImportableModelFamily::familyWithID(body->id);
        const ImportedFamily storedFamily{family->id, family->licenseName, family->licenseURL};
        bumpEpoch();
        auto storage = storage_;
        const fs::path staging = body->staging;
        auto installed = runOn(&storagePool_, [storage, storedFamily, staging, record] {
            storage->installImported(storedFamily, staging, record);
        });
        thenQueued(installed, this, [this, body, record](QFuture<void> done) {
            // Comes before the result is looked at, so a failed install bumps the epoch as well.
            bumpEpoch();
            try {
                // The future has finished already; the call is made because it rethrows what
                // installImported threw.
                done.waitForFinished();
            } catch (...) {
                return conversionEnded(body, std::current_exception());
            }
            // Stored before the state turns ready, so code that reacts to the change finds the new
            // record.
            importedInfo_[body->id] = toInfo(record);
            setState(body->id, LocalModelState::ready());
            conversionEnded(body, nullptr);
        });
    });
}

// The common end of an import once its body is set up; a null error means success. A failure first
// discards staging and sets the final state. Both ways then refresh the storage size, release the
// reservation and finish the promise, in that order.
void LocalModelStore::conversionEnded(const std::shared_ptr<ConversionBody>& body, std::exception_ptr error)
{
    const auto& log = AppLogger::generation();
    if (body->run) body->run->stopKill();
    auto finish = [this, body, error] {
        if (body->run) body->run->deleteLater();
        // From here on cancelConversion finds no run and does nothing.
        conversion_ = nullptr;
        thenQueued(updateStorageBytes(), this, [this, body, error](QFuture<void>) {
            // Released before the promise finishes, so a caller that starts another import as soon
            // as the future ends does not meet this reservation.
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
        // Only this case counts as a cancellation. A refused listing or lack of disk space arrives
        // as another exception and counts as a failure.
        cancelled = e.errorCase() == LocalModelConvertError::Case::cancelled;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "The import failed";
    }
    auto storage = storage_;
    const fs::path staging = body->staging;
    auto discarded = runOn(&storagePool_, [storage, staging] { storage->discardConversion(staging); });
    // The result of the discard is not looked at: a staging folder that could not be removed does
    // not change how the import ends.
    thenQueued(discarded, this, [this, body, text, cancelled, finish, &log](QFuture<void>) {
        if (!cancelled) setLastConversionError(body->id, text);
        // A first import ends as notInstalled when cancelled and as failed with the text
        // otherwise. A repeated import of a ready model goes back to ready in both cases, and a
        // failure then shows only through the last conversion error.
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
    // An id other than the running import's is ignored. The call only asks the run to stop; the
    // state and the future change later, when the chain reaches conversionEnded.
    if (conversion_ && conversion_->modelID() == familyID) conversion_->cancel(conversionCancelGrace);
}

}  // namespace vardel
