#include "Vardel/upscale/local_upscale_service.h"

#include "diagnostics/faultline/failure_reports.h"

#include "Vardel/upscale/release_embedding.h"

#include "Vardel/local/local_generation_timing.h"
#include "Vardel/local/local_starting_image.h"
#include "Vardel/local/local_worker_protocol.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/modelstore/download_failure.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/modelstore/model_headers.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/thread_handover.h"
#include "Vardel/support/pool_handover.h"

#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <map>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace vardel {

namespace fs = std::filesystem;

namespace {

constexpr const char* unreadableSource = "The image could not be read for upscaling.";
constexpr const char* notAvailable = "Upscaling is not available in this build.";
constexpr const char* downloadFailed = "The upscaler could not be downloaded.";
constexpr const char* stoppedUnexpectedly = "The upscaler stopped unexpectedly.";
constexpr const char* wrongResult = "Upscale failed: the upscaler's result is not the expected image.";

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::uint64_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

bool isPinned(const ModelFile& file) { return !file.sha256.empty(); }

// ---- Pins from the hub ----------------------------------------------------------------------

// The largest size the hub may list for an upscaler file.
std::int64_t upscalerFileBound(const std::string& path) {
    return ReleaseEmbedding::isReleaseFile(path) ? ReleaseEmbedding::maximumFileBytes : (std::int64_t{32} << 30);
}

// The cache key of a source's pins: the upscaler's id, with "-release" for the release's files.
std::string pinKey(const LocalUpscalerDescriptor& upscaler, bool release) {
    return upscaler.id + (release ? "-release" : "");
}

// Pins for a source's files: those in cache when they agree with what the descriptor ships.
bool pinsServe(const HubPins& pins, const LocalUpscalerDescriptor::Source& source, const std::vector<ModelFile>& files) {
    if (pins.repository != source.repository || (!source.revision.empty() && pins.revision != source.revision)) return false;
    for (const auto& f : files) {
        const auto* pin = pins.file(f.path);
        if (!pin || (f.size > 0 && pin->size != f.size) || pin->sha256.empty()) return false;
    }
    return true;
}

// The descriptor with the pins of every file it ships no digest for: from the cache, else (when
// allowed) from one listing per source. Throws HubPinError or the hub's transport error.
LocalUpscalerDescriptor resolveUpscalerPins(const LocalUpscalerDescriptor& shipped, const HubAccess& hub,
                                            const HubPinCache& cache, bool mayAsk, const std::atomic<bool>* cancelled,
                                            std::map<std::string, std::string>* gitBlobIDs) {
    LocalUpscalerDescriptor out = shipped;
    for (const auto* source : {&shipped.source, &shipped.releaseSource}) {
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
            for (const auto& f : wanted)
                requests.push_back({f.path, upscalerFileBound(f.path), f.size > 0 ? std::optional(f.size) : std::nullopt, {}});
            pins = resolveHubPins(hub, source->repository,
                                  source->revision.empty() ? std::nullopt : std::optional(source->revision), requests,
                                  cancelled);
            AppLogger::generation().info("Upscaler files of {} pinned at {}", pins->repository, pins->revision);
            cache.store(pinKey(shipped, release), *pins);
        }
        (release ? out.releaseSource : out.source).revision = pins->revision;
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

std::int64_t sizeOnDisk(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

// Width and height of a PNG's header; none for anything else.
std::optional<std::pair<int, int>> pngPixelSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (!std::equal(signature, signature + 8, head) || std::string(reinterpret_cast<char*>(head + 12), 4) != "IHDR")
        return std::nullopt;
    const auto word = [&](int at) {
        return static_cast<int>((std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) |
                                (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]});
    };
    return std::pair{word(16), word(20)};
}

bool flushFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The manifest's mirrors of the file's digest, then the hub's address; repeats dropped, first kept.
std::vector<std::string> candidateURLs(const std::string& hub, const LocalUpscalerDescriptor::Source& source,
                                       const ModelFile& file, const std::optional<ModelSourceManifest>& manifest,
                                       bool offline = false) {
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

// A folder inside the project, relative and without "." or ".." components: an output saved
// there cannot leave the project folder by its name.
bool isConfinedFolder(const std::string& folder) {
    if (folder.empty()) return true;
    if (folder.front() == '/' || folder.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const auto end = std::min(folder.find('/', start), folder.size());
        const auto part = folder.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::int64_t randomSeed() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<std::int64_t>(generator() % (std::uint64_t{1} << 31));
}

}  // namespace

struct LocalUpscaleService::Queued {
    GenerationJob job;
    LocalUpscaleRequest request;
    fs::path input;
    bool isPrepared = false;
};

struct LocalUpscaleService::Run {
    GenerationJob job;
    LocalUpscaleRequest request;
    fs::path input;
    fs::path output;
    std::shared_ptr<SubprocessWorker> worker;
    std::optional<LocalWorkerEvent> terminal;
    std::int64_t seed = 0;
    double scale = 0;
    std::pair<int, int> outputSize;
    bool ended = false;
    bool loaded = false;
    // The worker's step times, for the time left.
    LocalGenerationTimeEstimator timing;
};

// Carries calls from other threads to the service for as long as it lives.
struct LocalUpscaleService::Relay {
    std::mutex mutex;
    LocalUpscaleService* target = nullptr;

    void post(std::function<void(LocalUpscaleService&)> call) {
        std::lock_guard guard(mutex);
        if (!target) return;
        auto* service = target;
        postQueued(
            service, [service, call = std::move(call)] { call(*service); });
    }
};

struct LocalUpscaleService::Download {
    std::jthread thread;
};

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

std::string LocalUpscaleService::outputFileName(const fs::path& source, double scale) {
    return source.stem().string() + " upscaled x" + upscaleScaleText(scale) + ".png";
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

std::vector<std::string> LocalUpscaleService::downloadSources(const ModelFile& file,
                                                              const std::optional<ModelSourceManifest>& manifest) const {
    return candidateURLs(hubAddress_, upscaler_.sourceOf(file), file, manifest, hub_.offline);
}

void LocalUpscaleService::applyPins(const LocalUpscalerDescriptor& resolved) {
    if (resolved.id == upscaler_.id) upscaler_ = resolved;
}

GenerationValues LocalUpscaleService::recordedValues(const LocalUpscaleRequest& r) const {
    const double scale = effectiveUpscaleScale(r.size, r.pixelWidth, r.pixelHeight);
    const auto [w, h] = r.size.outputSize(r.pixelWidth, r.pixelHeight);
    GenerationValues values{
        {"upscaleModel", upscaler_.id},
        {"modelRevision", upscaler_.source.repository + "@" + upscaler_.source.revision},
        {"runtime", runtimeDescription_},
        {"scale", scale},
        {"softness", r.softness},
        {"sourceImage", r.source.filename().string()},
        {"width", w},
        {"height", h},
        {"license", upscaler_.license.name},
    };
    if (r.metadata.prompt) values["prompt"] = *r.metadata.prompt;
    if (r.metadata.model) values["sourceModel"] = *r.metadata.model;
    return values;
}

std::optional<GenerationJob> LocalUpscaleService::enqueue(const LocalUpscaleRequest& request) {
    if (!eventsAlive()) return std::nullopt;
    if (installState_.kind == InstallState::Kind::failed || installState_.kind == InstallState::Kind::notInstalled)
        return std::nullopt;
    if (!request.size.isValid(request.pixelWidth, request.pixelHeight)) return std::nullopt;
    if (!isConfinedFolder(request.relativeFolder)) return std::nullopt;

    GenerationJob job;
    job.id = QUuid::createUuid();
    job.backend = backendID();
    job.backendJobID = "upscale-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    job.projectID = request.projectID;
    if (!request.relativeFolder.empty()) job.outputSubfolder = request.relativeFolder;
    job.prompt = request.metadata.prompt.value_or("");
    job.createdAt = QDateTime::currentDateTime();
    job.templateID = upscaler_.id;
    job.templateName = "Upscale \u00d7" +
                       upscaleScaleText(effectiveUpscaleScale(request.size, request.pixelWidth, request.pixelHeight));
    job.resolvedValues = recordedValues(request);
    job.batchSize = 1;
    job.batchIndex = 1;

    std::set<QUuid> listed;
    for (const auto& j : events_->jobs()) listed.insert(j.id);
    std::erase_if(requests_, [&](const auto& entry) { return !listed.contains(entry.first); });
    requests_[job.id] = request;

    if (!running_ && pending_.empty()) {
        std::error_code ec;
        fs::remove_all(preparedDirectory(), ec);  // copies left by an earlier launch
    }
    Queued queued{job, request, preparedDirectory() / (job.backendJobID + ".png"), false};
    events_->addJob(job);
    pending_.push_back(std::move(queued));
    prepareNext();
    return job;
}

void LocalUpscaleService::prepareNext() {
    if (preparing_) return;
    auto next = std::find_if(pending_.begin(), pending_.end(), [](const Queued& q) { return !q.isPrepared; });
    if (next == pending_.end()) return;
    preparing_ = next->job.id;
    const QUuid id = next->job.id;
    const fs::path source = next->request.source;
    const fs::path input = next->input;
    const int width = next->request.pixelWidth;
    const int height = next->request.pixelHeight;
    const auto relay = relay_;
    const auto capacity = capacity_;
    preparation_ = runHandedOver([=] {
        std::string failure;
        try {
            std::error_code ec;
            fs::create_directories(input.parent_path(), ec);
            // An uncompressed copy is the most a PNG of the picture can take.
            requireDiskSpace(input.parent_path(), std::int64_t{width} * height * 3, capacity);
            LocalStartingImage::writePrepared(source, width, height, input);
        } catch (const LocalModelStoreError& e) {
            failure = e.what();
        } catch (const std::exception&) {
            failure = unreadableSource;
        }
        if (!failure.empty()) removeQuietly(input);
        relay->post([id, input, failure](LocalUpscaleService& s) { s.preparationFinished(id, input, failure); });
    });
}

void LocalUpscaleService::preparationFinished(const QUuid& jobID, const fs::path& input, std::string failure) {
    preparing_.reset();
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Queued& q) { return q.job.id == jobID; });
    if (it == pending_.end()) {
        // Cancelled meanwhile: whatever was written goes.
        removeQuietly(input);
    } else if (failure.empty()) {
        it->isPrepared = true;
    } else {
        const QUuid id = it->job.id;
        pending_.erase(it);
        if (pending_.empty()) gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
        if (eventsAlive()) events_->jobFailed(id, failure, true);
    }
    prepareNext();
    processQueue();
}

void LocalUpscaleService::processQueue() {
    if (running_ || pending_.empty()) return;
    if (!pending_.front().isPrepared) return;
    if (installState_.kind != InstallState::Kind::ready) return;
    if (!eventsAlive()) return;
    if (!gate_->tryAcquire(LocalWorkerGate::Owner::upscale)) {
        QPointer<LocalUpscaleService> self(this);
        gate_->enqueue(LocalWorkerGate::Owner::upscale, [self] {
            if (self) self->processQueue();
        });
        return;
    }
    Queued queued = std::move(pending_.front());
    pending_.pop_front();
    auto worker = makeWorker_ ? makeWorker_() : nullptr;
    if (!worker) {
        removeQuietly(queued.input);
        events_->jobFailed(queued.job.id, notAvailable, true);
        gate_->release(LocalWorkerGate::Owner::upscale);
        processQueue();
        return;
    }
    startRun(std::move(queued), std::move(worker));
}

void LocalUpscaleService::startRun(Queued queued, std::shared_ptr<SubprocessWorker> worker) {
    auto run = std::make_shared<Run>();
    run->job = queued.job;
    run->request = queued.request;
    run->input = queued.input;
    run->worker = std::move(worker);
    run->output = stagingDirectory() / (queued.job.backendJobID + ".png");
    run->scale = effectiveUpscaleScale(run->request.size, run->request.pixelWidth, run->request.pixelHeight);
    run->outputSize = run->request.size.outputSize(run->request.pixelWidth, run->request.pixelHeight);
    run->seed = randomSeed();
    running_ = run;
    events_->jobLoadingModel(run->job.id);

    std::string launchError;
    std::error_code ec;
    fs::remove_all(stagingDirectory(), ec);
    fs::create_directories(stagingDirectory(), ec);
    if (ec) {
        launchError = ec.message();
    } else {
        LocalUpscaleMetadata::Upscale record{upscaler_,  run->scale,           run->request.softness, run->seed,
                                             run->outputSize.first, run->outputSize.second, runtimeDescription_};
        LocalWorkerUpscaleRequest line;
        line.jobID = run->job.backendJobID;
        line.family = upscaler_.family;
        line.modelDirectory = installDirectory().string();
        line.sourceImagePath = run->input.string();
        line.scale = run->scale;
        line.softness = run->request.softness;
        line.seed = run->seed;
        line.outputPath = run->output.string();
        line.cacheLimitMB = 0;
        line.textChunks = LocalUpscaleMetadata::textChunks(run->request.metadata, record);
        // The weights as the hub pinned them: the worker checks what it loads against them. A
        // release file installed in another form (".pt") is not among them.
        if (upscaler_.source.revision.size() == 40) line.pins.revision = asciiLower(upscaler_.source.revision);
        for (const auto& file : upscaler_.files)
            if (isSha256Text(file.sha256) && !file.path.ends_with(".pt"))
                line.pins.files[file.path] = {file.size, asciiLower(file.sha256)};
        const auto relay = relay_;
        const std::weak_ptr<Run> weak = run;
        try {
            run->worker->upscaleOutputStream(line, line.jobID, [relay, weak] {
                relay->post([weak](LocalUpscaleService& s) {
                    if (auto r = weak.lock()) s.wake(r);
                });
            });
        } catch (const std::exception& e) {
            launchError = e.what();
        }
    }
    if (!launchError.empty()) {
        // A worker whose first line failed was killed; dropping the client reaps it.
        run->worker->kill();
        removeStaged(run->output);
        if (eventsAlive()) events_->jobFailed(run->job.id, "Upscale failed: " + launchError, true);
        removeQuietly(run->input);
        endRun(run);
    }
}

void LocalUpscaleService::wake(const std::shared_ptr<Run>& run) {
    if (run->ended || running_ != run) return;
    for (auto& output : run->worker->takeOutputs()) {
        if (auto* event = std::get_if<LocalWorkerEvent>(&output)) {
            if (event->as<LocalWorkerEvent::Loaded>()) {
                run->loaded = true;
                if (eventsAlive()) events_->jobStarted(run->job.id);
            } else if (const auto* p = event->as<LocalWorkerEvent::Progress>()) {
                run->timing.record(p->step, p->total, QDateTime::currentDateTimeUtc());
                if (eventsAlive()) {
                    events_->jobProgress(run->job.id, static_cast<int>(p->step), static_cast<int>(p->total));
                    // Measured steps only: an upscale has no remembered speed to start from.
                    std::optional<double> left;
                    if (const auto rate = run->timing.rateForTimeLeft())
                        left = *rate * static_cast<double>(std::max<std::int64_t>(p->total - p->step, 0));
                    events_->jobTimeLeft(run->job.id, left);
                }
            } else if (event->isTerminal()) {
                run->terminal = *event;
                run->worker->closeInput();
            }
        } else {
            finishRun(run);
            return;
        }
    }
}

void LocalUpscaleService::removeStaged(const fs::path& output) const {
    removeQuietly(output);
    removeQuietly(fs::path(output.string() + ".partial"));
}

void LocalUpscaleService::finishRun(const std::shared_ptr<Run>& run) {
    if (eventsAlive()) {
        const bool done = run->terminal && run->terminal->as<LocalWorkerEvent::Done>();
        const auto size = done ? pngPixelSize(run->output) : std::nullopt;
        if (done && size == run->outputSize) {
            GenerationValues extra{{"seed", run->seed}};
            auto saved = events_->jobCompleted(
                run->job.id, {GeneratedOutput{outputFileName(run->request.source, run->scale), run->output}},
                std::move(extra));
            removeQuietly(run->input);
            // The next run empties the staging folder: it starts once this output has been moved.
            if (!saved.isFinished()) {
                const std::weak_ptr<Run> weak = run;
                saved.then(this, [this, weak] {
                    if (auto r = weak.lock()) endRun(r);
                });
                return;
            }
            endRun(run);
            return;
        } else {
            removeStaged(run->output);
            if (run->terminal && run->terminal->as<LocalWorkerEvent::Cancelled>()) {
                events_->jobFailed(run->job.id, std::string(cancelledMessage), false);
            } else {
                std::string message = stoppedUnexpectedly;
                // The worker's whole text (native stack frames and all) goes to the log only.
                std::string logged;
                if (done) message = wrongResult;
                else if (run->terminal)
                    if (const auto* e = run->terminal->as<LocalWorkerEvent::Error>()) {
                        message = "Upscale failed: " + localWorkerErrorText(*e);
                        logged = "Upscale failed: " + e->message;
                    }
                if (logged.empty()) logged = message;
                const auto job = events_->job(run->job.id);
                // A job the user cancelled has ended already: its worker's end is no failure.
                if (job && job->status.isLive()) {
                    AppLogger::generation().error("upscale {} failed: {}", run->job.backendJobID, logged);
                    ReportedFailure::report(ErrorReportCategory::upscale, 0);
                }
                events_->jobFailed(run->job.id, message, true);
                // A model that would not load may have a damaged file of the right size.
                if (!run->loaded && run->terminal && run->terminal->as<LocalWorkerEvent::Error>()) verifyInstallation();
            }
        }
    }
    removeQuietly(run->input);
    endRun(run);
}

void LocalUpscaleService::endRun(const std::shared_ptr<Run>& run) {
    run->ended = true;
    if (running_ == run) running_.reset();
    gate_->release(LocalWorkerGate::Owner::upscale);
    processQueue();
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

QFuture<void> LocalUpscaleService::cancel(const QUuid& jobID) {
    bool removed = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->job.id == jobID) {
            removeQuietly(it->input);
            it = pending_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed && pending_.empty()) gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
    if (running_ && running_->job.id == jobID) {
        auto run = running_;
        try {
            LocalWorkerCancel().write(*run->worker);
        } catch (const std::exception&) {
        }
        const std::weak_ptr<Run> weak = run;
        QTimer::singleShot(cancelGracePeriod, this, [this, weak] {
            auto r = weak.lock();
            if (r && running_ == r && !r->ended) r->worker->kill();
        });
    }
    return QtFuture::makeReadyFuture();
}

void LocalUpscaleService::shutdown() {
    for (const auto& q : pending_) removeQuietly(q.input);
    pending_.clear();
    gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
    if (running_ && running_->worker) running_->worker->kill();
}

// The download runs on a thread of its own; it reads only what it was given.
namespace {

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

InstallState performDownload(const DownloadPlan& plan, std::stop_token stop,
                             const std::function<void(std::int64_t)>& progress,
                             const std::function<void(const LocalUpscalerDescriptor&)>& pinned) {
    try {
        fs::create_directories(plan.installFolder);
        // The pins this build does not ship: from the cache, else one listing per repository.
        std::atomic<bool> cancelled{false};
        std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
        std::map<std::string, std::string> gitBlobIDs;
        LocalUpscalerDescriptor upscaler;
        try {
            upscaler = resolveUpscalerPins(plan.upscaler, plan.hub, HubPinCache(plan.pinCache), true, &cancelled,
                                           &gitBlobIDs);
        } catch (const BoundedResponse::Cancelled&) {
            return InstallState::notInstalled();
        } catch (const HubPinError& e) {
            if (e.reason() != HubPinError::Reason::changed) throw;
            // Asking again gives the same answer: files of the pinned version, or a newer build.
            throw std::runtime_error(sentence(e.what()) + " Use " + installFromFilesCommand +
                                     " for the upscaler's files of the version this build pins, or update Vardel.");
        }
        pinned(upscaler);
        const auto manifest = plan.sources.manifestForRun();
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
            missing += file.size - std::clamp<std::int64_t>(partial, 0, file.size);
        }
        if (missing > 0) requireDiskSpace(plan.installFolder, missing, plan.capacity);

        std::int64_t completed = 0;
        for (std::size_t index = 0; index < upscaler.files.size(); ++index) {
            const ModelFile file = upscaler.files[index];
            if (stop.stop_requested()) return InstallState::notInstalled();
            const bool release = ReleaseEmbedding::isReleaseFile(file.path);
            const fs::path target = plan.installFolder / file.path;
            const fs::path converted = plan.installFolder / ReleaseEmbedding::convertedName(file.path);
            if (release && ReleaseEmbedding::isConverted(converted)) {
                completed += file.size;
                progress(completed);
                continue;
            }
            if (!release && isPinned(file) && sizeOnDisk(target) == file.size) {
                // In place by its size: its content is checked once per download.
                const auto digest = sha256Hex(target, [&] { return stop.stop_requested(); });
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
            if (urls.empty()) throw std::runtime_error(offlineFailureText(subjectOf(plan.hub.endpoint)));
            const ResumableFileDownloader::FileCheck check{file.size, file.sha256,
                                                           isPinned(file) ? std::string() : gitBlobIDs.at(file.path)};
            std::string decisive;
            std::string last;
            std::string sha256;
            for (std::size_t i = 0; i < urls.size() && sha256.empty(); ++i) {
                try {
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
                const std::string key = pinKey(plan.upscaler, &source == &upscaler.releaseSource);
                if (auto pins = cache.pins(key)) {
                    for (auto& f : pins->files)
                        if (f.path == file.path && f.sha256.empty()) f.sha256 = asciiLower(sha256);
                    cache.store(key, *pins);
                }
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
                removeQuietly(partial);
                completed += file.size;
                progress(completed);
                continue;
            }
            flushFile(partial);
            removeQuietly(target);
            fs::rename(partial, target);
            completed += file.size;
            progress(completed);
        }
        AppLogger::generation().info("Upscaler {} installed", upscaler.id);
        return InstallState::ready();
    } catch (const std::exception& e) {
        if (stop.stop_requested()) return InstallState::notInstalled();
        AppLogger::generation().error("Upscaler download failed: {}", e.what());
        return InstallState::failed(e.what());
    }
}

}  // namespace

void LocalUpscaleService::downloadUpscaler() {
    if (download_ || installingFromFolder_ || installState_.kind == InstallState::Kind::ready) return;
    std::int64_t total = 0;
    for (const auto& f : upscaler_.files) total += f.size;
    setInstallState(InstallState::downloading(0, total));
    DownloadPlan plan{upscaler_,  installDirectory(), stagingDirectory(), downloader_, sources_, capacity_,
                      hubAddress_, hub_, rootDirectory_ / "sources" / "pins.json"};
    const auto relay = relay_;
    download_ = std::make_shared<Download>();
    download_->thread = std::jthread([plan = std::move(plan), relay](std::stop_token stop) {
        std::int64_t total = 0;
        for (const auto& f : plan.upscaler.files) total += f.size;
        const auto report = [&](std::int64_t completed) {
            relay->post([completed, total](LocalUpscaleService& s) {
                if (s.installState_.kind == InstallState::Kind::downloading)
                    s.setInstallState(InstallState::downloading(completed, total));
            });
        };
        const auto pinned = [&](const LocalUpscalerDescriptor& resolved) {
            total = resolved.totalBytes();
            relay->post([resolved](LocalUpscaleService& s) { s.applyPins(resolved); });
        };
        auto result = performDownload(plan, stop, report, pinned);
        relay->post([result](LocalUpscaleService& s) { s.downloadFinished(result); });
    });
}

// ---- Install from files ---------------------------------------------------------------------

namespace {

// The file of that name in folder: at its top, else in a folder right below it.
std::optional<fs::path> fileIn(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code inner;
        if (it->is_directory(inner) && fs::is_regular_file(it->path() / name, inner)) return it->path() / name;
    }
    return std::nullopt;
}

// The names a file of the upscaler may have in a folder: the embedding as the release ships it
// or as it is installed.
std::vector<std::string> namesOf(const ModelFile& file) {
    if (ReleaseEmbedding::isReleaseFile(file.path)) return {file.path, ReleaseEmbedding::convertedName(file.path)};
    return {file.path};
}

struct CopiedFile {
    fs::path temporary;
    fs::path target;
    std::string sha256;
    std::string gitBlobID;
    std::int64_t size = 0;
};

// Copies from into a new temporary file beside target, hashing the bytes on the way.
CopiedFile copyHashed(const fs::path& from, const fs::path& target) {
    CopiedFile out;
    out.target = target;
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not write in " + target.parent_path().string());
    out.temporary = name;
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(from, ec));
    if (ec) {
        ::close(fd);
        removeQuietly(out.temporary);
        throw std::system_error(ec, "Could not read " + from.string());
    }
    out.size = size;
    Sha256 sha;
    GitBlobDigest blob(size);
    int error = 0;
    try {
        readFileChunks(
            [&](const void* data, std::size_t n) {
                sha.update(data, n);
                blob.update(data, n);
                const char* bytes = static_cast<const char*>(data);
                std::size_t written = 0;
                while (written < n && !error) {
                    const ssize_t w = ::write(fd, bytes + written, n - written);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) error = w < 0 ? errno : EIO;
                    else written += static_cast<std::size_t>(w);
                }
            },
            from, std::nullopt);
    } catch (...) {
        ::close(fd);
        removeQuietly(out.temporary);
        throw;
    }
    if (!error && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        removeQuietly(out.temporary);
        throw std::system_error(error, std::generic_category(), "Could not write " + target.string());
    }
    out.sha256 = sha.finishHex();
    out.gitBlobID = blob.finishHex();
    return out;
}

