// Submitting one image of a Generate press (template to graph, seeds, the starting image's
// upload, the queue request, early ends) and cancelling a job on the server.

#include "Vardel/comfyui/comfyui_service.h"

#include "Vardel/comfyui/comfyui_service_private.h"
#include "Vardel/comfyui/comfyui_texts.h"
#include "Vardel/generation/generation_service.h"

#include "comfyui-client/comfyui_starting_image_graph.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <fstream>
#include <iterator>

namespace vardel {

using comfy::StartingImageError;
using comfy::StartingImageSource;

using comfyui::AnyCodableValue;
using comfyui::ComfyUIError;
using comfyui::ComfyUIGraph;
namespace StartGraph = comfyui::ComfyUIStartingImageGraph;

namespace {

std::string idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toStdString(); }

struct Prepared {
    ComfyUIGraph graph;
    GenerationValues sent;
};

}  // namespace

// ---- starting images ----

std::string ComfyUIService::startingImagePNG(const std::filesystem::path& url, std::int64_t width,
                                             std::int64_t height, const std::string& fileName) {
    // The bounds keep the divisions below from dividing by zero and let both sizes fit an int for
    // the casts at the scaling step.
    if (width < 1 || height < 1 || width > 16384 || height > 16384) throw StartingImageError::cannotPrepare();
    std::error_code error;
    // The error_code overload reports a failed lookup instead of throwing, so a missing file, a
    // folder and an unreachable path all end as "missing".
    if (!std::filesystem::is_regular_file(url, error)) throw StartingImageError::missing();
    QImageReader reader(QString::fromStdString(url.string()));
    // Applies the orientation stored in the file when reading. The decoded image can therefore
    // have width and height swapped against the declared size, which is why the crop below starts
    // from image.rect() and not from `declared`.
    reader.setAutoTransform(true);
    const QSize declared = reader.size();
    if (!declared.isValid()) throw StartingImageError::unreadable();
    // Checked from the header before read() allocates the pixels. The product is taken in 64 bits
    // because two large int sides could overflow. 8000 x 8000 is exactly 64,000,000 and passes;
    // 8001 x 8000 is refused.
    if (static_cast<std::int64_t>(declared.width()) * declared.height() > maximumDecodedPixels)
        throw StartingImageError::tooLarge();
    QImage image = reader.read();
    if (image.isNull()) throw StartingImageError::unreadable();
    // Crop around the centre to the target's aspect ratio, then scale to exactly the target size.
    const double target = static_cast<double>(width) / static_cast<double>(height);
    QRect crop = image.rect();
    // The image is wider than the target, so its sides are cut. For 1920 x 1080 to 1024 x 1024 the
    // target ratio is 1, w becomes 1080 and the crop starts at x = 420.
    if (static_cast<double>(image.width()) / image.height() > target) {
        const int w = std::max(1, static_cast<int>(std::lround(image.height() * target)));
        crop = QRect((image.width() - w) / 2, 0, w, image.height());
    } else {
        // The image is taller than the target or has the same ratio, so top and bottom are cut.
        // For 1000 x 2000 to 800 x 600, h becomes 750 and the crop starts at y = 625. With equal
        // ratios the crop is the whole image.
        const int h = std::max(1, static_cast<int>(std::lround(image.width() / target)));
        crop = QRect(0, (image.height() - h) / 2, image.width(), h);
    }
    // RGB888 has no alpha channel, so transparency is dropped here. Ignoring the aspect ratio
    // distorts nothing visible, because the crop already has the target's ratio up to rounding.
    const QImage prepared = image.copy(crop)
                                .convertToFormat(QImage::Format_RGB888)
                                .scaled(static_cast<int>(width), static_cast<int>(height), Qt::IgnoreAspectRatio,
                                        Qt::SmoothTransformation);
    const std::filesystem::path work = std::filesystem::path(QDir::tempPath().toStdString()) / fileName;
    auto removeWork = [&work] {
        std::error_code ignored;
        std::filesystem::remove(work, ignored);
    };
    // A failed save can leave a partial file behind, so the work file is removed on this path too.
    if (prepared.isNull() || !prepared.save(QString::fromStdString(work.string()), "PNG")) {
        removeWork();
        throw StartingImageError::cannotPrepare();
    }
    std::ifstream in(work, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream's state is taken before close(), and the stream is closed before the removal
    // because Windows does not delete a file that is still open. A file that could not be opened
    // yields no bytes and is caught by the empty check.
    const bool readWell = !in.bad();
    in.close();
    removeWork();
    if (!readWell || bytes.empty()) throw StartingImageError::cannotPrepare();
    return bytes;
}

// ---- submission ----

void ComfyUIService::submit(Submission submission, std::function<void(SubmissionOutcome)> done) {
    // Holds `done` by reference, so it may be used only while submit() itself runs. The callbacks
    // that outlive the call copy `done` instead.
    auto fail = [&done](std::exception_ptr error) { done(SubmissionOutcome{std::nullopt, std::move(error)}); };
    Client client = permittedClient();
    if (!client) return fail(std::make_exception_ptr(ComfyUIError::connectionFailed("Not connected")));
    // Shared because the upload and queue callbacks run after submit() has returned. `tmpl` points
    // into this object and stays valid as long as one of them holds it.
    auto request = std::make_shared<Submission>(std::move(submission));
    const WorkflowTemplate& tmpl = request->workflowTemplate;
    GenerationValues resolved = tmpl.resolvedValues(request->values);
    for (const auto& parameter : tmpl.parameters) {
        if (parameter.type.kind() != ParameterType::Kind::seed) continue;
        const auto found = resolved.find(parameter.id);
        const AnyCodableValue& seed = found != resolved.end() ? found->second : parameter.defaultValue;
        // A seed still negative after the values are resolved is sent as 0, so -1 becomes 0. When
        // the resolved values lack the seed, the template's default is tested, and an entry is
        // added only if that default is negative.
        if (const auto* whole = seed.asInt(); whole && *whole < 0) resolved.insert_or_assign(parameter.id, AnyCodableValue(0));
    }
    ComfyUIGraph graph = tmpl.resolvedWorkflow(resolved);
    if (!request->startingImage) return queueGraph(request, std::move(graph), std::move(resolved), std::move(done));

    const auto unsupported = [&] { fail(std::make_exception_ptr(StartingImageError::unsupportedTemplate(tmpl.name))); };
    // The template's own workflow must be able to take a starting image and must offer a denoise
    // parameter. The plan is then made again on the filled graph, since that graph is the one
    // measured for its latent size and rewritten.
    if (!StartGraph::plan(tmpl.workflow) || !tmpl.denoiseParameter()) return unsupported();
    const auto plan = StartGraph::plan(graph);
    if (!plan) return unsupported();
    const auto size = StartGraph::latentSize(*plan, graph);
    if (!size) return unsupported();
    const auto [width, height] = *size;
    const StartingImageSource source = *request->startingImage;

    // Moves its own captures out, so it may run only once: either at once with a stored name or
    // after the upload. The graph gets the name stored on the server, while the job's values
    // record the display name under "sourceImage".
    auto rewrite = [this, request, plan = *plan, graph, resolved, source, done](const std::string& storedName) mutable {
        ComfyUIGraph rewritten = StartGraph::apply(plan, graph, storedName);
        resolved.insert_or_assign("sourceImage", AnyCodableValue(source.name));
        queueGraph(request, std::move(rewritten), std::move(resolved), std::move(done));
    };
    if (request->uploads) {
        // An image already uploaded for this press at this size needs neither preparing nor
        // sending again. The size is part of the key because another size means another crop.
        if (auto stored = request->uploads->name(source.url, width, height)) return rewrite(*stored);
    }
    // The random part keeps submissions that run at the same time from sharing a work file in the
    // temp folder. The same name is offered to the server for the upload.
    const std::string fileName = "vardel-start-" + comfyui::randomUUIDString() + ".png";
    const std::stop_token stop = lifetime_.get_token();
    // Runs on a request thread, so it uses only copies and the static startingImagePNG(), never
    // the service's fields. Errors thrown while preparing or uploading arrive as outcome.error and
    // end the submission before anything is queued.
    offMain([client, source, width = width, height = height, fileName, stop] {
        const std::string png = startingImagePNG(source.url, width, height, fileName);
        return client->uploadImage(png, fileName, stop);
    },
            [request, source, width = width, height = height, rewrite = std::move(rewrite),
             done](Outcome<std::string> outcome) mutable {
                if (!outcome.value) return done(SubmissionOutcome{std::nullopt, outcome.error});
                if (request->uploads) request->uploads->store(source.url, width, height, *outcome.value);
                rewrite(*outcome.value);
            });
}

void ComfyUIService::queueGraph(std::shared_ptr<Submission> submission, ComfyUIGraph graph, GenerationValues sent,
                                std::function<void(SubmissionOutcome)> done) {
    // Asked again here because an upload may have run since submit() checked, and the settings or
    // the connection may have changed in the meantime.
    Client client = permittedClient();
    if (!client) {
        return done(SubmissionOutcome{std::nullopt,
                                      std::make_exception_ptr(ComfyUIError::connectionFailed("Not connected"))});
    }
    const std::stop_token stop = lifetime_.get_token();
    offMain([client, graph = std::move(graph), clientID = clientID_, stop] { return client->queuePrompt(graph, clientID, stop); },
            [this, submission, sent = std::move(sent), done](Outcome<comfyui::ComfyUIPromptResponse> outcome) {
                // Without a prompt ID from the server no job is created, so a refused prompt
                // leaves nothing registered.
                if (!outcome.value) return done(SubmissionOutcome{std::nullopt, outcome.error});
                const std::string promptID = outcome.value->promptID;
                const WorkflowTemplate& tmpl = submission->workflowTemplate;
                GenerationJob job;
                job.id = QUuid::createUuid();
                job.backend = backendID_;
                job.backendJobID = promptID;
                job.projectID = submission->projectID;
                job.outputSubfolder = submission->outputSubfolder;
                job.prompt = tmpl.promptText(sent);
                job.createdAt = QDateTime::currentDateTime();
                job.status = GenerationJobStatus::queued();
                job.templateID = tmpl.id;
                job.templateName = tmpl.name;
                job.resolvedValues = sent;
                job.batchID = submission->batchID;
                job.batchSize = submission->batchSize;
                job.batchIndex = submission->batchIndex;
                // The job must be registered before the replay below, which reports start,
                // progress and end against it. The stream can deliver events for this prompt
                // before the reply to the queue request arrives, and those were set aside until
                // now.
                if (GenerationService* sink = events()) sink->addJob(job);
                comfyLog().info("Queued job {} with prompt_id {}", idText(job.id), promptID);
                if (unregisteredExecutingPromptID_ == promptID) {
                    unregisteredExecutingPromptID_.reset();
                    // Only the prompt's ID was kept from the early event, not its node, so a fixed
                    // text stands in for the node name.
                    handleExecuting(std::string("started"), promptID);
                    if (unregisteredStep_ && unregisteredStep_->promptID == promptID)
                        if (GenerationService* sink = events())
                            sink->jobProgress(job.id, unregisteredStep_->step, unregisteredStep_->total);
                }
                // Cleared even when no early start was replayed, so that a step of this prompt
                // does not linger once it has a job.
                if (unregisteredStep_ && unregisteredStep_->promptID == promptID) unregisteredStep_.reset();
                const auto early = std::find_if(earlyTerminals_.begin(), earlyTerminals_.end(),
                                                [&](const auto& pair) { return pair.first == promptID; });
                if (early != earlyTerminals_.end()) {
                    // Copied before the erase, which invalidates the iterator. The entry is gone
                    // before failJob() or handleExecuted() runs, so an end is replayed only once.
                    const EarlyTerminal event = early->second;
                    earlyTerminals_.erase(early);
                    if (event.kind == EarlyTerminal::Kind::failed)
                        failJob(promptID, job.id, event.message);
                    else
                        handleExecuted(promptID);
                }
                // Comes last, so the caller hears of the submission after the early events have
                // been replayed. `job` is the copy built here and still says queued, even if the
                // replay has already started or ended the registered one.
                done(SubmissionOutcome{GenerationResult{job, sent}, nullptr});
            });
}

// Keeps one end for each prompt, and a failure outranks a finish. Finished then failed gives
// failed; failed then finished stays failed; of two failures the first message stays.
void ComfyUIService::recordEarlyTerminal(const std::string& promptID, EarlyTerminal event) {
    for (auto& [id, recorded] : earlyTerminals_) {
        if (id != promptID) continue;
        if (recorded.kind == EarlyTerminal::Kind::finished) recorded = std::move(event);
        return;
    }
    // The vector is in order of arrival, so the front is the oldest entry. With 50 recorded, a
    // 51st prompt pushes that one out.
    if (earlyTerminals_.size() >= maximumEarlyTerminals) earlyTerminals_.erase(earlyTerminals_.begin());
    earlyTerminals_.emplace_back(promptID, std::move(event));
}

// ---- cancellation ----

bool ComfyUIService::supportsTargetedInterrupt() const {
    if (connectionStatus_.kind != ComfyUIConnectionStatus::Kind::connected || !connectionStatus_.version) return false;
    auto components = versionComponents(*connectionStatus_.version);
    if (!components) return false;
    // Pads a short version with zeros so that it compares by position. Components 0, 3 count as 0,
    // 3, 0 and fall below 0, 3, 57, while 0, 4 already wins at the second position. An equal
    // version counts as supported.
    components->insert(components->end(), 3, 0);
    for (std::size_t i = 0; i < minimumTargetedInterruptVersion.size(); ++i) {
        const long long have = i < components->size() ? (*components)[i] : 0;
        if (have != minimumTargetedInterruptVersion[i]) return have > minimumTargetedInterruptVersion[i];
    }
    return true;
}

QFuture<void> ComfyUIService::cancel(const QUuid& jobID) {
    GenerationService* sink = events();
    const auto job = sink ? sink->job(jobID) : std::nullopt;
    if (!job || job->backend != backendID_) return QtFuture::makeReadyFuture();
    // The service has ended the job already; whether it ran is what this backend saw of it.
    const bool wasRunning = startedPromptIDs_.contains(job->backendJobID);
    // The future is already finished when it is returned: it does not wait for the server. The
    // outcome of the request shows only in the log and in pendingServerCancels_.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    cancelJob(jobID, job->backendJobID, wasRunning);
    promise->finish();
    return future;
}

// Marks the prompt locally first, then picks the request by what is known of it: none if it has
// finished executing, a deferred cancel without a connection, an interrupt if it was running, or
// removal from the queue.
void ComfyUIService::cancelJob(const QUuid& jobID, const std::string& promptID, bool wasRunning) {
    startedPromptIDs_.erase(promptID);
    failedPromptIDs_.insert(promptID);
    // The server's report of the interruption may come before its reply to the request: it is expected.
    cancelledPromptIDs_.insert(promptID);
    if (cancelledPromptIDs_.size() > 256) cancelledPromptIDs_.erase(cancelledPromptIDs_.begin());
    // The one line of a cancel: the job, the reason and what reached the server.
    auto logged = [job = idText(jobID), promptID](const char* what) {
        comfyLog().info("Job {} (prompt_id {}) cancelled by the user; {}", job, promptID, what);
    };
    if (executionFinishedPromptIDs_.contains(promptID))
        return logged("it had already finished executing, so no server request was sent");
    Client client = permittedClient();
    if (!client) {
        pendingServerCancels_.insert(promptID);
        return logged("not connected, so the server is told at the next connection");
    }
    const bool targeted = supportsTargetedInterrupt();
    const std::stop_token stop = lifetime_.get_token();
    auto succeeded = [this, promptID, logged, wasRunning] {
        pendingServerCancels_.erase(promptID);
        logged(wasRunning ? "interrupted on the server" : "removed from the server's queue");
    };
    if (wasRunning) {
        // Without targeting, an interrupt could not be limited to this prompt and might stop
        // another one. Nothing is sent, and the prompt is not added to the pending cancels either.
        if (!targeted) {
            comfyLog().error("Job {} (prompt_id {}) cancelled by the user locally only: this server does not support "
                             "targeted interrupts, so it keeps running and its images are discarded",
                             idText(jobID), promptID);
            return;
        }
        // The comma expression turns a call used only for its effect into a bool, so that the
        // outcome holds a value on success and an error otherwise.
        offMain([client, promptID, stop] { return client->interrupt(promptID, stop), true; },
                [this, promptID, succeeded](Outcome<bool> outcome) {
                    if (outcome.value) return succeeded();
                    cancelFailed(promptID, outcome.error);
                });
        return;
    }
    offMain([client, promptID, stop] { return client->deleteQueuedPrompt(promptID, stop), true; },
            [this, client, promptID, targeted, stop, succeeded](Outcome<bool> outcome) {
                if (!outcome.value) return cancelFailed(promptID, outcome.error);
                // The prompt may have left the queue and begun executing before the removal
                // reached the server, so an interrupt aimed at it follows. It is skipped if the
                // server cannot target it or the prompt has finished by now.
                if (!targeted || executionFinishedPromptIDs_.contains(promptID)) return succeeded();
                offMain([client, promptID, stop] { return client->interrupt(promptID, stop), true; },
                        [this, promptID, succeeded](Outcome<bool> interrupted) {
                            if (interrupted.value) return succeeded();
                            cancelFailed(promptID, interrupted.error);
                        });
            });
}

// Keeps the cancel owed and, while connected, queues one more pass for it. A failure in that pass
// is handled by resendNext(), which does not come back here, so a server that keeps refusing
// causes no endless loop.
void ComfyUIService::cancelFailed(const std::string& promptID, std::exception_ptr error) {
    pendingServerCancels_.insert(promptID);
    if (connectionStatus_.kind == ComfyUIConnectionStatus::Kind::connected) {
        std::weak_ptr<ComfyUIService> weak = weak_from_this();
        // Posted to the event loop so that the pass starts after the current callback has
        // returned. The weak pointer lets the service be destroyed before then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (auto self = weak.lock()) self->resendPendingCancels();
            },
            Qt::QueuedConnection);
    }
    comfyLog().error("Failed to cancel on server: {}", localizedDescription(error));
}

