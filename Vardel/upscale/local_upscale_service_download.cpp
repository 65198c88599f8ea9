// The local upscale service's road from the model hub: the pins of the upscaler's files (shipped,
// cached, or read from one listing per repository), the download of each file from the manifest's
// mirrors then the hub, resumed and checked, the release's embedding converted to the worker's form,
// the progress reported back to the GUI thread, and the waiting jobs ended with the download's
// failure.

#include "Vardel/upscale/local_upscale_service.h"

#include "Vardel/upscale/local_upscale_service_internal.h"

#include "Vardel/upscale/release_embedding.h"

#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/modelstore/download_failure.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

namespace vardel {

namespace fs = std::filesystem;
using namespace upscale_service_internal;

namespace {

// Moves the unpinned or absent files of the upscaler from network to disk in one pass on a worker
// thread. downloadUpscaler copies the service's state into a plan, and performDownload resolves
// pins, checks disk space, then handles the files one by one. Progress, pins and the final state
// return as calls posted through the relay, so the service's members change only there.
// downloadFinished joins the thread, publishes the state and then either starts the queue or ends
// the waiting jobs. The order matters: pins come first because they supply the sizes, digests and
// partial-file names the later steps use.
constexpr const char* downloadFailed = "The upscaler could not be downloaded.";

// The largest size the hub may list for an upscaler file.
std::int64_t upscalerFileBound(const std::string& path) {
    // For other files the bound is 32 shifted left by 30, which is 34,359,738,368 bytes or 32 GiB.
    return ReleaseEmbedding::isReleaseFile(path) ? ReleaseEmbedding::maximumFileBytes : (std::int64_t{32} << 30);
}

// Pins for a source's files: those in cache when they agree with what the descriptor ships.
bool pinsServe(const HubPins& pins, const LocalUpscalerDescriptor::Source& source, const std::vector<ModelFile>& files) {
    // An empty shipped revision accepts whichever revision was cached; a shipped one must match
    // exactly.
    if (pins.repository != source.repository || (!source.revision.empty() && pins.revision != source.revision)) return false;
    for (const auto& f : files) {
        // One unusable file rejects the whole set. A shipped size of 0 means unknown and matches
        // every listed size. An entry without a SHA-256 is refused too, so a git-kept file whose
        // download never finished makes the next download ask the hub again.
        const auto* pin = pins.file(f.path);
        if (!pin || (f.size > 0 && pin->size != f.size) || pin->sha256.empty()) return false;
    }
    return true;
}

bool flushFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

namespace upscale_service_internal {

// Returns a copy of shipped with its unpinned files filled in. With mayAsk false, only the cache
// is consulted and files it cannot serve stay unpinned; the constructor uses it that way. With
// mayAsk true, the hub may be listed, which can throw. gitBlobIDs may be null; otherwise it
// receives the blob ids of files still lacking a SHA-256.
LocalUpscalerDescriptor resolveUpscalerPins(const LocalUpscalerDescriptor& shipped, const HubAccess& hub,
                                            const HubPinCache& cache, bool mayAsk, const std::atomic<bool>* cancelled,
                                            std::map<std::string, std::string>* gitBlobIDs) {
    LocalUpscalerDescriptor out = shipped;
    for (const auto* source : {&shipped.source, &shipped.releaseSource}) {
        // Sources are told apart by address, not by value, so both the loop and sourceOf must
        // refer to members of the same shipped object.
        const bool release = source == &shipped.releaseSource;
        std::vector<ModelFile> wanted;
        for (const auto& f : shipped.files)
            if (!isPinned(f) && &shipped.sourceOf(f) == source) wanted.push_back(f);
        if (wanted.empty()) continue;
        std::optional<HubPins> pins = cache.pins(pinKey(shipped, release));
        if (pins && !pinsServe(*pins, *source, wanted)) pins.reset();
        // Values taken from files the user installed vouch for those files alone: a download
        // checks what it fetches against the hub's listing.
        if (pins && pins->fromFiles && mayAsk) pins.reset();
        if (!pins) {
            if (!mayAsk) continue;
            std::vector<HubFileRequest> requests;
            // A size is passed as an expectation only when the descriptor ships one; 0 becomes no
            // expectation.
            for (const auto& f : wanted)
                requests.push_back({f.path, upscalerFileBound(f.path), f.size > 0 ? std::optional(f.size) : std::nullopt, {}});
            pins = resolveHubPins(hub, source->repository,
                                  source->revision.empty() ? std::nullopt : std::optional(source->revision), requests,
                                  cancelled);
            AppLogger::generation().info("Upscaler files of {} pinned at {}", pins->repository, pins->revision);
            cache.store(pinKey(shipped, release), *pins);
        }
        (release ? out.releaseSource : out.source).revision = pins->revision;
        // Only gaps are filled: a digest that came with the descriptor is never replaced by one
        // from the cache or the hub.
        for (auto& f : out.files) {
            const auto* pin = pins->file(f.path);
            if (isPinned(f) || !pin || &shipped.sourceOf(f) != source) continue;
            f.size = pin->size;
            f.sha256 = pin->sha256;
            if (f.sha256.empty() && gitBlobIDs) (*gitBlobIDs)[f.path] = pin->gitBlobID;
        }
    }
    return out;
}

// Addresses in the order they are tried. Mirrors are looked up by lower-case SHA-256, so a file
// known only by its blob id has none. Mirrors A, B, A with hub H give A, B, H. Offline the hub is
// left out, and the list can be empty.
std::vector<std::string> candidateURLs(const std::string& hub, const LocalUpscalerDescriptor::Source& source,
                                       const ModelFile& file, const std::optional<ModelSourceManifest>& manifest,
                                       bool offline) {
    std::vector<std::string> urls;
    if (manifest && !file.sha256.empty())
        if (auto it = manifest->find(asciiLower(file.sha256)); it != manifest->end()) urls = it->second;
    if (!offline) urls.push_back(hub + "/" + source.repository + "/resolve/" + source.revision + "/" + file.path);
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& url : urls)
        if (seen.insert(url).second) unique.push_back(std::move(url));
    return unique;
}

}  // namespace upscale_service_internal

namespace {

// The download runs on a thread of its own; it reads only what it was given.
struct DownloadPlan {
    LocalUpscalerDescriptor upscaler;
    fs::path installFolder;
    fs::path staging;
    ResumableFileDownloader downloader;
    LocalModelSources sources;
    CapacityReader capacity;
    std::string hubAddress;
    HubAccess hub;
    fs::path pinCache;
};

using InstallState = LocalUpscaleService::InstallState;

// Ends in one of three states: ready once the loop has passed every file, notInstalled when
// stopped, failed with the exception's text otherwise. Standard exceptions do not leave it, so the
// thread can report an outcome for them.
InstallState performDownload(const DownloadPlan& plan, std::stop_token stop,
                             const std::function<void(std::int64_t)>& progress,
                             const std::function<void(const LocalUpscalerDescriptor&)>& pinned) {
    try {
        fs::create_directories(plan.installFolder);
        // The pins this build does not ship: from the cache, else one listing per repository.
        std::atomic<bool> cancelled{false};
        // Carries the stop request over to the plain flag the pin lookup takes. The flag is
        // declared first so that it outlives the callback that writes to it.
        std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
        std::map<std::string, std::string> gitBlobIDs;
        LocalUpscalerDescriptor upscaler;
        try {
            upscaler = resolveUpscalerPins(plan.upscaler, plan.hub, HubPinCache(plan.pinCache), true, &cancelled,
                                           &gitBlobIDs);
        } catch (const BoundedResponse::Cancelled&) {
            // A stop is not a failure: notInstalled makes the waiting jobs end with the cancelled
            // message instead of a download error.
            return InstallState::notInstalled();
        } catch (const HubPinError& e) {
            if (e.reason() != HubPinError::Reason::changed) throw;
            // Asking again gives the same answer: files of the pinned version, or a newer build.
            throw std::runtime_error(sentence(e.what()) + " Use " + installFromFilesCommand +
                                     " for the upscaler's files of the version this build pins, or update Vardel.");
        }
        // Published before the first byte is fetched, so the progress total already counts sizes
        // that were unknown when the download began.
        pinned(upscaler);
        const auto manifest = plan.sources.manifestForRun();
        // Naming a partial by its digest, or by its blob id, ties resuming to the content: when a
        // pin changes, the old partial has another name and is not continued. The blob id must
        // exist for an unpinned file, which the next loop checks before calling this.
        const auto stagingName = [&](const ModelFile& file) {
            return asciiLower(isPinned(file) ? file.sha256 : gitBlobIDs.at(file.path)) + ".partial";
        };
        std::int64_t total = 0;
        std::int64_t missing = 0;
        for (const auto& file : upscaler.files) {
            // Bytes that cannot be checked are never fetched.
            if (!isPinned(file) && !gitBlobIDs.count(file.path))
                throw std::runtime_error("The upscaler's file " + file.path + " has no pin, so it cannot be downloaded and checked.");
            total += file.size;
            if (ReleaseEmbedding::isReleaseFile(file.path)
                    ? ReleaseEmbedding::isConverted(plan.installFolder / ReleaseEmbedding::convertedName(file.path))
                    : sizeOnDisk(plan.installFolder / file.path) == file.size)
                continue;
            const auto partial = sizeOnDisk(plan.staging / stagingName(file));
            // Bytes already in the partial are not counted again. For a file of 1,000 bytes, a
            // partial of 400 adds 600; a negative size counts as 0 and adds 1,000, and an
            // oversized partial adds 0 rather than a negative amount.
            missing += file.size - std::clamp<std::int64_t>(partial, 0, file.size);
        }
        if (missing > 0) requireDiskSpace(plan.installFolder, missing, plan.capacity);

        // Counts whole files that are done; bytes of the file in transfer are added only in the
        // reported figure.
        std::int64_t completed = 0;
        for (std::size_t index = 0; index < upscaler.files.size(); ++index) {
            // A copy on purpose in effect: when a digest is recorded in upscaler.files below, this
            // one keeps its unpinned state, so the checks and names of the current round do not
            // shift.
            const ModelFile file = upscaler.files[index];
            if (stop.stop_requested()) return InstallState::notInstalled();
            const bool release = ReleaseEmbedding::isReleaseFile(file.path);
            const fs::path target = plan.installFolder / file.path;
            const fs::path converted = plan.installFolder / ReleaseEmbedding::convertedName(file.path);
            // The converted file has other bytes than the release file, so the release digest
            // cannot be compared with it; its form is examined instead.
            if (release && ReleaseEmbedding::isConverted(converted)) {
                completed += file.size;
                progress(completed);
                continue;
            }
            if (!release && isPinned(file) && sizeOnDisk(target) == file.size) {
                // In place by its size: its content is checked once per download.
                const auto digest = sha256Hex(target, [&] { return stop.stop_requested(); });
                // Must come before the digest is judged: an interrupted hash would otherwise look
                // like a mismatch, and a good file would be deleted.
                if (stop.stop_requested()) return InstallState::notInstalled();
                if (digest && asciiLower(*digest) == asciiLower(file.sha256)) {
                    completed += file.size;
                    progress(completed);
                    continue;
                }
                AppLogger::generation().error("Upscaler file {} failed its integrity check; downloading it again",
                                              file.path);
                removeQuietly(target);
            }
            const fs::path partial = plan.staging / stagingName(file);
            const auto& source = upscaler.sourceOf(file);
            const auto urls = candidateURLs(plan.hubAddress, source, file, manifest, plan.hub.offline);
            const std::string hubURL = plan.hub.offline ? std::string() : urls.back();
            const auto subjectOf = [&](const std::string& url) {
                return DownloadSubject{file.path, source.repository, source.revision, hostOfURL(url), url == hubURL};
            };
            // Reached only offline, when no mirror is known for the file.
            if (urls.empty()) throw std::runtime_error(offlineFailureText(subjectOf(plan.hub.endpoint)));
            // An unpinned file has an empty SHA-256 here and is checked by its blob id instead.
            const ResumableFileDownloader::FileCheck check{file.size, file.sha256,
                                                           isPinned(file) ? std::string() : gitBlobIDs.at(file.path)};
            // decisive keeps the first failure that was not a transport failure, last the most
            // recent one, and a non-empty sha256 marks success and ends the loop. If a mirror
            // sends damaged data and the hub then cannot be reached, the damage is what the user
            // reads.
            std::string decisive;
            std::string last;
            std::string sha256;
            for (std::size_t i = 0; i < urls.size() && sha256.empty(); ++i) {
                try {
                    // completed does not move until the file is in place, so each address tried
                    // reports from the same base.
                    const std::int64_t before = completed;
                    sha256 = plan.downloader.download(urls[i], partial, check,
                                                      [&](std::int64_t bytes) { progress(before + bytes); }, stop);
                } catch (const DownloadCancelled&) {
                    return InstallState::notInstalled();
                } catch (const std::exception& e) {
                    if (stop.stop_requested()) return InstallState::notInstalled();
                    AppLogger::generation().info("Upscaler download of {} failed: {}", file.path, e.what());
                    const std::string text = downloadFailureText(e, subjectOf(urls[i]));
                    // A full disk ends the download; a damaged file outranks a host that cannot be reached.
                    if (isDiskFullError(e)) throw std::runtime_error(text);
                    if (decisive.empty() && !isTransportFailure(e)) decisive = text;
                    last = text;
                }
            }
            if (sha256.empty()) throw std::runtime_error(decisive.empty() ? last : decisive);
            if (!isPinned(file)) {
                // A file kept in git was checked by its blob id; its SHA-256, computed while it was
                // written, is recorded with the pins so that it counts as installed after a relaunch.
                upscaler.files[index].sha256 = asciiLower(sha256);
                HubPinCache cache(plan.pinCache);
                // Built from the plan's descriptor, as resolveUpscalerPins did, so that the entry
                // found is the one stored there.
                const std::string key = pinKey(plan.upscaler, &source == &upscaler.releaseSource);
                if (auto pins = cache.pins(key)) {
                    for (auto& f : pins->files)
                        if (f.path == file.path && f.sha256.empty()) f.sha256 = asciiLower(sha256);
                    cache.store(key, *pins);
                }
                // Sends the new digest to the service ahead of the final state, because
                // isInstalled counts a file without one as missing.
                pinned(upscaler);
            }
            if (release) {
                // The verified release file is turned into the worker's form; a file that cannot
                // be is fetched again next time.
                try {
                    ReleaseEmbedding::convert(partial, converted);
                } catch (const ReleaseEmbeddingError&) {
                    removeQuietly(partial);
                    throw;
                }
                // Only the converted file is kept. If conversion fails with another kind of
                // exception, the partial stays for the next attempt.
                removeQuietly(partial);
                completed += file.size;
                progress(completed);
                continue;
            }
            // Flushed before it takes its final name, since isInstalled later judges the file by
            // its size alone.
            flushFile(partial);
            removeQuietly(target);
            fs::rename(partial, target);
            completed += file.size;
            progress(completed);
        }
        AppLogger::generation().info("Upscaler {} installed", upscaler.id);
        return InstallState::ready();
    } catch (const std::exception& e) {
        // Errors that surface after a stop request count as the stop, not as a failed download.
        if (stop.stop_requested()) return InstallState::notInstalled();
        AppLogger::generation().error("Upscaler download failed: {}", e.what());
        return InstallState::failed(e.what());
    }
}

}  // namespace

std::vector<std::string> LocalUpscaleService::downloadSources(const ModelFile& file,
                                                              const std::optional<ModelSourceManifest>& manifest) const {
    return candidateURLs(hubAddress_, upscaler_.sourceOf(file), file, manifest, hub_.offline);
}

// Pins for a descriptor with another id are ignored.
void LocalUpscaleService::applyPins(const LocalUpscalerDescriptor& resolved) {
    if (resolved.id == upscaler_.id) upscaler_ = resolved;
}

void LocalUpscaleService::downloadUpscaler() {
    // The three cases in which a call does nothing. A failed state is not among them, so calling
    // again retries.
    if (download_ || installingFromFolder_ || installState_.kind == InstallState::Kind::ready) return;
    std::int64_t total = 0;
    for (const auto& f : upscaler_.files) total += f.size;
    setInstallState(InstallState::downloading(0, total));
    // Copied before the thread starts, so later changes to the service's members do not reach a
    // running download.
    DownloadPlan plan{upscaler_,  installDirectory(), stagingDirectory(), downloader_, sources_, capacity_,
                      hubAddress_, hub_, rootDirectory_ / "sources" / "pins.json"};
    const auto relay = relay_;
    download_ = std::make_shared<Download>();
    // The thread holds the relay rather than the service. On destruction the service clears the
    // relay's target first and then waits for the thread.
    download_->thread = std::jthread([plan = std::move(plan), relay](std::stop_token stop) {
        std::int64_t total = 0;
        for (const auto& f : plan.upscaler.files) total += f.size;
        const auto report = [&](std::int64_t completed) {
            relay->post([completed, total](LocalUpscaleService& s) {
                // Progress that arrives after the state has moved on is dropped, so it cannot
                // bring downloading back.
                if (s.installState_.kind == InstallState::Kind::downloading)
                    s.setInstallState(InstallState::downloading(completed, total));
            });
        };
        const auto pinned = [&](const LocalUpscalerDescriptor& resolved) {
            // Shared with report by reference without a lock, since both run on the download
            // thread.
            total = resolved.totalBytes();
            relay->post([resolved](LocalUpscaleService& s) { s.applyPins(resolved); });
        };
        auto result = performDownload(plan, stop, report, pinned);
        relay->post([result](LocalUpscaleService& s) { s.downloadFinished(result); });
    });
}

// Only asks; download_ stays set until downloadFinished runs. A request that comes after the last
// file is in place can still end in ready.
void LocalUpscaleService::stopDownload() {
    if (download_) download_->thread.request_stop();
}

void LocalUpscaleService::downloadFinished(InstallState state) {
    // Cleared before the state is announced, so listeners find isDownloading false. The state in
    // turn must be set before the queue is settled, which reads it.
    if (download_) {
        download_->thread.join();
        download_.reset();
    }
    setInstallState(std::move(state));
    emit storageChanged();
    settleQueueAfterDownload();
}

void LocalUpscaleService::settleQueueAfterDownload() {
    if (installState_.kind == InstallState::Kind::ready) {
        processQueue();
        return;
    }
    // A failed download says why in every job it ends.
    const std::string message = installState_.kind == InstallState::Kind::notInstalled
                                    ? std::string(cancelledMessage)
                                    : installState_.message.empty() ? std::string(downloadFailed)
                                                                    : std::string(downloadFailed) + " " + installState_.message;
    // Taken out first, so a job queued by a failure handler does not change the list being walked;
    // clear leaves the moved-from queue surely empty.
    auto taken = std::move(pending_);
    pending_.clear();
    gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
    for (const auto& q : taken) {
        // The prepared copy of the source goes even when the event sink no longer exists.
        removeQuietly(q.input);
        if (eventsAlive()) events_->jobFailed(q.job.id, message, false);
    }
}

}  // namespace vardel
