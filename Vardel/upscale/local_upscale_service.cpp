// The local upscale service itself: its start (the downloader set up for the hub, the pins an
// earlier download cached), its end, the upscaler's install state read from the disk and the check
// of the installed files' digests, the memory notice, and the upscaler's storage and removal. The
// job queue, the worker's run, the download and the install from files have files of their own.

#include "Vardel/upscale/local_upscale_service.h"

#include "Vardel/upscale/local_upscale_service_internal.h"

#include "Vardel/upscale/release_embedding.h"

#include "Vardel/local/subprocess_worker.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/pool_handover.h"

#include <unistd.h>

#include <exception>

namespace vardel {

namespace fs = std::filesystem;
using namespace upscale_service_internal;

namespace {

std::uint64_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

}  // namespace

LocalUpscaleService::LocalUpscaleService(Dependencies d, QObject* parent)
    : QObject(parent), events_(d.events), eventsObject_(d.eventsObject), gate_(d.gate),
      rootDirectory_(std::move(d.rootDirectory)), upscaler_(std::move(d.upscaler)), makeWorker_(std::move(d.makeWorker)),
      checkSupport_(std::move(d.checkSupport)), downloader_(d.downloader),
      sources_(d.assetServer, rootDirectory_ / "sources" / "v1.json", d.sources), hubAddress_(std::move(d.hubAddress)),
      hub_(std::move(d.hub)), capacity_(std::move(d.capacity)), runtimeDescription_(std::move(d.runtimeDescription)),
      relay_(std::make_shared<Relay>()) {
    relay_->target = this;
    shippedUpscaler_ = upscaler_;
    physicalMemory = machineMemory();
    if (!hub_.endpoint.empty()) hubAddress_ = hub_.endpoint;
    hub_ = hub_.orAt(hubAddress_);
    // The hub's token goes to the hub's origin only; SSL_CERT_FILE's certificates are trusted.
    auto configuration = downloader_.configuration();
    configuration.userAgent = hub_.userAgent;
    if (hub_.token) {
        configuration.bearerToken = hub_.token;
        configuration.bearerOrigin = hub_.origin();
    }
    if (hub_.certificateBundle && !configuration.certificateAuthorityFile)
        configuration.certificateAuthorityFile = hub_.certificateBundle;
    downloader_ = ResumableFileDownloader(configuration);
    // Pins an earlier download read from the hub: the files they name count as installed again.
    try {
        upscaler_ = resolveUpscalerPins(upscaler_, hub_, HubPinCache(rootDirectory_ / "sources" / "pins.json"), false,
                                        nullptr, nullptr);
    } catch (const std::exception&) {
    }
    refreshInstallState();
}

LocalUpscaleService::~LocalUpscaleService() {
    {
        std::lock_guard guard(relay_->mutex);
        relay_->target = nullptr;
    }
    if (download_) {
        download_->thread.request_stop();
        download_->thread = {};
    }
    preparation_.waitForFinished();
    verification_.waitForFinished();
    folderInstall_.waitForFinished();
    if (running_ && running_->worker) running_->worker->kill();
    running_.reset();
}

std::optional<std::string> LocalUpscaleService::memoryNotice() const {
    const auto need = static_cast<std::uint64_t>(upscaler_.measuredPeakMemoryBytes);
    if (physicalMemory >= need + 4'000'000'000ull) return std::nullopt;
    return upscaler_.displayName + " uses about " + fileSizeText(upscaler_.measuredPeakMemoryBytes) +
           " of memory while upscaling; this computer may run short.";
}

void LocalUpscaleService::setInstallState(InstallState state) {
    if (state == installState_) return;
    installState_ = std::move(state);
    emit installStateChanged();
}

bool LocalUpscaleService::isInstalled(const ModelFile& file) const {
    // A file of no digest is never present: nothing says which bytes it must hold.
    if (!isPinned(file) || file.size <= 0) return false;
    // A release file is in place once it has been turned into the file the worker loads.
    if (ReleaseEmbedding::isReleaseFile(file.path))
        return sizeOnDisk(installDirectory() / ReleaseEmbedding::convertedName(file.path)) > 0;
    return sizeOnDisk(installDirectory() / file.path) == file.size;
}

void LocalUpscaleService::refreshInstallState() {
    if (download_) return;
    for (const auto& file : upscaler_.files) {
        if (!isInstalled(file)) {
            if (installState_.kind != InstallState::Kind::failed) setInstallState(InstallState::notInstalled());
            return;
        }
    }
    setInstallState(InstallState::ready());
}

std::int64_t LocalUpscaleService::storageBytes() const {
    std::int64_t total = 0;
    auto add = [&total](const fs::path& folder, bool partialsOnly) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code sizeError;
            // A link is counted as itself, never as what it points to.
            if (!it->is_regular_file(sizeError) || it->is_symlink(sizeError)) continue;
            if (partialsOnly && it->path().extension() != ".partial") continue;
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += static_cast<std::int64_t>(size);
        }
    };
    add(installDirectory(), false);
    add(stagingDirectory(), true);
    return total;
}