void ComfyUIService::resendPendingCancels(Done done) {
    if (!permittedClient()) {
        if (done) done();
        return;
    }
    // Works on a snapshot, because the set loses entries as cancels succeed and can gain new ones
    // while requests run. Additions made during the pass wait for a later one.
    auto ids = std::make_shared<std::vector<std::string>>(pendingServerCancels_.begin(), pendingServerCancels_.end());
    resendNext(std::move(ids), 0, std::move(done));
}

// Handles one prompt at a time: the next starts only when the current one's requests have ended.
// `done` runs at the end of the list or when the connection is gone, whatever the single results
// were.
void ComfyUIService::resendNext(std::shared_ptr<std::vector<std::string>> ids, std::size_t index, Done done) {
    if (index >= ids->size()) {
        if (done) done();
        return;
    }
    const std::string promptID = (*ids)[index];
    // Nothing is left to cancel for a prompt that has finished executing, so the debt is dropped
    // without a request.
    if (executionFinishedPromptIDs_.contains(promptID)) {
        pendingServerCancels_.erase(promptID);
        return resendNext(std::move(ids), index + 1, std::move(done));
    }
    Client client = permittedClient();
    // The connection went away during the pass. This prompt and those after it stay in
    // pendingServerCancels_ for the next connection.
    if (!client) {
        if (done) done();
        return;
    }
    const std::stop_token stop = lifetime_.get_token();
    // The pending set holds only IDs, not whether a prompt was waiting or running, so both are
    // covered: removal from the queue first, then an interrupt where it can be targeted.
    offMain([client, promptID, stop] { return client->deleteQueuedPrompt(promptID, stop), true; },
            [this, client, ids, index, promptID, stop, done](Outcome<bool> outcome) {
                // Ends one prompt's turn. An error leaves the ID pending and is logged, and the
                // pass goes on, so one failing cancel does not hold up the rest.
                auto after = [this, ids, index, promptID, done](std::exception_ptr error) {
                    if (error)
                        comfyLog().error("Resent cancel failed: {}", localizedDescription(error));
                    else {
                        pendingServerCancels_.erase(promptID);
                        comfyLog().info("Resent cancel for prompt_id {}", promptID);
                    }
                    resendNext(ids, index + 1, done);
                };
                if (!outcome.value) return after(outcome.error);
                // Without targeted interrupts the removal from the queue is all that can be asked,
                // so its success settles the cancel.
                if (!supportsTargetedInterrupt()) return after(nullptr);
                offMain([client, promptID, stop] { return client->interrupt(promptID, stop), true; },
                        [after](Outcome<bool> interrupted) { after(interrupted.value ? nullptr : interrupted.error); });
            });
}

}  // namespace vardel
