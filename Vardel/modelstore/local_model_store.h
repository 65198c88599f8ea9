#pragma once

// The application's one store of local models: which models exist (the built-in catalogue and the
// family imported by conversion), in what state each is, where an installed model's folder lies,
// and every operation that changes them: download and install, import from a folder, import by
// conversion through lumagen, verification and repair, removal and export.
//
// Threads. The store is a QObject of the GUI thread; every member below is called there and every
// published value changes there, announced by its change signal after the change. Work that reads
// or writes files runs elsewhere: the storage's operations one at a time on the store's storage
// executor (a pool of one thread), downloads on a thread of their own, hashing and copying on
// worker threads. Their results come back to the GUI thread through queued continuations and are
// applied only when the store still exists.
//
// Asynchronous operations return a QFuture that finishes on the GUI thread:
//   - with the result (or with no value for QFuture<void>) on success;
//   - with the operation's exception on failure: LocalModelStoreError, LocalModelTransferError,
//     LocalModelConvertError, FileDownloadError, DownloadTransportError or std::system_error, each of
//     which carries the text the user reads in what(). A refusal (a busy store, an unknown model, no
//     room) is such a failed future too, already finished when the call returns, with nothing
//     changed.
// Read the outcome with thenQueued (Vardel/support/queued_continuation.h), or with
// QFuture::then/onFailed and a context object:
//
//     thenQueued(store.deleteModel(id), this, [this](QFuture<void> done) {
//         try { done.waitForFinished(); } catch (const std::exception& e) { showError(e.what()); }
//     });
//
// Progress is never reported through a future: a running operation shows in states().

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/local/local_worker_runtime.h"
#include "Vardel/modelstore/disk_space.h"
#include "Vardel/modelstore/hub_pins.h"
#include "Vardel/modelstore/local_model_convert_error.h"
#include "Vardel/modelstore/local_model_sources.h"
#include "Vardel/modelstore/local_model_state.h"
#include "Vardel/modelstore/local_model_storage.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/modelstore/model_verification.h"
#include "Vardel/modelstore/resumable_file_downloader.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vardel {

class SubprocessWorker;

// The local generation backend's model-verify interface (Vardel/local/local_generation_service.h).
class LocalModelVerifying;

// One running import by conversion. Lives on the GUI thread; the store's conversion() while it runs.
class ConversionRun : public QObject {
    Q_OBJECT
public:
    explicit ConversionRun(std::string modelID, QObject* parent = nullptr);

    const std::string& modelID() const { return modelID_; }
    // The worker of the run in progress; null between and after the two runs.
    const std::shared_ptr<SubprocessWorker>& worker() const { return worker_; }
    bool isCancelled() const { return isCancelled_; }

    // Asks the import to stop: the worker (when one runs) gets the cancel line and the end of its
    // input, and is killed when it still runs after grace. A second call starts the grace again.
    void cancel(std::chrono::milliseconds grace);

private:
    friend class LocalModelStore;
    void setWorker(std::shared_ptr<SubprocessWorker> worker) { worker_ = std::move(worker); }
    // Ends a pending kill (the run ended in time).
    void stopKill();

    std::string modelID_;
    std::shared_ptr<SubprocessWorker> worker_;
    bool isCancelled_ = false;
    std::unique_ptr<QObject> kill_;  // the pending forced stop: a single-shot timer's owner
};

class LocalModelStore : public QObject {
    Q_OBJECT
public:
    using ConvertWorkerMaker = std::function<std::shared_ptr<SubprocessWorker>()>;
    using ModelUseResolver = std::function<LocalModelUseCoordinating*()>;

    struct Dependencies {
        // The store's folder "LocalModels" (see LocalModelStorage for its tree). Nothing is created
        // until the first operation.
        std::filesystem::path rootDirectory;
        // The asset server's base address; empty: no mirrors, the hub alone.
        std::string assetServer;
        // The model hub: its address, offline mode, token, certificates. What the catalogue does not
        // ship of a model's pins is read from it when the model is downloaded.
        HubAccess hub;
        // The built-in models.
        std::vector<LocalModelDescriptor> catalog = LocalModelDescriptor::catalog();
        // Who uses which models (the local generation service), asked when an operation needs it;
        // null or a null answer: nothing is in use.
        ModelUseResolver modelUse;
        // Starts a conversion worker (lumagen); null or a null answer: none in this build.
        ConvertWorkerMaker makeConvertWorker;
        // The worker runtime the program carries; none when it carries none.
        std::optional<LocalRuntimeKind> embeddedRuntime;
        // The platform requirement in its Linux meaning: the processor is one lumagen is built for,
        // and the lumagen worker is present and loads.
        bool processorSupported = hostCanRunLocalWorker();
        bool workerPresent = false;
        // Tests: plain http to loopback addresses, a test certificate authority, short time-outs.
        ResumableFileDownloader::Configuration downloader;
        LocalModelSources::Configuration sources;
        LocalModelStorage::Hooks storageHooks;
    };

