// A queued prompt's way to its end: the server's events turned into the job's status and preview,
// the retrieval of the saved images into the staging folder with its limits and retries, and the
// check of every live job against the server's queue and history.

#include "Vardel/comfyui/comfyui_service.h"

#include "Vardel/comfyui/comfyui_output_error.h"
#include "Vardel/comfyui/comfyui_service_private.h"
#include "Vardel/comfyui/comfyui_texts.h"
#include "Vardel/generation/generation_service.h"

#include "comfyui-client/platform_errors.h"

#include <QBuffer>
#include <QImageReader>

#include <fstream>

namespace vardel {

using comfyui::ComfyUIError;
using comfyui::ComfyUIHistoryEntry;
using comfyui::ComfyUIHistoryOutcome;
using comfyui::ComfyUIProgressEvent;

namespace {

std::string idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toStdString(); }

// What a retrieval hands over: the staged images.
struct Retrieved {
    std::vector<GeneratedOutput> outputs;
};

// The image's extension from its first bytes; empty when it is no known image.
std::string sniffedExtension(const std::filesystem::path& file) {
    // Binary mode keeps the bytes unchanged, since text mode may translate line endings on some
    // platforms.
    std::ifstream in(file, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    // The view covers only the bytes actually read, so a short or unreadable file is not compared
    // through the zero padding of `head`. A missing file gives an empty view and so no extension.
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    if (bytes.starts_with("\x89PNG")) return ".png";
    if (bytes.starts_with("\xFF\xD8")) return ".jpg";
    // The size test comes first because `substr(8, 4)` throws on fewer than 8 bytes. A RIFF
    // container also holds other formats, so the tag at offset 8 has to match as well.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ".webp";
    return {};
}

// The server's name for a saved image, kept to its last component; an image without an extension
// gets the one its contents show. Where it lands is decided by the generation service's saving.
std::string outputName(const std::string& serverName, const std::filesystem::path& staged) {
    // Traced: "sub/cat.png" becomes "cat.png"; "cat" staged with PNG contents becomes "cat.png";
    // ".cat" has its only dot in front, which does not count as an extension, and becomes
    // ".cat.png".
    std::string name = serverName;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.find('.') == std::string::npos || name.find('.') == 0) name += sniffedExtension(staged);
    return name;
}

// Runs on a request pool thread, so it works from its arguments alone and reports every failure by
// throwing. `budget` is the byte allowance for all images of the prompt together, and it shrinks
// with each download.
Retrieved fetchOutputsBlocking(const ComfyUIService::Client& client, const std::string& promptID,
                               const std::filesystem::path& staging,
                               const std::function<std::int64_t(const std::filesystem::path&)>& capacity,
                               std::int64_t budget, std::stop_token stop) {
    const ComfyUIHistoryEntry entry = client->history(promptID, stop);
    const ComfyUIHistoryOutcome outcome = entry.outcome();
    // An unfinished or failed prompt leaves as an exception, so the retry decision in
    // `permanentByKind` treats it like any download failure. An execution failure counts as
    // permanent there.
    if (outcome.kind == ComfyUIHistoryOutcome::Kind::pending) throw ComfyUIError::historyIncomplete();
    if (outcome.kind == ComfyUIHistoryOutcome::Kind::failed) throw ComfyUIError::executionFailed(outcome.message);
    std::vector<ComfyUIHistoryEntry::OutputImage> collected;
    for (const auto& [node, output] : entry.outputs)
        if (output.images) collected.insert(collected.end(), output.images->begin(), output.images->end());
    // `collected` stays beside `saved` so that an empty result can be explained: no images at all,
    // or images of which none has the type "output".
    std::vector<ComfyUIHistoryEntry::OutputImage> saved;
    for (const auto& image : collected)
        if (image.type == "output") saved.push_back(image);
    if (saved.empty())
        throw collected.empty() ? ComfyUIOutputError::noOutputImages() : ComfyUIOutputError::onlyPreviewOutputs();
    // A job takes all of its images or none: a batch above the limit is refused before any download.
    if (static_cast<std::int64_t>(saved.size()) > ComfyUIOutputError::maximumOutputs)
        throw ComfyUIOutputError::tooManyOutputs(static_cast<std::int64_t>(saved.size()));
    Retrieved result;
    std::filesystem::create_directories(staging);
    try {
        for (const auto& image : saved) {
            // The stop request is looked at before each image, so a shutdown does not begin
            // another download.
            if (stop.stop_requested()) throw comfyui::CancellationError();
            // With a budget of 100 bytes, images of 60 and 40 bytes bring it to 0, and a third
            // image is refused here without a request.
            if (budget < 1) throw ComfyUIOutputError::outputsTooLarge();
            if (capacity) {
                // The image's size is not known before the download, so the check assumes the
                // largest one still allowed: the smaller of the remaining budget and the per-image
                // limit, plus a margin.
                const std::int64_t needed =
                    std::min(budget, ComfyUIOutputError::maximumImageBytes) + ComfyUIService::diskSpaceMargin;
                // A negative capacity means the free space is unknown and does not block the
                // download. An empty `capacity` function skips the check altogether.
                const std::int64_t available = capacity(staging);
                if (available >= 0 && available < needed) throw ComfyUIOutputError::notEnoughSpace(needed, available);
            }
            // The random name keeps two images with the same file name in different subfolders
            // from overwriting each other, and keeps the server's name out of the staging path.
            const std::filesystem::path destination = staging / comfyui::randomUUIDString();
            const std::int64_t written =
                client->downloadImage(image.filename, image.subfolder, image.type, destination, budget, stop);
            budget -= written;
            // Appended after the download has returned, because `outputName` may read the staged
            // file's first bytes and the cleanup below removes what this list holds.
            result.outputs.push_back({outputName(image.filename, destination), destination});
        }
    } catch (...) {
        // All or none also holds for failures: the images already staged are removed. The error
        // code overload keeps a failed removal from replacing the exception that is being handled.
        for (const auto& output : result.outputs) {
            std::error_code ignored;
            std::filesystem::remove(*output.stagedFile(), ignored);
        }
        // The exception is thrown again to find out its type. A response that broke the download
        // limit is reported as outputs that are too large, because that limit was the budget left
        // for the whole prompt; other exceptions pass through unchanged.
        try {
            throw;
        } catch (const ComfyUIError& e) {
            if (e.errorCase() == ComfyUIError::Case::responseTooLarge) throw ComfyUIOutputError::outputsTooLarge();
            throw;
        }
    }
    return result;
}

}  // namespace

