/*
 * Keeps one connection to a ComfyUI server: it checks the saved endpoint, opens the event stream,
 * waits for its confirmation and then loads the lists of models the server offers. Requests go
 * through offMain(), whose second function takes the result and updates the service. Such answers
 * can come late, so each new attempt and disconnect() raise connectionGeneration_, and a callback
 * holding an older number leaves the newer state alone. The connection's grant belongs to one
 * endpoint and is revoked when that endpoint is left.
 */
#include "Vardel/comfyui/comfyui_service.h"

#include "Vardel/comfyui/comfyui_output_error.h"
#include "Vardel/comfyui/comfyui_service_private.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/support/allocator_arenas.h"
#include "diagnostics/faultline/failure_reports.h"

#include "comfyui-client/comfyui_connection_failure.h"
#include "comfyui-client/platform_errors.h"

#include <QDir>

#include <sys/statvfs.h>

namespace vardel {

using comfy::StartingImageError;
using comfy::StartingImageSource;

using comfyui::ComfyUIClient;
using comfyui::ComfyUIEndpoint;
using comfyui::ComfyUIError;

// An exception_ptr can be looked into only by rethrowing it. An endpoint failure is caught first
// because its user text comes from errorDescription(); other standard exceptions give what(). A
// null error gives an empty string.
std::string localizedDescription(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const ComfyUIEndpoint::Failure& failure) {
        return failure.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

namespace {

// Bytes an unprivileged process may still use: available blocks times the fragment size, so 1,000
// blocks of 4,096 bytes give 4,096,000. A failed query gives -1, which stays distinct from the 0
// of a full disk.
std::int64_t freeBytes(const std::filesystem::path& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return -1;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

// Needs a non-null error, since rethrowing a null exception_ptr is undefined. Cancellation comes
// in two forms, the client's own CancellationError and a UrlError with the code cancelled.
bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const comfyui::CancellationError&) {
        return true;
    } catch (const comfyui::UrlError& e) {
        return e.code() == comfyui::UrlError::Code::cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- starting images ----

comfy::StartingImageError comfy::StartingImageError::unsupportedTemplate(const std::string& name) {
    return {Case::unsupportedTemplate, "The " + name +
                                           " template cannot use a starting image. Choose a template that starts from "
                                           "an empty latent image, or remove the starting image."};
}
comfy::StartingImageError comfy::StartingImageError::missing() {
    return {Case::missing, "The starting image's file is missing or cannot be accessed. Replace it or remove it to "
                           "generate without one."};
}
comfy::StartingImageError comfy::StartingImageError::unreadable() {
    return {Case::unreadable, "The starting image could not be read as a still image. Replace it or remove it to "
                              "generate without one."};
}
comfy::StartingImageError comfy::StartingImageError::cannotPrepare() {
    return {Case::cannotPrepare,
            "The starting image could not be prepared. Nothing was generated; try again or replace it."};
}
comfy::StartingImageError comfy::StartingImageError::tooLarge() {
    return {Case::tooLarge, "The starting image has too many pixels to prepare. Use a smaller image."};
}

// The size is part of the key: a file stored for 512 by 512 is not found for 1024 by 1024, and the
// caller gets nullopt.
std::optional<std::string> StartingImageUploads::name(const std::filesystem::path& url, std::int64_t width,
                                                      std::int64_t height) const {
    const auto it = names_.find(Key{url, width, height});
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

void StartingImageUploads::store(const std::filesystem::path& url, std::int64_t width, std::int64_t height,
                                 std::string name) {
    // Storing the same file and size again replaces the earlier name.
    names_.insert_or_assign(Key{url, width, height}, std::move(name));
}

// ---- the service ----

ComfyUIService::ComfyUIService(GenerationService* generation, std::shared_ptr<ComfyUIDefaults> defaults,
                               std::shared_ptr<ComfyUIClock> clock)
    : events_(generation), defaults_(std::move(defaults)), settings_(*defaults_), clientID_(comfyui::randomUUIDString()), clock_(std::move(clock)) {
    settings_.migrateTLSDefaultIfNeeded();
    outputStagingDirectory = std::filesystem::path(QDir::tempPath().toStdString()) / "ComfyUIOutputs";
    availableCapacity = freeBytes;
    // At most eight requests run at once; further ones wait in the pool's queue.
    requests_.setMaxThreadCount(8);
    requests_.setObjectName(QStringLiteral("vardel.comfyui-requests"));
}

// Everything that could keep a thread busy is told to stop before anything is waited for. Letting
// go of a follower can block until its socket has closed, and waitForDone() blocks until the last
// request has returned. Waiting first would take as long as the requests themselves.
ComfyUIService::~ComfyUIService() {
    lifetime_.request_stop();
    if (connection_) connection_->client->grant()->revoke();
    for (auto* task : {&reconnectTask_, &activeJobPollTask_, &httpFollowTask_, &confirmationTask_}) cancelTask(*task);
    for (auto& [id, task] : retrievalBackoffs_) task->cancel();
    if (webSocketTask_) {
        webSocketTask_->cancelled = true;
        webSocketTask_->follower.reset();
    }
    retiredFollowers_.clear();
    requests_.waitForDone();
}

GenerationService* ComfyUIService::events() const { return events_.data(); }

// The new status is stored, and waiting jobs are released, before the signal goes out, so that
// listeners see both already done.
void ComfyUIService::setConnectionStatus(ComfyUIConnectionStatus status) {
    connectionStatus_ = std::move(status);
    // Connected again: the jobs that waited for the server follow it again.
    if (connectionStatus_.kind == ComfyUIConnectionStatus::Kind::connected) setLiveJobsWaiting(std::nullopt);
    emit connectionStatusChanged();
}

// Also empties the caller's pointer, so the slot is ready for a new task. A slot that is already
// empty is fine.
void ComfyUIService::cancelTask(std::shared_ptr<Task>& task) {
    if (task) task->cancel();
    task.reset();
}

// The task owns the pause, and the pause's action refers back to the task and the service weakly.
// That avoids a cycle, and it means the caller has to keep the task: if the task or the service is
// gone when the time is up, the action is skipped.
void ComfyUIService::pauseIn(const std::shared_ptr<Task>& task, Duration delay, std::function<void()> action) {
    std::weak_ptr<ComfyUIService> weak = weak_from_this();
    std::weak_ptr<Task> weakTask = task;
    task->pause = clock_->pause(delay, [weak, weakTask, action = std::move(action)] {
        auto self = weak.lock();
        auto t = weakTask.lock();
        if (!self || !t) return;
        // Cleared before the action runs, so that the action can start a new pause on the same
        // task without having it wiped afterwards.
        t->pause.reset();
        action();
    });
}

// ---- settings ----

void ComfyUIService::settingsDidChange() { dropConnectionIfNotPermitted(); }

// Gives the client if the connection uses TLS, goes to a loopback host, or the TLS setting is off.
// An unencrypted connection to another machine gives null as soon as the setting is on.
// dropConnectionIfNotPermitted() makes the same test, so the two must change together.
ComfyUIService::Client ComfyUIService::permittedClient() const {
    if (!connection_) return nullptr;
    const ComfyUIEndpoint& e = connection_->endpoint;
    if (e.usesTLS() || ComfyUIEndpoint::isLoopbackHost(e.host()) || !settings_.useTLS()) return connection_->client;
    return nullptr;
}

// Connecting again to the same host, port and TLS choice reuses the grant, so earlier clients and
// the new one share it. For a different endpoint the old grant is revoked and a new one made. This
// compares with connection_, so it has to be called before connection_ is replaced.
std::shared_ptr<comfyui::ComfyUIConnectionGrant> ComfyUIService::connectionGrant(const std::string& host,
                                                                                 std::int64_t port, bool usesTLS) {
    if (connection_ && !connection_->client->grant()->isRevoked()) {
        const ComfyUIEndpoint& e = connection_->endpoint;
        if (e.host() == host && e.port() == port && e.usesTLS() == usesTLS) return connection_->client->grant();
        connection_->client->grant()->revoke();
    }
    return std::make_shared<comfyui::ComfyUIConnectionGrant>();
}

void ComfyUIService::dropConnectionIfNotPermitted() {
    if (!connection_) return;
    const ComfyUIEndpoint& e = connection_->endpoint;
    if (e.usesTLS() || ComfyUIEndpoint::isLoopbackHost(e.host()) || !settings_.useTLS()) return;
    comfyLog().info("Settings no longer permit the connected endpoint; disconnecting");
    disconnect();
    // Set after disconnect(), which itself sets the status to disconnected and would otherwise
    // wipe out this reason.
    setConnectionStatus(ComfyUIConnectionStatus::error(tlsTurnedOnText));
}

// ---- connection ----

void ComfyUIService::testConnection(std::function<void(ComfyUIConnectionStatus)> done) {
    // Configuration errors are answered at once, before this method returns; the result of a real
    // check comes later through checkConnection(). Neither path changes connection_ or the
    // connection status.
    if (!settings_.hasHost()) return done(ComfyUIConnectionStatus::error(hostNotConfiguredText));
    std::optional<ComfyUIEndpoint> endpoint;
    try {
        endpoint = settings_.savedEndpoint();
    } catch (const ComfyUIEndpoint::Failure& failure) {
        return done(ComfyUIConnectionStatus::error(failure.errorDescription()));
    }
    checkConnection(*endpoint, std::move(done));
}

void ComfyUIService::checkConnection(const ComfyUIEndpoint& endpoint,
                                     std::function<void(ComfyUIConnectionStatus)> done) {
    // The check has a client and grant of its own, so it does not depend on the grant of the
    // current connection.
    auto client = std::make_shared<ComfyUIClient>(endpoint, std::make_shared<comfyui::ComfyUIConnectionGrant>(),
                                                  clientTimeouts);
    const std::stop_token stop = lifetime_.get_token();
    offMain([client, stop] { return client->systemStats(stop); },
            [this, host = endpoint.host(), stop, done = std::move(done)](Outcome<comfyui::ComfyUISystemStats> outcome) {
                if (outcome.value) {
                    const auto& system = outcome.value->system;
                    comfyLog().info("Reached ComfyUI {} on {}", system.comfyuiVersion.value_or("unknown"), system.os);
                    reportedConnectionFailure_ = false;
                    return done(ComfyUIConnectionStatus::connected(system.comfyuiVersion));
                }
                const std::string description = localizedDescription(outcome.error);
                comfyLog().error("Connection failed: {}", description);
                // Reports one failure per outage. After three failed checks, a success and another
                // failure, the first and the fifth are reported, because the success clears the
                // flag. Cancelled checks and those ended by the service's shutdown do not count.
                if (!stop.stop_requested() && !isCancellation(outcome.error) && !reportedConnectionFailure_) {
                    reportedConnectionFailure_ = true;
                    ReportedFailure::report(ErrorReportCategory::comfyUIConnection, 0);
                }
                // A recognised failure shows its classified message with the raw description as
                // detail; otherwise the raw description is the message.
                const auto text = comfyui::ComfyUIConnectionFailure::classify(outcome.error).message(host);
                if (text) return done(ComfyUIConnectionStatus::error(*text, description));
                done(ComfyUIConnectionStatus::error(description));
            });
}

// A connection attempt takes the place of a scheduled reconnect. Once connected, pending cancels
// are resent before the live jobs are checked. done may be empty, and it is called after a failed
// attempt too.
void ComfyUIService::connect(Done done) {
    cancelTask(reconnectTask_);
    cancelTask(httpFollowTask_);
    establishConnection([this, done = std::move(done)](bool connected) {
        if (!connected) {
            if (done) done();
            return;
        }
        resendPendingCancels([this, done] { checkLiveJobs(done); });
    });
}

void ComfyUIService::establishConnection(std::function<void(bool)> done) {
    // From here on, the callbacks of earlier attempts see a different number and finish with
    // false.
    const std::uint64_t generation = ++connectionGeneration_;
    confirmationSettled();
    cancelTask(activeJobPollTask_);
    setConnectionStatus(ComfyUIConnectionStatus::connecting());
    if (!settings_.hasHost()) {
        setConnectionStatus(ComfyUIConnectionStatus::error(hostNotConfiguredText));
        return done(false);
    }
    std::optional<ComfyUIEndpoint> endpoint;
    try {
        endpoint = settings_.savedEndpoint();
    } catch (const ComfyUIEndpoint::Failure& failure) {
        setConnectionStatus(ComfyUIConnectionStatus::error(failure.errorDescription()));
        return done(false);
    }
    checkConnection(*endpoint, [this, generation, endpoint = *endpoint, done](ComfyUIConnectionStatus result) {
        // Superseded attempts return before setting a status, which by now belongs to the newer
        // attempt.
        if (connectionGeneration_ != generation) return done(false);
        std::optional<ComfyUIEndpoint> now;
        try {
            now = settings_.savedEndpoint();
        } catch (const ComfyUIEndpoint::Failure&) {
        }
        // The settings may have been edited while the check ran. If port 8000 was checked and 8001
        // has been saved since, the result says nothing about the new address, so the attempt ends
        // with an error instead of connecting to the old one. Settings that no longer give an
        // endpoint end it the same way.
        if (!now || now->host() != endpoint.host() || now->port() != endpoint.port() ||
            now->usesTLS() != endpoint.usesTLS()) {
            setConnectionStatus(ComfyUIConnectionStatus::error(settingsChangedText));
            return done(false);
        }
        if (result.kind != ComfyUIConnectionStatus::Kind::connected) {
            setConnectionStatus(result);
            return done(false);
        }
        auto grant = connectionGrant(endpoint.host(), endpoint.port(), endpoint.usesTLS());
        auto client = std::make_shared<const ComfyUIClient>(endpoint, std::move(grant), clientTimeouts);
        connection_ = Connection{client, endpoint};
        openEventStream(endpoint.host(), endpoint.port(), endpoint.usesTLS());
        awaitEventStreamConfirmation(generation, [this, generation, result, client, done](bool confirmed) {
            if (!confirmed) return done(false);
            // Shown as connected only now that the event stream is confirmed; a successful check
            // alone is not enough.
            setConnectionStatus(result);
            refreshModelLists(client, [this, generation, done] {
                // Fetching the lists takes time, in which a disconnect or a newer attempt may have
                // come. Polling started then would belong to a connection that is gone.
                if (connectionGeneration_ != generation) return done(false);
                startActiveJobPolling();
                done(true);
            });
        });
    });
}

// Raising the generation first makes running attempts give up. The grant is reached through
// connection_, so it has to be revoked before connection_ is reset. The status is set last, when
// listeners find everything already closed.
void ComfyUIService::disconnect() {
    ++connectionGeneration_;
    confirmationSettled();  // an attempt waiting for its stream gives up now
    cancelTask(reconnectTask_);
    cancelTask(activeJobPollTask_);
    cancelTask(httpFollowTask_);
    closeEventStream();
    earlyTerminals_.clear();
    if (connection_) connection_->client->grant()->revoke();
    connection_.reset();
    setConnectionStatus(ComfyUIConnectionStatus::disconnected());
}

// ---- model lists ----

namespace {

struct ModelListLookup {
    ModelListKind kind;
    const char* nodeClass;
    const char* input;
    const char* label;
};

// The order of the rows is tied to the fields array in refreshModelLists(), which is read with the
// same index. A new row needs a new field at the same position; without it, that loop would read
// past the end of fields.
constexpr ModelListLookup modelListLookups[] = {
    {ModelListKind::checkpoint, "CheckpointLoaderSimple", "ckpt_name", "checkpoints"},
    {ModelListKind::diffusionModel, "UNETLoader", "unet_name", "diffusion models"},
    {ModelListKind::sampler, "KSampler", "sampler_name", "samplers"},
    {ModelListKind::scheduler, "KSampler", "scheduler", "schedulers"},
    {ModelListKind::weightDtype, "UNETLoader", "weight_dtype", "weight dtypes"},
    {ModelListKind::clipModel, "DualCLIPLoader", "clip_name1", "CLIP models"},
    {ModelListKind::vae, "VAELoader", "vae_name", "VAEs"},
};

}  // namespace

void ComfyUIService::refreshModelLists(Client client, Done done) {
    const std::uint64_t generation = connectionGeneration_;
    constexpr std::size_t count = std::size(modelListLookups);
    using Fetched = std::vector<Outcome<comfyui::ObjectInfoChoices>>;
    const std::stop_token stop = lifetime_.get_token();
    // The lists are fetched one after another on one request thread: a huge reply leaves its freed
    // pages at the top of the heap of the thread that read it, where the allocator's trim does not
    // reach them, and seven threads would each keep one (each request thread has a heap of its own).
    offMain([client, stop] {
                // Sized in advance, so that index i belongs to row i of the table even when some
                // lists fail. The try block inside the loop keeps one failed list from costing the
                // others.
                Fetched fetched(count);
                for (std::size_t i = 0; i < count; ++i) {
                    const ModelListLookup lookup = modelListLookups[i];
                    try {
                        fetched[i].value.emplace(
                            client->objectInfoChoices(lookup.nodeClass, lookup.input, maximumListedNames, stop));
                        // What the reply's reading freed in the heap's bins goes back to the system.
                        if (fetched[i].value->isCut()) releaseFreeMemory();
                    } catch (...) {
                        fetched[i].error = std::current_exception();
                    }
                }
                return fetched;
            },
            [this, generation, done](Outcome<Fetched> outcome) {
                // If the whole task failed, each list gets an empty outcome, and the log below
                // falls back to the task's error.
                Fetched fetched = outcome.value ? std::move(*outcome.value) : Fetched(count);
                std::vector<std::optional<comfyui::ObjectInfoChoices>> results(count);
                for (std::size_t i = 0; i < count; ++i) {
                    const ModelListLookup& lookup = modelListLookups[i];
                    auto& one = fetched[i];
                    if (one.value) {
                        if (one.value->isCut())
                            comfyLog().warning("The server lists {} {}; Vardel shows the first {}",
                                               groupedCount(one.value->listed), lookup.label,
                                               groupedCount(one.value->names.size()));
                        else
                            comfyLog().info("Found {} {}", one.value->names.size(), lookup.label);
                        results[i] = std::move(one.value);
                    } else {
                        comfyLog().error("Failed to fetch {}: {}", lookup.label,
                                         localizedDescription(one.error ? one.error : outcome.error));
                    }
                }
                // Results of a replaced connection are logged but not stored; done is called all
                // the same.
                if (connectionGeneration_ == generation) {
                    failedModelLists_.clear();
                    for (std::size_t k = 0; k < count; ++k)
                        if (!results[k]) failedModelLists_.insert(modelListLookups[k].kind);
                    // The lists are filled in a new object and then swapped in as a whole. A list
                    // that failed stays empty and is noted in failedModelLists_, so names from an
                    // earlier connection are not carried over.
                    auto lists = std::make_shared<ServerModelLists>();
                    std::vector<std::string>* fields[] = {&lists->availableCheckpoints, &lists->availableDiffusionModels,
                                                          &lists->availableSamplers,    &lists->availableSchedulers,
                                                          &lists->availableWeightDtypes, &lists->availableClipModels,
                                                          &lists->availableVAEs};
                    for (std::size_t k = 0; k < count; ++k) {
                        auto& result = results[k];
                        if (!result) continue;
                        // For a list that was cut, listed is the server's full count while names
                        // holds just the part that was kept. Lists that arrived whole get no entry
                        // in cutLists.
                        if (result->isCut())
                            lists->cutLists.insert_or_assign(
                                modelListLookups[k].kind,
                                ServerModelLists::CutList{result->listed, std::move(result->listedHashes)});
                        *fields[k] = std::move(result->names);
                    }
                    results.clear();
                    lists_ = std::move(lists);
                    emit modelListsChanged();
                }
                if (done) done();
            });
}

}  // namespace vardel

#include "moc_comfyui_service.cpp"