    explicit LocalModelStore(Dependencies dependencies, QObject* parent = nullptr);
    // Stops a running download and conversion and waits for the store's threads.
    ~LocalModelStore() override;

    // ---- Published values (GUI thread) -------------------------------------------------------

    // The state of every model a refresh or an operation has seen; a model without an entry
    // counts as notInstalled with 0 resumable bytes.
    const std::map<std::string, LocalModelState>& states() const { return states_; }
    // The entry of one model (notInstalled(0) when it has none).
    LocalModelState state(const std::string& id) const;
    // The text of the last failed import by conversion of a model.
    const std::map<std::string, std::string>& lastConversionError() const { return lastConversionError_; }
    // The one exclusive model operation under way (download, import, verification, conversion).
    const std::optional<LocalModelReservation>& reservation() const { return reservation_; }
    // Bytes held in the storage's folders.
    std::int64_t storageBytes() const { return storageBytes_; }
    // The records of the imported models that are installed.
    const std::map<std::string, ImportedModelInfo>& importedInfo() const { return importedInfo_; }
    // The import by conversion that runs now, or null.
    ConversionRun* conversion() const { return conversion_.data(); }
    // Who reports the models queued or running generation jobs use (the local generation
    // service); null when nothing is wired.
    LocalModelUseCoordinating* modelUse() const { return modelUse_ ? modelUse_() : nullptr; }
    // Whether an export of the model is being copied now.
    bool isExporting(const std::string& id) const { return exportCounts_.count(id) > 0; }

    // ---- Catalogue and lookup ----------------------------------------------------------------

    const std::vector<LocalModelDescriptor>& catalog() const { return catalog_; }
    // A catalogue model, or an importable family (with its imported record, or the empty one).
    std::optional<LocalModelDescriptor> descriptor(const std::string& id) const;
    // The catalogue models and the imported ones that are ready (or converting), by display name.
    std::vector<LocalModelDescriptor> availableModels() const;
    // The catalogue models and every importable family, by display name.
    std::vector<LocalModelDescriptor> allModels() const;
    // The model's folder, only while its state is ready.
    std::optional<std::filesystem::path> modelDirectory(const std::string& id) const;
    const LocalModelStorage& storage() const { return *storage_; }
    // Where mirrors are listed (the asset server from the settings).
    const LocalModelSources& sources() const { return *sources_; }
    const std::filesystem::path& rootDirectory() const { return storage_->rootDirectory(); }
    const HubAccess& hub() const { return hub_; }
    // The hub downloads come from, for a sentence: "Hugging Face" at its own address, else "the
    // model hub at <host>".
    std::string hubName() const;
    // The pins read from the hub, one entry per model ("sources/pins.json").
    const HubPinCache& pinCache() const { return *pinCache_; }

    // ---- Platform and tuning -----------------------------------------------------------------

    // The processor is one lumagen is built for (the macOS check of Apple silicon).
    bool isAppleSilicon = true;
    // The lumagen worker is present and loads (the macOS check of the system version).
    bool workerIsPresent = true;
    std::optional<LocalRuntimeKind> embeddedRuntime;
    // Throws requiresAppleSilicon, then requiresNewerMacOS (their texts give the Linux reasons).
    void requireSupportedPlatform() const;
    // Importing by conversion works here: a supported processor, the worker present, and the
    // worker being the native lumagen.
    bool canImportModels() const;

    std::int64_t diskSpaceMargin = vardel::diskSpaceMargin;
    // Free bytes for the folder's file system (statvfs); 0 when unknown.
    CapacityReader availableCapacity = vardel::availableCapacity;
    // Hashes for verification and the read-back of a conversion; runs off the GUI thread.
    FileHasher fileHasher = defaultFileHasher();
    std::chrono::milliseconds conversionCancelGrace{5000};
    ConvertWorkerMaker makeConvertWorker;

    // ---- Operations --------------------------------------------------------------------------

    // Re-reads the models on disk into states() (a busy model keeps its state). Never fails.
    QFuture<void> refresh();