// ---- events ----

void ComfyUIService::handle(const ComfyUIProgressEvent& event) {
    // The branch is chosen at compile time by the event's type. An event type without a branch
    // here is silently ignored.
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Progress>) {
                GenerationService* sink = events();
                if (!sink) return;
                // Progress for a prompt without a live job is kept only if `handleExecuting` has
                // already remembered that prompt as running, so a stray prompt's steps are
                // dropped.
                if (auto job = sink->liveJob(backendID_, e.promptID))
                    sink->jobProgress(job->id, static_cast<int>(e.step), static_cast<int>(e.total));
                else if (!e.promptID.empty() && unregisteredExecutingPromptID_ == e.promptID)
                    // Started before its queue reply arrived: the submission shows it.
                    unregisteredStep_ = EarlyStep{e.promptID, static_cast<int>(e.step), static_cast<int>(e.total)};
            } else if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Preview>) {
                // No prompt ID is passed with the picture: `showPreview` gives it to the job of
                // the prompt that last reported executing.
                showPreview(previewImage(e.bytes));
            } else if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Executing>) {
                handleExecuting(e.nodeID, e.promptID);
            } else if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Executed>) {
                handleExecuted(e.promptID);
            } else if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Error>) {
                handleExecutionError(e.promptID, e.message);
            } else if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Disconnected>) {
                comfyLog().error("WebSocket closed: {}", e.reason);
            } else if constexpr (std::is_same_v<E, ComfyUIProgressEvent::Redirected>) {
                comfyLog().error("WebSocket handshake redirected to {}; not followed", e.location.value_or("?"));
            }
        },
        event.value);
}

