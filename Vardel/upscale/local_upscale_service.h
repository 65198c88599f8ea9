#pragma once

// The backend that upscales still images on this computer: each accepted request becomes a
// generation job, waits in a first-in first-out queue while a clean copy of its source is written
// (upright 8-bit RGB on white, off the GUI thread, one copy at a time), then runs alone in a
// lumagen process of its own with the SeedVR2 upscaler, through the worker gate it shares with
// local generation. The finished PNG is checked (a PNG of the expected size) and handed to the
// generation service, which saves it beside its source.
//
// The upscaler's files are installed on first use under rootDirectory/<upscaler id>: from the
// manifest's mirrors, then the hub, resumed from the partial file of an earlier attempt, each
// digest checked; a file already in place is hashed once per download run, so a file of the right
// size but wrong content is fetched again. Before anything is fetched or copied the disk must hold
// the missing bytes plus 1 GiB.
//
// Lives on the GUI thread; every member is called there. Downloads, digests and source copies run
// on threads of their own and report back through queued calls.

#include "Vardel/generation/generation_backend.h"
#include "Vardel/local/local_worker_gate.h"
#include "Vardel/modelstore/disk_space.h"
#include "Vardel/modelstore/hub_pins.h"
#include "Vardel/modelstore/local_model_sources.h"
#include "Vardel/modelstore/resumable_file_downloader.h"
#include "Vardel/upscale/local_upscale_metadata.h"
#include "Vardel/upscale/local_upscale_size.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vardel {

class SubprocessWorker;

// One image to upscale.
struct LocalUpscaleRequest {
    QUuid projectID;
    std::filesystem::path source;
    std::string relativeFolder;  // the source's folder inside the project; empty at its top
    int pixelWidth = 0;
    int pixelHeight = 0;
    LocalUpscaleSize size = LocalUpscaleSize::factor(2);
    double softness = 0.5;
    LocalUpscaleMetadata::Source metadata;
    std::optional<QUuid> sourceMediaID;
    friend bool operator==(const LocalUpscaleRequest&, const LocalUpscaleRequest&) = default;
};

class LocalUpscaleService : public QObject, public GenerationBackend {
    Q_OBJECT
public:
    using WorkerMaker = std::function<std::shared_ptr<SubprocessWorker>()>;

    struct InstallState {
        enum class Kind { downloading, failed, notInstalled, ready };
        Kind kind = Kind::notInstalled;
        std::int64_t completedBytes = 0;
        std::int64_t totalBytes = 0;
        std::string message;

        static InstallState notInstalled() { return {}; }
        static InstallState ready() { return {Kind::ready, 0, 0, {}}; }
        static InstallState failed(std::string message) { return {Kind::failed, 0, 0, std::move(message)}; }
        static InstallState downloading(std::int64_t completed, std::int64_t total) {
            return {Kind::downloading, completed, total, {}};
        }
        friend bool operator==(const InstallState&, const InstallState&) = default;
    };

    struct Dependencies {
        GenerationEventSink* events = nullptr;
        QObject* eventsObject = nullptr;  // the sink's object: events stop once it is gone
        LocalWorkerGate* gate = nullptr;
        // "LocalUpscalers": the upscaler's folder, "prepared", "staging", "sources/v1.json".
        std::filesystem::path rootDirectory;
        LocalUpscalerDescriptor upscaler = LocalUpscalerDescriptor::seedVR2_3B();
        // A new worker client for one run; null: no worker in this build.
        WorkerMaker makeWorker;
        // Whether this computer can upscale at all.
        std::function<bool()> checkSupport;
        ResumableFileDownloader::Configuration downloader;
        // The asset server of the model-source manifest; empty: the hub alone.
        std::string assetServer;
        LocalModelSources::Configuration sources;
        // The hub's address in front of the repository (tests point it at a loopback server).
        std::string hubAddress = "https://huggingface.co";
        // How the hub is spoken to (offline, token, certificates); its address, when it has one,
        // replaces hubAddress. A file the descriptor ships no digest for is pinned from the hub's
        // listing when it is downloaded, and the pins are kept in "sources/pins.json".
        HubAccess hub;
        CapacityReader capacity = availableCapacity;
        // The engine build named in the results' metadata and recorded values.
        std::string runtimeDescription = defaultRuntimeDescription;
    };

    static constexpr const char* defaultRuntimeDescription = "lumagen native CPU runtime (libtorch, SeedVR2 3B)";

    explicit LocalUpscaleService(Dependencies dependencies, QObject* parent = nullptr);
    // Stops a download and kills a running worker.
    ~LocalUpscaleService() override;

    // GenerationBackend
    GenerationBackendID backendID() const override { return GenerationBackendID::localUpscale; }
    QFuture<void> cancel(const QUuid& jobID) override;

    // The registered job, or none when refused (no generation service, the upscaler not installed
    // and no download running, or a size that is not valid for the source).
    std::optional<GenerationJob> enqueue(const LocalUpscaleRequest& request);