struct FolderInstallPlan {
    LocalUpscalerDescriptor upscaler;
    LocalUpscalerDescriptor shipped;  // as the program ships it, before any pins
    fs::path folder;
    fs::path installFolder;
    HubAccess hub;
    fs::path pinCache;
    CapacityReader capacity;
};

// The upscaler with its pins, and the copies in place; throws with the user's text.
LocalUpscalerDescriptor installFromFiles(const FolderInstallPlan& plan) {
    const auto& log = AppLogger::generation();
    std::vector<std::pair<ModelFile, fs::path>> found;
    std::vector<std::string> missing;
    for (const auto& file : plan.upscaler.files) {
        std::optional<fs::path> at;
        for (const auto& name : namesOf(file))
            if (!at) at = fileIn(plan.folder, name);
        if (at) found.emplace_back(file, *at);
        else missing.push_back(file.path);
    }
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i)
            names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        throw std::runtime_error(plan.folder.string() + " does not hold " + names + " of " + plan.upscaler.displayName +
                                 ". Choose the folder that holds all of its files.");
    }
    // The pins: known already, else read from the hub's listing; a hub that does not answer
    // leaves the files to vouch for themselves.
    LocalUpscalerDescriptor pinned = plan.upscaler;
    std::map<std::string, std::string> gitBlobIDs;
    std::string unchecked;
    bool needsPins = false;
    for (const auto& f : plan.upscaler.files) needsPins = needsPins || !isPinned(f);
    if (needsPins && plan.hub.offline) {
        unchecked = "the model hub is set to offline (HF_HUB_OFFLINE)";
    } else if (needsPins) {
        try {
            pinned = resolveUpscalerPins(plan.upscaler, plan.hub, HubPinCache(plan.pinCache), !plan.hub.offline, nullptr,
                                         &gitBlobIDs);
        } catch (const HubPinError& e) {
            using R = HubPinError::Reason;
            if (e.reason() != R::refused && e.reason() != R::unreachable && e.reason() != R::offline &&
                e.reason() != R::changed)
                throw;
            unchecked = e.what();
            log.info("The upscaler's files in {} are checked by themselves: {}", plan.folder.string(), unchecked);
        }
    }
    std::error_code ec;
    fs::create_directories(plan.installFolder, ec);
    if (ec) throw std::system_error(ec, "Could not make " + plan.installFolder.string());
    std::int64_t needed = 0;
    for (const auto& [file, from] : found) {
        std::error_code sizeError;
        needed += static_cast<std::int64_t>(fs::file_size(from, sizeError));
    }
    requireDiskSpace(plan.installFolder, needed, plan.capacity);

    std::vector<CopiedFile> copies;
    const auto dropCopies = [&copies] {
        for (const auto& c : copies) removeQuietly(c.temporary);
    };
    try {
        for (std::size_t index = 0; index < pinned.files.size(); ++index) {
            ModelFile& file = pinned.files[index];
            const fs::path from = found[index].second;
            const std::string shown = from.filename().string();
            const bool release = ReleaseEmbedding::isReleaseFile(file.path);
            const bool alreadyConverted = release && from.filename() != file.path;
            if (release) {
                const fs::path converted = plan.installFolder / ReleaseEmbedding::convertedName(file.path);
                if (alreadyConverted) {
                    if (!ReleaseEmbedding::isConverted(from))
                        throw std::runtime_error(shown + " in " + from.parent_path().string() +
                                                 " is not the upscaler's embedding (one float16 tensor \"embedding\" of "
                                                 "[58, 5120]).");
                    copies.push_back(copyHashed(from, converted));
                } else {
                    CopiedFile staged = copyHashed(from, plan.installFolder / file.path);
                    copies.push_back(staged);
                    if (isPinned(file) && (staged.size != file.size || staged.sha256 != asciiLower(file.sha256)))
                        throw std::runtime_error(shown + " in " + from.parent_path().string() +
                                                 " is not the release's file: its SHA-256 differs from the one pinned "
                                                 "for it.");
                    CopiedFile made;
                    made.target = converted;
                    made.temporary = converted.parent_path() / ("." + converted.filename().string() + ".from-files");
                    made.sha256 = staged.sha256;
                    made.gitBlobID = staged.gitBlobID;
                    made.size = staged.size;
                    ReleaseEmbedding::convert(staged.temporary, made.temporary);
                    copies.push_back(made);
                }
                if (!isPinned(file)) {
                    const CopiedFile& c = alreadyConverted ? copies.back() : copies[copies.size() - 2];
                    file.size = c.size;
                    file.sha256 = c.sha256;
                    gitBlobIDs[file.path] = c.gitBlobID;
                }
                continue;
            }
            CopiedFile copy = copyHashed(from, plan.installFolder / file.path);
            copies.push_back(copy);
            if (isPinned(file)) {
                if (copy.size != file.size || copy.sha256 != asciiLower(file.sha256))
                    throw std::runtime_error(shown + " in " + from.parent_path().string() + " is not " +
                                             plan.upscaler.displayName + "'s file: " +
                                             (copy.size != file.size ? "its size differs from the "
                                                                     : "its SHA-256 differs from the ") +
                                             "one pinned for it.");
                continue;
            }
            if (const auto blob = gitBlobIDs.find(file.path); blob != gitBlobIDs.end() && !blob->second.empty()) {
                if (copy.gitBlobID != blob->second)
                    throw std::runtime_error(shown + " in " + from.parent_path().string() + " is not " +
                                             plan.upscaler.displayName + "'s file: it differs from the hub's.");
            } else {
                // Nothing but this build vouches for it: the size it ships, and a sound header.
                const auto* own = [&]() -> const ModelFile* {
                    for (const auto& f : plan.shipped.files)
                        if (f.path == file.path) return &f;
                    return nullptr;
                }();
                if (!own || own->size <= 0 || copy.size != own->size)
                    throw std::runtime_error(shown + " in " + from.parent_path().string() + " is not " +
                                             plan.upscaler.displayName + "'s file: it has " + std::to_string(copy.size) +
                                             " bytes" +
                                             (own && own->size > 0 ? ", not the " + std::to_string(own->size) +
                                                                         " this build pins"
                                                                   : "") +
                                             ".");
                try {
                    readSafetensorsHeader(copy.temporary, shown);
                } catch (const ModelHeaderError& e) {
                    throw std::runtime_error(sentence(e.what()));
                }
            }
            file.size = copy.size;
            file.sha256 = copy.sha256;
            gitBlobIDs[file.path] = copy.gitBlobID;
        }
    } catch (...) {
        dropCopies();
        throw;
    }
    // Every file passed: each takes its place; the release's container is not kept.
    for (const auto& c : copies) {
        if (ReleaseEmbedding::isReleaseFile(c.target.filename().string())) {
            removeQuietly(c.temporary);
            continue;
        }
        std::error_code renamed;
        fs::rename(c.temporary, c.target, renamed);
        if (renamed) {
            dropCopies();
            throw std::system_error(renamed, "Could not install " + c.target.string());
        }
    }
    // A file the hub keeps in git was checked by its blob id: its SHA-256 joins the cached pins, so
    // that it counts as installed after a relaunch.
    if (unchecked.empty()) {
        HubPinCache cache(plan.pinCache);
        for (const bool isRelease : {false, true}) {
            auto pins = cache.pins(pinKey(plan.shipped, isRelease));
            if (!pins) continue;
            bool filled = false;
            for (auto& pin : pins->files)
                for (const auto& f : pinned.files)
                    if (pin.path == f.path && pin.sha256.empty() && isSha256Text(f.sha256)) {
                        pin.sha256 = asciiLower(f.sha256);
                        filled = true;
                    }
            if (filled) cache.store(pinKey(plan.shipped, isRelease), *pins);
        }
    }
    // Pins only the files vouched for are kept, so that they count as installed after a relaunch.
    if (!unchecked.empty()) {
        HubPinCache cache(plan.pinCache);
        for (const auto* source : {&pinned.source, &pinned.releaseSource}) {
            const bool isRelease = source == &pinned.releaseSource;
            HubPins pins{source->repository, {}, {}, true};
            for (const auto& f : pinned.files)
                if (&pinned.sourceOf(f) == source && !isPinned(plan.upscaler.files[&f - pinned.files.data()]))
                    pins.files.push_back({f.path, f.size, asciiLower(f.sha256), gitBlobIDs[f.path]});
            if (!pins.files.empty() && isHubRepositoryID(pins.repository)) cache.store(pinKey(plan.shipped, isRelease), pins);
        }
    }
    log.info("Upscaler {} installed from {}{}", pinned.id, plan.folder.string(),
             unchecked.empty() ? "" : " (not checked against the model hub)");
    return pinned;
}

}  // namespace