    // Downloads or resumes a catalogue model. Finishes once the download has started (or at once
    // when the model is ready); the download's progress and outcome (ready, notInstalled after a
    // cancel, failed with the text) show in states(). Fails, before anything changes, with
    // requiresAppleSilicon, requiresNewerMacOS, unknownModel, a std::runtime_error with the
    // catalogue's text for a model whose pins are not known, the reservation errors, storageBusy or
    // insufficientDiskSpace.
    QFuture<void> download(const std::string& id);
    // The user agreed to leave the version this build pins (no longer on the hub): from now on,
    // across relaunches, the model follows its repository's main branch like a model that ships no
    // revision (its files checked against the hub's listing of that commit). Then downloads it as
    // download() does.
    QFuture<void> downloadLatestVersion(const std::string& id);
    // Whether the user agreed to the main branch for this model.
    bool followsLatestVersion(const std::string& id) const { return followsLatest_.count(id) > 0; }
    // Reads the pins of a catalogue model whose size is not known yet (no shipped or recorded pins)
    // from the hub's listing, so that its size can be shown before it is downloaded; they are kept
    // like a download's pins, and the catalogue entry follows (statesChanged). One read per model
    // while the store lives, none offline or while the model downloads; a failed read is only
    // logged (the download reads the listing again and reports its failure).
    void readSize(const std::string& id);
    // The hub's refusal (HTTP 401 or 403) of the listing a size read asked for, per model: what
    // the user reads where the size would be, naming the hub and what can be done. A listing of
    // the model that succeeds later (a size read, a download, an install from files) removes it;
    // after a refusal the size may be asked for again. Changes announce statesChanged.
    const std::map<std::string, std::string>& listingRefusals() const { return listingRefusals_; }
    // Stops the running download of this model; its bytes stay for a later resume. Otherwise nothing.
    void cancelDownload(const std::string& id);
    // Finishes when the running download (if any) has ended and its outcome is published.
    QFuture<void> downloadFinished() const;

    // Removes an installed model (a catalogue model keeps the files other models still need).
    // Fails with unknownModel, downloadInProgress, verificationInProgress, conversionInProgress,
    // storageBusy, exportInProgress or modelInUse, in the order the store checks them.
    QFuture<void> deleteModel(const std::string& id);

    // Hashes every file of a ready model again, repairs links from intact blobs and removes what is
    // damaged (with every catalogue model sharing a damaged blob). Fails with
    // LocalModelTransferError::notInstalled, the reservation errors, storageBusy, modelInUse (any
    // generation job queued or running) or exportInProgress.
    QFuture<LocalModelVerificationResult> verify(const std::string& id);
    // The same, as the local generation backend's load-failure check asks for it.
    LocalModelVerifying& verifier();

    // Installs the catalogue model whose files lie in folder (an exported copy, a hub download);
    // returns its id. Fails with LocalModelTransferError (busy, storageBusy, noSupportedModel,
    // incomplete, mismatched, the platform cases), modelInUse, exportInProgress or a file error.
    QFuture<std::string> installModel(const std::filesystem::path& folder);
    // Converts the official release in folder into the importable family familyID through
    // lumagen's convert mode. Fails with unknownModel, the platform errors, runtimeUnavailable,
    // modelInUse, the reservation errors, insufficientDiskSpace, LocalModelConvertError (cancelled
    // after cancelConversion) or a file error. States: validating, converting, then ready.
    QFuture<void> importModel(const std::string& familyID, const std::filesystem::path& folder);
    // Cancels the running conversion of familyID with conversionCancelGrace; otherwise nothing.
    void cancelConversion(const std::string& familyID);

    // Copies a ready catalogue model into a new folder inside destination (named by the id, then
    // "id 2", "id 3", …) and returns that folder. Fails with exportNotAllowed for an imported
    // model, notInstalled, or a file error (nothing is left behind).
    QFuture<std::filesystem::path> exportModel(const std::string& id, const std::filesystem::path& destination);

    // ---- Reservation (used by the operations above; public for the interface's checks) -------

    // Throws the held kind's error, or storageBusy while a removal runs.
    LocalModelReservation reserve(LocalModelReservation::Kind kind);
    LocalModelReservation updateReservation(const LocalModelReservation& reservation, LocalModelReservation::Kind kind);
    void release(const LocalModelReservation& reservation);
    // Models a refresh must not touch: being removed, reserved, or in a progress state.
    std::set<std::string> busyModelIDs() const;
    std::int64_t storageEpoch() const { return storageEpoch_; }

signals:
    void statesChanged();
    void lastConversionErrorChanged();
    void reservationChanged();
    void storageBytesChanged();

private:
    class Verifier;
    struct DownloadRun;
    struct ConversionBody;