std::optional<std::string> LocalUpscaleService::removalRefusal() const {
    if (download_ || installState_.kind == InstallState::Kind::downloading)
        return "The upscaler is downloading. Stop the download first.";
    if (verification_.isRunning()) return "The upscaler's files are being checked. Try again in a moment.";
    if (installingFromFolder_) return "The upscaler is being installed from files. Try again when that has finished.";
    if (isBusy()) return "An upscale is waiting or running. Remove the upscaler when it has finished.";
    return std::nullopt;
}

std::optional<std::string> LocalUpscaleService::removeUpscaler() {
    if (auto refusal = removalRefusal()) return refusal;
    std::optional<std::string> failure;
    std::error_code ec;
    fs::remove_all(installDirectory(), ec);
    if (ec) failure = "The upscaler could not be removed completely: " + ec.message();
    // The partial files of an unfinished download go too; nothing else lives in staging between runs.
    std::error_code listed;
    for (auto it = fs::directory_iterator(stagingDirectory(), listed); !listed && it != fs::directory_iterator();
         it.increment(listed)) {
        if (it->path().extension() != ".partial") continue;
        std::error_code removed;
        fs::remove(it->path(), removed);
        if (removed && !failure) failure = "The upscaler could not be removed completely: " + removed.message();
    }
    AppLogger::generation().info("Upscaler {} removed{}", upscaler_.id, failure ? " in part" : "");
    // A removal that went wrong leaves no "failed" download behind: the state is the disk's.
    if (installState_.kind == InstallState::Kind::failed) setInstallState(InstallState::notInstalled());
    refreshInstallState();
    emit storageChanged();
    return failure;
}

void LocalUpscaleService::verifyInstallation() {
    if (download_ || installingFromFolder_ || verification_.isRunning()) return;
    const auto files = upscaler_.files;
    const fs::path folder = installDirectory();
    const auto relay = relay_;
    verification_ = runHandedOver([files, folder, relay] {
        for (const auto& file : files) {
            if (!isPinned(file)) continue;
            if (ReleaseEmbedding::isReleaseFile(file.path)) {
                // Its release digest was checked when it was fetched; what is left is its form.
                const fs::path converted = folder / ReleaseEmbedding::convertedName(file.path);
                if (sizeOnDisk(converted) >= 0 && !ReleaseEmbedding::isConverted(converted)) {
                    AppLogger::generation().error("Upscaler file {} is damaged and is removed", converted.filename().string());
                    removeQuietly(converted);
                }
                continue;
            }
            const fs::path path = folder / file.path;
            if (sizeOnDisk(path) != file.size) continue;
            const auto digest = sha256Hex(path);
            if (digest && asciiLower(*digest) == asciiLower(file.sha256)) continue;
            AppLogger::generation().error("Upscaler file {} failed its integrity check and is removed", file.path);
            removeQuietly(path);
        }
        relay->post([](LocalUpscaleService& s) { s.refreshInstallState(); });
    });
}

}  // namespace vardel

#include "moc_local_upscale_service.cpp"