bool LocalUpscaleService::folderHoldsUpscalerFiles(const fs::path& folder) const {
    for (const auto& file : upscaler_.files)
        for (const auto& name : namesOf(file))
            if (fileIn(folder, name)) return true;
    return false;
}

QFuture<std::optional<std::string>> LocalUpscaleService::installFromFolder(const fs::path& folder) {
    std::optional<std::string> refusal;
    if (installingFromFolder_) refusal = "The upscaler is being installed from files already.";
    else if (auto busy = removalRefusal()) refusal = busy;
    if (refusal) return QtFuture::makeReadyFuture(std::optional<std::string>(refusal));
    installingFromFolder_ = true;
    emit installStateChanged();
    auto promise = std::make_shared<QPromise<std::optional<std::string>>>();
    promise->start();
    auto result = promise->future();
    FolderInstallPlan plan{upscaler_, LocalUpscalerDescriptor{}, folder, installDirectory(), hub_,
                           rootDirectory_ / "sources" / "pins.json", capacity_};
    plan.shipped = shippedUpscaler_;
    const auto relay = relay_;
    folderInstall_ = runHandedOver([plan = std::move(plan), relay, promise] {
        std::optional<LocalUpscalerDescriptor> installed;
        std::optional<std::string> failure;
        try {
            installed = installFromFiles(plan);
        } catch (const std::system_error& e) {
            failure = "The upscaler could not be installed: " + sentence(e.what()) +
                      " Check that the disk is writable, then try again.";
        } catch (const std::exception& e) {
            failure = "The upscaler could not be installed: " + sentence(e.what());
        }
        if (failure) AppLogger::generation().error("{}", *failure);
        relay->post([installed, failure, promise](LocalUpscaleService& s) {
            s.installingFromFolder_ = false;
            if (installed) {
                s.applyPins(*installed);
                if (s.installState_.kind == InstallState::Kind::failed) s.setInstallState(InstallState::notInstalled());
            }
            s.refreshInstallState();
            emit s.installStateChanged();
            emit s.storageChanged();
            promise->addResult(failure);
            promise->finish();
            if (installed) s.processQueue();
        });
    });
    return result;
}

void LocalUpscaleService::stopDownload() {
    if (download_) download_->thread.request_stop();
}

void LocalUpscaleService::downloadFinished(InstallState state) {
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
    auto taken = std::move(pending_);
    pending_.clear();
    gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
    for (const auto& q : taken) {
        removeQuietly(q.input);
        if (eventsAlive()) events_->jobFailed(q.job.id, message, false);
    }
}

}  // namespace vardel

#include "moc_local_upscale_service.cpp"