std::optional<QImage> ComfyUIService::previewImage(const std::string& bytes) {
    // `fromRawData` does not copy, so `bytes` must outlive the buffer and the reader. Both are
    // local, and the returned image owns its decoded pixels.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header's size decides before any pixel is decoded.
    const QSize size = reader.size();
    // The width is widened before the multiplication: 65536 by 65536 is 4294967296 pixels, which
    // would overflow a 32-bit int and slip past the limit. A header without a readable size is
    // refused too.
    if (!size.isValid() || static_cast<std::int64_t>(size.width()) * size.height() > maximumDecodedPixels)
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

void ComfyUIService::handleExecuting(const std::optional<std::string>& nodeID, const std::string& promptID) {
    // An event without a node or without a prompt ID marks no start.
    if (!nodeID || promptID.empty()) return;
    GenerationService* sink = events();
    if (!sink) return;
    const auto job = sink->liveJob(backendID_, promptID);
    if (!job) {
        // The server may start a prompt before its queue reply has arrived; the submission picks this up.
        if (unregisteredExecutingPromptID_ != promptID) unregisteredStep_.reset();
        unregisteredExecutingPromptID_ = promptID;
        return;
    }
    // Previews depend on this value. It is cleared when the prompt fails or its retrieval ends.
    executingPromptID_ = promptID;
    startedPromptIDs_.insert(promptID);
    sink->jobStarted(job->id);
}

// Reached from the stream's event and from the check that finds the prompt succeeded in the
// history. Both may report the same prompt, and `startRetrieval` absorbs the second call.
void ComfyUIService::handleExecuted(const std::string& promptID) {
    if (promptID.empty()) return;
    // A failed prompt's closing report needs no early end.
    if (failedPromptIDs_.contains(promptID)) return;
    GenerationService* sink = events();
    const auto job = sink ? sink->liveJob(backendID_, promptID) : std::nullopt;
    if (job) {
        // Marks that the end is known, so that a later check does not take the same finish as a
        // sign of a silent stream.
        executionFinishedPromptIDs_.insert(promptID);
        startRetrieval(job->id, promptID, 0);
        return;
    }
    // With no live job for the prompt, the end is recorded instead of being dropped.
    recordEarlyTerminal(promptID, EarlyTerminal::finished());
}

void ComfyUIService::handleExecutionError(const std::optional<std::string>& promptID, const std::string& message) {
    if (promptID && !promptID->empty()) {
        // The user cancelled this prompt: the server's report of the interruption is the answer.
        if (cancelledPromptIDs_.erase(*promptID)) return;
        GenerationService* sink = events();
        // Looked up by prompt ID, since that is all the event carries. If there is no live job,
        // the failure is recorded as an early end and also logged below.
        const auto job = sink ? sink->liveJob(backendID_, *promptID) : std::nullopt;
        // The job's failure line carries the server's text.
        if (job) return failJob(*promptID, job->id, message);
        recordEarlyTerminal(*promptID, EarlyTerminal::failed(message));
    }
    comfyLog().error("ComfyUI error: {}", priv(message));
}

void ComfyUIService::showPreview(std::optional<QImage> image) {
    // Without an executing prompt there is no job to give the picture to, so it is dropped.
    if (!image || !executingPromptID_) return;
    GenerationService* sink = events();
    if (!sink) return;
    const auto job = sink->liveJob(backendID_, *executingPromptID_);
    if (!job) return;
    sink->setPreview(std::move(image), job->id);
}

// Clears what the prompt left behind as running or finished and marks it failed before the report
// goes out. That mark makes `handleExecuted` ignore a closing event that follows.
void ComfyUIService::failJob(const std::string& promptID, const QUuid& jobID, const std::string& message) {
    executionFinishedPromptIDs_.erase(promptID);
    if (executingPromptID_ == promptID) executingPromptID_.reset();
    startedPromptIDs_.erase(promptID);
    failedPromptIDs_.insert(promptID);
    // Keeps the set bounded: the 257th entry pushes one out.
    if (failedPromptIDs_.size() > 256) failedPromptIDs_.erase(failedPromptIDs_.begin());
    const std::string shown = shownServerMessage(message);
    // The raw text is passed on only when it differs from the shown one, so the log does not carry
    // the same text twice.
    reportFailure(jobID, promptID, shown, shown == message ? std::string() : message);
}

void ComfyUIService::reportFailure(const QUuid& jobID, const std::string& promptID, const std::string& message,
                                   const std::string& loggedDetail) {
    GenerationService* sink = events();
    const auto job = sink ? sink->job(jobID) : std::nullopt;
    // A job that has already ended (cancelled, or failed before) gets no second report.
    if (!job || !job->status.isLive()) return;
    if (loggedDetail.empty())
        comfyLog().error("Job {} (prompt_id {}) failed: {}", idText(jobID), promptID, message);
    else
        comfyLog().error("Job {} (prompt_id {}) failed: {} (server's text: {})", idText(jobID), promptID, message,
                         priv(loggedDetail));
    sink->jobFailed(jobID, message, true);
}

void ComfyUIService::setLiveJobsWaiting(const std::optional<std::string>& text) {
    GenerationService* sink = events();
    if (!sink) return;
    // The IDs are collected first, so that a `jobWaiting` call that changes the job list cannot
    // disturb the loop over it. Jobs that already have this text, or already have none when `text`
    // is unset, get no update.
    std::vector<QUuid> live;
    for (const auto& job : sink->jobs())
        if (job.backend == backendID_ && job.status.isLive() && job.waitingText != text) live.push_back(job.id);
    for (const auto& id : live) sink->jobWaiting(id, text);
}

// ---- retrieval ----

void ComfyUIService::startRetrieval(const QUuid& jobID, const std::string& promptID, int attempt) {
    // A prompt has at most one retrieval. If one is pausing before a retry, the pause is cut short
    // and that retry keeps its own attempt count; the `attempt` passed here is not used.
    if (auto backoff = retrievalBackoffs_.find(promptID); backoff != retrievalBackoffs_.end()) {
        if (backoff->second->pause) backoff->second->pause->cutShort();
        return;
    }
    // The insertion is the lock: it fails while a download for this prompt is running. The entry
    // stays until `endRetrieval` or `afterRetryPause` removes it.
    if (!retrievingPromptIDs_.insert(promptID).second) return;
    retrieveOutputs(jobID, promptID, attempt);
}

void ComfyUIService::retrieveOutputs(const QUuid& jobID, const std::string& promptID, int attempt) {
    // A missing client goes through the same ending as a failed download, so it is logged and
    // tried again by the same schedule.
    Client client = permittedClient();
    if (!client) {
        Outcome<std::vector<GeneratedOutput>> outcome;
        outcome.error = std::make_exception_ptr(ComfyUIError::connectionFailed("Not connected"));
        return retrievalFinished(jobID, promptID, attempt, std::move(outcome));
    }
    const std::stop_token stop = lifetime_.get_token();
    // The settings are copied into the work because it runs on a pool thread and must not touch
    // the service's members. The second function runs on the event loop, and only if the service
    // still exists.
    offMain([client, promptID, staging = outputStagingDirectory, capacity = availableCapacity,
             budget = outputByteBudget, stop] {
        return fetchOutputsBlocking(client, promptID, staging, capacity, budget, stop);
    },
            [this, jobID, promptID, attempt](Outcome<Retrieved> outcome) {
                Outcome<std::vector<GeneratedOutput>> outputs;
                outputs.error = outcome.error;
                if (outcome.value) outputs.value = std::move(outcome.value->outputs);
                retrievalFinished(jobID, promptID, attempt, std::move(outputs));
            });
}

// Once the prompt is out of `retrievingPromptIDs_`, `startRetrieval` would accept it again. A
// failure mark is left in place, as it has to outlast the retrieval.
void ComfyUIService::endRetrieval(const std::string& promptID) {
    retrievingPromptIDs_.erase(promptID);
    executionFinishedPromptIDs_.erase(promptID);
    if (executingPromptID_ == promptID) executingPromptID_.reset();
    startedPromptIDs_.erase(promptID);
}

void ComfyUIService::retrievalFinished(const QUuid& jobID, const std::string& promptID, int attempt,
                                       Outcome<std::vector<GeneratedOutput>> outcome) {
    if (outcome.value) {
        // The bookkeeping is cleared before the job is reported, so that anything the report sets
        // off finds this retrieval already ended.
        endRetrieval(promptID);
        if (GenerationService* sink = events()) sink->jobCompleted(jobID, std::move(*outcome.value), {});
        return;
    }
    const std::string description = localizedDescription(outcome.error);
    if (isPermanentRetrievalFailure(outcome.error, attempt)) {
        endRetrieval(promptID);
        failedPromptIDs_.insert(promptID);
        reportFailure(jobID, promptID, description);
        return;
    }
    comfyLog().error("Job {} outputs not downloaded yet (attempt {}): {}", priv(idText(jobID)), attempt + 1, description);
    // `attempt` counts from zero and the last delay repeats: with four delays, attempts 0 to 3 use
    // one each and attempt 6 uses index 3 again. The list must not be empty, or the subtraction
    // wraps around.
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(attempt), retrievalRetryDelays.size() - 1);
    auto task = std::make_shared<Task>();
    // The prompt stays in `retrievingPromptIDs_` during the pause. This entry is what lets
    // `startRetrieval` tell a pause from a running download.
    retrievalBackoffs_[promptID] = task;
    pauseIn(task, retrievalRetryDelays[index], [this, jobID, promptID, attempt] { afterRetryPause(jobID, promptID, attempt); });
}