    bool checkSupport() const { return checkSupport_ ? checkSupport_() : true; }
    // A warning when this computer has less memory than the upscaler needs plus 4 GB.
    std::optional<std::string> memoryNotice() const;
    const LocalUpscalerDescriptor& upscaler() const { return upscaler_; }
    const InstallState& installState() const { return installState_; }
    const std::map<QUuid, LocalUpscaleRequest>& requests() const { return requests_; }
    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
    std::filesystem::path installDirectory() const { return rootDirectory_ / upscaler_.id; }
    std::filesystem::path preparedDirectory() const { return rootDirectory_ / "prepared"; }
    std::filesystem::path stagingDirectory() const { return rootDirectory_ / "staging"; }
    // A job is waiting, being prepared or running.
    bool isBusy() const { return running_ != nullptr || !pending_.empty(); }

    // Install state from the disk (sizes only) unless a download runs.
    void refreshInstallState();
    // The bytes the upscaler takes on the disk: its installed files and the partial files of an
    // unfinished download.
    std::int64_t storageBytes() const;
    // Why the upscaler's files cannot be removed now (a download, a check of the files or an
    // upscale uses them); none when they can.
    std::optional<std::string> removalRefusal() const;
    // Removes the installed files and any partial download; the state becomes notInstalled and the
    // next upscale downloads again. The error's text when something could not be removed (what
    // could be is gone), or the refusal.
    std::optional<std::string> removeUpscaler();
    // Starts a download unless one runs or the upscaler is ready; the state is downloading at once.
    void downloadUpscaler();

    // Whether folder holds one of the upscaler's own files (by name, at its top or one folder
    // below): "Install from Files…" then installs the upscaler rather than a model.
    bool folderHoldsUpscalerFiles(const std::filesystem::path& folder) const;
    // Installs the upscaler from files the user already has in folder (a copy of an installed
    // upscaler, or the repositories' files as the hub serves them, the embedding as the release's
    // pos_emb.pt or already as pos_emb.safetensors). Each weight file is checked against its pin
    // (the pin cache, else the hub's listing); where the hub does not answer (refused, offline,
    // unreachable, or its file changed since this build) against the size this build ships and its
    // own safetensors header; the embedding by its form. Copies go to temporary names beside their
    // places and take their names only once every file has passed. Finishes on the GUI thread with
    // the failure's text, or none once the upscaler is ready; refused at once while a download, a
    // check of the files, an upscale or another install runs.
    QFuture<std::optional<std::string>> installFromFolder(const std::filesystem::path& folder);
    bool isInstallingFromFolder() const { return installingFromFolder_; }
    bool isDownloading() const { return download_ != nullptr; }
    // Stops the running download; the waiting upscales then end as cancelled.
    void stopDownload();
    // Ends waiting jobs without ending them in the generation service; kills a running worker.
    void shutdown();

    // A file counts as installed only with a digest: a file this build knows no pin of is missing.
    bool isInstalled(const ModelFile& file) const;
    // Mirrors in manifest order, then the hub's address; repeats dropped.
    std::vector<std::string> downloadSources(const ModelFile& file, const std::optional<ModelSourceManifest>& manifest) const;

    // "<stem> upscaled x<scale>.png".
    static std::string outputFileName(const std::filesystem::path& source, double scale);

    std::uint64_t physicalMemory = 0;
    std::chrono::milliseconds cancelGracePeriod{10'000};

signals:
    void installStateChanged();
    // The files on the disk changed (a download ended, the upscaler was removed).
    void storageChanged();

private:
    struct Queued;
    struct Run;
    struct Download;
    struct Relay;

    void setInstallState(InstallState state);
    void prepareNext();
    void preparationFinished(const QUuid& jobID, const std::filesystem::path& input, std::string failure);
    void processQueue();
    void startRun(Queued queued, std::shared_ptr<SubprocessWorker> worker);
    void wake(const std::shared_ptr<Run>& run);
    void finishRun(const std::shared_ptr<Run>& run);
    void endRun(const std::shared_ptr<Run>& run);
    void settleQueueAfterDownload();
    // Hashes the installed files once; a file whose digest differs goes, and the state follows.
    void verifyInstallation();
    void downloadFinished(InstallState state);
    // The files' pins read from the hub (or its cache) became known.
    void applyPins(const LocalUpscalerDescriptor& resolved);
    void removeStaged(const std::filesystem::path& output) const;
    bool eventsAlive() const { return events_ && eventsObject_; }
    GenerationValues recordedValues(const LocalUpscaleRequest& request) const;

    GenerationEventSink* events_;
    QPointer<QObject> eventsObject_;
    LocalWorkerGate* gate_;
    std::filesystem::path rootDirectory_;
    LocalUpscalerDescriptor upscaler_;
    WorkerMaker makeWorker_;
    std::function<bool()> checkSupport_;
    ResumableFileDownloader downloader_;
    LocalModelSources sources_;
    std::string hubAddress_;
    HubAccess hub_;
    CapacityReader capacity_;
    std::string runtimeDescription_;

    InstallState installState_;
    std::deque<Queued> pending_;
    std::map<QUuid, LocalUpscaleRequest> requests_;
    std::optional<QUuid> preparing_;
    QFuture<void> preparation_;
    QFuture<void> verification_;
    std::shared_ptr<Run> running_;
    std::shared_ptr<Download> download_;
    std::shared_ptr<Relay> relay_;
    // The upscaler as the program ships it, before pins of the cache or the hub.
    LocalUpscalerDescriptor shippedUpscaler_;
    bool installingFromFolder_ = false;
    QFuture<void> folderInstall_;
};

}  // namespace vardel