    void setState(const std::string& id, LocalModelState state);
    void setStorageBytes(std::int64_t bytes);
    void setLastConversionError(const std::string& id, std::optional<std::string> text);
    void bumpEpoch() { ++storageEpoch_; }
    std::set<std::string> modelIDsInUse() const;
    const LocalModelDescriptor* catalogueModel(const std::string& id) const;
    CatalogueModel storageModel(const LocalModelDescriptor& model) const;

    void refreshPass(std::shared_ptr<QPromise<void>> promise);
    void applyScan(const std::map<std::string, LocalModelStorage::DiskState>& scan);
    // The ticket rule: only the newest count is published.
    QFuture<void> updateStorageBytes();

    void runDownload(const LocalModelDescriptor& model, const LocalModelReservation& reservation);
    // What reading the hub's listing of a catalogue model takes, for a thread of its own.
    struct ListingRequest {
        std::string id;
        LocalModelDescriptor shipped;
        std::string repository;
        std::optional<std::string> revision;
        std::vector<HubFileRequest> files;
        HubAccess hub;
    };
    ListingRequest listingRequest(const std::string& id) const;
    // The sentence of a refused listing of the model's files (status 401 or 403).
    std::string listingRefusalText(const std::string& modelName, long status) const;
    // The model's pins became known (read from the hub, or a file's SHA-256 computed): the
    // catalogue entry and the storage's follow.
    void applyPins(const std::string& id, const HubPins& pins);
    // The catalogue entry with pins: the revision and every file's size and digest (a git blob id
    // stands for a SHA-256 not known yet).
    static LocalModelDescriptor withPins(LocalModelDescriptor model, const HubPins& pins);
    // The pins a model had before this run (cache, then installed manifest), when they agree with
    // what the catalogue ships.
    std::optional<HubPins> knownPins(const LocalModelDescriptor& shipped) const;
    void finishDownload(const std::string& id, const LocalModelReservation& reservation, LocalModelState outcome,
                        std::int64_t bytes);
    QFuture<void> removeImportedModel(const std::string& id);

    // Import by conversion: one worker run each for validation and conversion, then the read-back
    // and the install; every failure ends in conversionEnded.
    using ConvertOutcome = std::function<void(std::optional<LocalWorkerConvertEvent> kept, std::exception_ptr error)>;
    void runConvertWorker(const std::shared_ptr<ConversionBody>& body, LocalWorkerConvertRequest::Mode mode,
                          ConvertOutcome then);
    void conversionValidated(const std::shared_ptr<ConversionBody>& body, std::int64_t requiredBytes);
    void conversionConverted(const std::shared_ptr<ConversionBody>& body);
    void conversionEnded(const std::shared_ptr<ConversionBody>& body, std::exception_ptr error);

    ModelUseResolver modelUse_;
    std::vector<LocalModelDescriptor> shippedCatalog_;
    std::vector<LocalModelDescriptor> catalog_;
    std::filesystem::path latestVersionsFile_;
    std::set<std::string> followsLatest_;
    // Makes the catalogue entry of id follow the main branch (no shipped revision or pins).
    void followLatest(const std::string& id);
    HubAccess hub_;
    std::shared_ptr<HubPinCache> pinCache_;
    std::shared_ptr<LocalModelStorage> storage_;
    std::shared_ptr<ResumableFileDownloader> downloader_;
    std::shared_ptr<LocalModelSources> sources_;
    QThreadPool storagePool_;
    QThreadPool workPool_;

    std::map<std::string, LocalModelState> states_;
    std::map<std::string, std::string> lastConversionError_;
    std::map<std::string, ImportedModelInfo> importedInfo_;
    std::optional<LocalModelReservation> reservation_;
    std::int64_t storageBytes_ = 0;
    std::set<std::string> deletingIDs_;
    std::map<std::string, int> exportCounts_;
    std::int64_t storageEpoch_ = 0;
    std::int64_t storageRequest_ = 0;

    std::shared_ptr<DownloadRun> download_;
    std::set<std::string> sizeReads_;
    std::map<std::string, std::string> listingRefusals_;
    // Set when the store goes: a size read in flight stops at once.
    std::shared_ptr<std::atomic<bool>> sizeReadsStop_ = std::make_shared<std::atomic<bool>>(false);
    QPointer<ConversionRun> conversion_;
    std::unique_ptr<Verifier> verifier_;
};

}  // namespace vardel