void ComfyUIService::afterRetryPause(const QUuid& jobID, const std::string& promptID, int attempt) {
    // Both entries have to go before `startRetrieval` is called, or it would take the retry for a
    // second retrieval and return without downloading.
    retrievalBackoffs_.erase(promptID);
    retrievingPromptIDs_.erase(promptID);
    GenerationService* sink = events();
    const auto job = sink ? sink->job(jobID) : std::nullopt;
    const bool live = job && job->status.isLive();
    if (live && connectionStatus_.kind == ComfyUIConnectionStatus::Kind::connected)
        return startRetrieval(jobID, promptID, attempt + 1);
    if (live) return;  // parked: the check of live jobs after the next connection starts over
    // The job has ended in the meantime, so the mark is dropped. A parked job keeps it, and the
    // next check then does not read its finish as news the stream missed.
    executionFinishedPromptIDs_.erase(promptID);
}

bool ComfyUIService::isPermanentRetrievalFailure(std::exception_ptr error, int attempt) const {
    return permanentByKind(error, attempt);
}

bool permanentByKind(std::exception_ptr error, int attempt) {
    try {
        // Throwing the stored exception again is the way to sort it by type. `error` must not be
        // null.
        std::rethrow_exception(error);
    } catch (const ComfyUIOutputError&) {
        return true;
    } catch (const ComfyUIError& e) {
        switch (e.errorCase()) {
        case ComfyUIError::Case::executionFailed:
        case ComfyUIError::Case::responseTooLarge: return true;
        // A missing image or history entry may still turn up, so attempts 0, 1 and 2 are followed
        // by a retry and the fourth, attempt 3, is final. Other HTTP errors are retried whatever
        // the count.
        case ComfyUIError::Case::httpError: return e.statusCode() == 404 && attempt >= 3;
        case ComfyUIError::Case::promptNotFound: return attempt >= 3;
        // The remaining errors, such as a lost connection, have no attempt limit here: they are
        // retried while the job is live.
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

// ---- the check of live jobs ----

void ComfyUIService::startActiveJobPolling() {
    // Connected with a stream again: the following of live jobs over HTTP alone is over.
    cancelTask(httpFollowTask_);
    // The old chain is cancelled before a new one begins, so that two polls do not run side by
    // side.
    cancelTask(activeJobPollTask_);
    activeJobPollTask_ = std::make_shared<Task>();
    pollActiveJobs(activeJobPollTask_, connectionGeneration_);
}

void ComfyUIService::pollActiveJobs(std::shared_ptr<Task> task, std::uint64_t generation) {
    if (task->cancelled) return;
    // Each round arms the next one after its check has called back, so a slow check delays the
    // chain instead of overlapping with it. A changed generation ends the chain, because nothing
    // is armed again.
    pauseIn(task, activeJobPollInterval, [this, task, generation] {
        if (task->cancelled || connectionGeneration_ != generation) return;
        GenerationService* sink = events();
        if (sink && sink->hasLiveJob(backendID_))
            return checkLiveJobs([this, task, generation] { pollActiveJobs(task, generation); });
        pollActiveJobs(task, generation);
    });
}

// While the reconnect finds the server answering over HTTP but its event stream closed, the live
// jobs are followed through the queue and the history alone, on the periodic check's schedule:
// nothing else would tell a job that its prompt finished, failed or was lost. The following lasts
// as long as that reconnect.
void ComfyUIService::followLiveJobsOverHTTP(const std::shared_ptr<Task>& reconnect) {
    // Repeated calls during one reconnect keep the running chain and its schedule.
    if (httpFollowTask_ && !httpFollowTask_->cancelled) return;
    comfyLog().info("ComfyUI answers but its event stream stays closed; following the live jobs through its queue and history");
    httpFollowTask_ = std::make_shared<Task>();
    pollOverHTTP(httpFollowTask_, reconnect);
}

void ComfyUIService::pollOverHTTP(std::shared_ptr<Task> task, std::shared_ptr<Task> reconnect) {
    std::weak_ptr<Task> weakTask = task;
    std::weak_ptr<Task> weakReconnect = reconnect;
    // The chain ends as soon as either task is cancelled or another reconnect has taken the place
    // of this one. The weak pointers keep copies of this test from holding the tasks alive.
    auto current = [this, weakTask, weakReconnect] {
        auto t = weakTask.lock();
        auto r = weakReconnect.lock();
        return t && r && !t->cancelled && !r->cancelled && reconnectTask_ == r;
    };
    if (!current()) return;
    pauseIn(task, activeJobPollInterval, [this, task, reconnect, current] {
        if (!current()) return;
        GenerationService* sink = events();
        if (sink && sink->hasLiveJob(backendID_))
            return checkLiveJobs(current, [this, task, reconnect] { pollOverHTTP(task, reconnect); });
        pollOverHTTP(task, reconnect);
    });
}

void ComfyUIService::checkLiveJobs(Done done) {
    // The generation is taken now, so answers that arrive after a change of connection are
    // discarded.
    const std::uint64_t generation = connectionGeneration_;
    checkLiveJobs([this, generation] { return connectionGeneration_ == generation; }, std::move(done));
}

// `done` has to run on every way out, early returns included, because the polling chains arm their
// next round from it.
void ComfyUIService::checkLiveJobs(std::function<bool()> current, Done done) {
    auto finish = [done] {
        if (done) done();
    };
    if (!permittedClient()) return finish();
    GenerationService* sink = events();
    if (!sink) return finish();
    // The IDs are a snapshot shared by all steps of the round. Each job is looked up again when
    // its turn comes, since it may have changed while earlier requests ran.
    auto jobs = std::make_shared<std::vector<QUuid>>();
    for (const auto& job : sink->jobs())
        if (job.backend == backendID_ && job.status.isLive()) jobs->push_back(job.id);
    if (jobs->empty()) return finish();
    checkNextLiveJob(jobs, 0, std::move(current), false, std::move(done));
}

// Handles one job and calls itself for the next after the answers are in, so the server gets the
// requests of one job at a time. `streamLooksDeaf` is carried along, and once set it stays set
// until the end of the round.
void ComfyUIService::checkNextLiveJob(std::shared_ptr<std::vector<QUuid>> jobs, std::size_t index,
                                      std::function<bool()> current, bool streamLooksDeaf, Done done) {
    auto finish = [done] {
        if (done) done();
    };
    if (index >= jobs->size()) {
        // The server moved a job on that the stream never told of, and the stream has been silent
        // for long: the server may have dropped this client's socket. It is opened once more.
        if (streamLooksDeaf && current() &&
            connectionStatus_.kind == ComfyUIConnectionStatus::Kind::connected) {
            comfyLog().error("The event stream stayed silent while ComfyUI moved a job on; opening it again");
            // Acted on after the last job, so that reopening the stream does not void the answers
            // for jobs still to be checked.
            closeEventStream();
            handleUnexpectedDisconnect();
        }
        return finish();
    }
    Client client = permittedClient();
    GenerationService* sink = events();
    const auto job = sink ? sink->job((*jobs)[index]) : std::nullopt;
    if (!client || !job) return finish();
    const std::string promptID = job->backendJobID;
    const std::stop_token stop = lifetime_.get_token();
    struct Answers {
        // Unset means the request failed, which differs from an empty set, where the server has no
        // prompt queued. Only the latter may count as evidence that a prompt is lost.
        std::optional<std::set<std::string>> queue;
        std::optional<ComfyUIHistoryEntry> history;
        std::exception_ptr historyError;
    };
    offMain([client, promptID, stop] {
        Answers answers;
        try {
            // The queue is asked before the history on purpose. A prompt that finishes between the
            // two requests is then still seen in the queue; in the reverse order it could be
            // missing from both and be taken for lost.
            answers.queue = client->queue(stop);
        } catch (...) {
        }
        try {
            answers.history = client->history(promptID, stop);
        } catch (...) {
            answers.historyError = std::current_exception();
        }
        return answers;
    },
            [this, jobs, index, current, streamLooksDeaf, promptID, jobID = job->id, done](Outcome<Answers> outcome) {
                // The work catches the exceptions of both requests, so a failed request also
                // arrives as a value.
                Answers& answers = *outcome.value;
                // Captures by reference, so it may be called only while this callback runs. Its
                // `current` is the validity test, not the job declared below under the same name.
                auto next = [&](bool deaf) { checkNextLiveJob(jobs, index + 1, current, deaf, done); };
                // The requests took time. If the connection has changed since, the answers are
                // dropped and the round ends, with `done` still called.
                if (!current()) {
                    if (done) done();
                    return;
                }
                GenerationService* sink = events();
                const auto current = sink ? sink->job(jobID) : std::nullopt;
                const bool live = current && current->status.isLive();
                // Silence alone proves nothing, as an idle server sends little. It counts only
                // together with a job that moved on without the stream telling.
                const bool silent = clock_->now() - lastStreamEventAt_ > silentStreamBound;
                if (answers.history) {
                    if (!live) return next(streamLooksDeaf);
                    const ComfyUIHistoryOutcome result = answers.history->outcome();
                    bool movedOn = false;
                    if (result.kind == ComfyUIHistoryOutcome::Kind::succeeded) {
                        // Read before `handleExecuted`, which adds the prompt to this very set;
                        // afterwards the test would come out false.
                        movedOn = !executionFinishedPromptIDs_.contains(promptID);
                        handleExecuted(promptID);
                    } else if (result.kind == ComfyUIHistoryOutcome::Kind::failed) {
                        movedOn = true;
                        failJob(promptID, jobID, result.message);
                    }
                    return next(streamLooksDeaf || (movedOn && silent));
                }
                bool notFound = false;
                try {
                    // No history means the request threw, so the exception is set here.
                    std::rethrow_exception(answers.historyError);
                } catch (const ComfyUIError& e) {
                    notFound = e.errorCase() == ComfyUIError::Case::promptNotFound;
                } catch (...) {
                }
                // Another error, such as a timeout, says nothing about the prompt, so the job is
                // left alone until the next check.
                if (!notFound) return next(streamLooksDeaf);
                if (!answers.queue) return next(streamLooksDeaf);
                if (answers.queue->contains(promptID)) return next(streamLooksDeaf);
                // The prompt is neither in the history nor in a queue that did answer, so the
                // server no longer knows it and no event will end the job. It is failed here,
                // provided it is still live.
                if (live) failJob(promptID, jobID, ComfyUIError::promptNotFound(promptID).errorDescription());
                next(streamLooksDeaf);
            });
}

}  // namespace vardel
