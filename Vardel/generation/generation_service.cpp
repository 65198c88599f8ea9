#include "Vardel/generation/generation_service.h"

#include "Vardel/generation/generation_error.h"
#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/output_saving.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/scanning/scan_failure.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/generation_record.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace vardel {

namespace {

std::string idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toStdString(); }

std::map<std::string, AnyCodableValue> toRecordValues(const GenerationValues& values) {
    std::map<std::string, AnyCodableValue> out;
    for (const auto& [key, value] : values) out.emplace(key, value.toJSON());
    return out;
}

void deleteStagedFiles(const std::vector<GeneratedOutput>& outputs, const std::set<std::filesystem::path>& keep = {}) {
    for (const auto& output : outputs) {
        const auto* staged = output.stagedFile();
        if (!staged || keep.count(*staged)) continue;
        std::error_code ignored;
        std::filesystem::remove(*staged, ignored);
    }
}

}  // namespace

std::optional<GenerationValues> mergedValues(const std::optional<GenerationValues>& values,
                                             const GenerationValues& other) {
    if (other.empty()) return values;
    GenerationValues merged = values.value_or(GenerationValues());
    for (const auto& [key, value] : other) merged.insert_or_assign(key, value);
    return merged;
}

// One jobCompleted call whose outputs are being saved.
struct GenerationService::SaveRun {
    GenerationJob job;
    std::vector<GeneratedOutput> outputs;
    GenerationValues extraValues;
    QPromise<void> promise;
    std::optional<std::filesystem::path> accessedFolder;  // started access to stop at the end
    QUuid projectID;
    std::string subfolder;
    std::vector<std::string> savedPaths;
    std::optional<GenerationError> error;
};

struct GenerationService::WriteResult {
    bool unavailable = false;
    bool escapes = false;
    std::vector<std::string> names;
    std::optional<GenerationError> error;  // the saveFailed error of the output that failed
};

GenerationService::GenerationService(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
    qRegisterMetaType<SavedGenerationOutputs>();
    writers_.setMaxThreadCount(2);
    writers_.setObjectName(QStringLiteral("vardel.generation-outputs"));
}

GenerationService::~GenerationService() { writers_.waitForDone(); }

void GenerationService::registerBackend(std::shared_ptr<GenerationBackend> backend) {
    if (!backend) return;
    const auto id = backend->backendID();
    std::erase_if(backends_, [id](const auto& b) { return b->backendID() == id; });
    backends_.push_back(std::move(backend));
}

// ---- queries ----

std::optional<GenerationJob> GenerationService::job(const QUuid& id) const {
    for (const auto& j : jobs_)
        if (j.id == id) return j;
    return std::nullopt;
}

std::optional<GenerationJob> GenerationService::liveJob(GenerationBackendID backend,
                                                        std::string_view backendJobID) const {
    for (const auto& j : jobs_)
        if (j.backend == backend && j.status.isLive() && (backendJobID.empty() || j.backendJobID == backendJobID))
            return j;
    return std::nullopt;
}

bool GenerationService::hasLiveJob(GenerationBackendID backend) const {
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [backend](const GenerationJob& j) { return j.backend == backend && j.status.isLive(); });
}

std::optional<QImage> GenerationService::preview(const QUuid& jobID) const {
    const auto it = previews_.find(jobID);
    if (it == previews_.end()) return std::nullopt;
    return it->second;
}

GenerationJob* GenerationService::addressableLiveJob(const QUuid& id) {
    if (publishing_.count(id)) return nullptr;
    for (auto& j : jobs_)
        if (j.id == id && j.status.isLive()) return &j;
    return nullptr;
}

GenerationJob* GenerationService::findJob(const QUuid& id) {
    GenerationJob* first = nullptr;
    for (auto& j : jobs_) {
        if (j.id != id) continue;
        if (j.status.isLive()) return &j;
        if (!first) first = &j;
    }
    return first;
}

// ---- updates from backends ----

void GenerationService::addJob(GenerationJob job) {
    jobs_.push_back(std::move(job));
    changed();
}

void GenerationService::jobLoadingModel(const QUuid& id) {
    auto* job = addressableLiveJob(id);
    if (!job || job->status.kind() != GenerationJobStatus::Kind::queued) return;
    job->status = GenerationJobStatus::loadingModel();
    changed();
}

void GenerationService::jobStarted(const QUuid& id) {
    auto* job = addressableLiveJob(id);
    if (!job) return;
    const bool wasWaiting = job->waitingText.has_value();
    job->waitingText.reset();
    if (job->status.isRunning()) {
        if (wasWaiting) changed();
        return;
    }
    job->status = GenerationJobStatus::running(0, 0);
    changed();
}

void GenerationService::jobProgress(const QUuid& id, int step, int total) {
    auto* job = addressableLiveJob(id);
    if (!job) return;
    const auto status = GenerationJobStatus::running(step, total);
    if (job->status == status && !job->waitingText) return;
    job->status = status;
    job->waitingText.reset();
    changed();
}

void GenerationService::jobWaiting(const QUuid& id, std::optional<std::string> text) {
    auto* job = addressableLiveJob(id);
    if (!job || job->waitingText == text) return;
    job->waitingText = std::move(text);
    changed();
}

void GenerationService::jobTimeLeft(const QUuid& id, std::optional<double> seconds) {
    auto* job = addressableLiveJob(id);
    if (!job || job->secondsLeft == seconds) return;
    job->secondsLeft = seconds;
    changed();
}

void GenerationService::setPreview(std::optional<QImage> preview, const QUuid& jobID) {
    if (!preview) {
        if (previews_.erase(jobID)) emit previewsChanged();
        return;
    }
    if (!addressableLiveJob(jobID)) return;
    previews_.insert_or_assign(jobID, std::move(*preview));
    emit previewsChanged();
}

void GenerationService::jobFailed(const QUuid& id, const std::string& message, bool recordHistoryRow) {
    auto* job = addressableLiveJob(id);
    if (!job) return;
    const GenerationJob before = *job;
    markEnded(id, GenerationJobStatus::failed(message));
    if (message == cancelledMessage) {
        if (recordHistoryRow) recordCancellation(before);
        return;
    }
    if (auto* t = telemetry()) t->generationFailed(before, GenerationTelemetry::FailureCategory::backend);
    if (recordHistoryRow) {
        auto record = historyRecord(before, "failed");
        record.errorMessage = message;
        recordHistory(record);
    }
}

// ---- requests ----

QFuture<void> GenerationService::cancel(const QUuid& jobID) {
    auto* job = addressableLiveJob(jobID);
    if (!job) return QtFuture::makeReadyFuture();
    const GenerationJob before = *job;
    markEnded(jobID, GenerationJobStatus::cancelled());
    if (before.status.kind() != GenerationJobStatus::Kind::queued) recordCancellation(before);
    for (const auto& backend : backends_)
        if (backend->backendID() == before.backend) return backend->cancel(jobID);
    return QtFuture::makeReadyFuture();
}

void GenerationService::removeJob(const QUuid& id) {
    const auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                 [&id](const GenerationJob& j) { return j.id == id && !j.status.isLive(); });
    if (it == jobs_.end()) return;
    jobs_.erase(it);
    if (previews_.erase(id)) emit previewsChanged();
    changed();
}

void GenerationService::markEnded(const QUuid& id, const GenerationJobStatus& status) {
    auto* job = findJob(id);
    if (!job) return;
    job->status = status;
    job->waitingText.reset();
    if (status.kind() == GenerationJobStatus::Kind::completed || status.isFailure())
        job->outcomeSequence = ++outcomes_;
    const bool hadPreview = previews_.erase(id) > 0;
    pruneFinishedJobs();
    if (hadPreview) emit previewsChanged();
    changed();
}

void GenerationService::pruneFinishedJobs() {
    std::size_t finished = 0;
    for (const auto& j : jobs_)
        if (!j.status.isLive()) ++finished;
    if (finished <= maximumFinishedJobs) return;
    std::size_t excess = finished - maximumFinishedJobs;
    std::erase_if(jobs_, [&](const GenerationJob& j) {
        if (excess == 0 || j.status.isLive()) return false;
        --excess;
        previews_.erase(j.id);
        return true;
    });
}

// ---- history and usage ----

GenerationTelemetry* GenerationService::telemetry() {
    if (!telemetryResolved_) {
        telemetryResolved_ = true;
        if (deps_.telemetry) telemetry_ = deps_.telemetry();
    }
    return telemetry_;
}

GenerationRecord GenerationService::historyRecord(const GenerationJob& job, std::string status) const {
    GenerationRecord record;
    record.projectID = job.projectID;
    record.jobID = job.id;
    record.createdAt = job.createdAt;
    record.completedAt = QDateTime::currentDateTimeUtc();
    record.templateID = job.templateID;
    record.templateName = job.templateName;
    record.provider = std::string(displayName(job.backend));
    record.promptSummary = job.prompt;
    if (job.resolvedValues) record.resolvedValues = toRecordValues(*job.resolvedValues);
    record.outputSubfolder = job.outputSubfolder;
    record.status = std::move(status);
    return record;
}

void GenerationService::recordHistory(const GenerationRecord& record) {
    if (deps_.historyService) deps_.historyService->record(record);
}

void GenerationService::recordCancellation(const GenerationJob& before) {
    GenerationValues cancellation;
    if (before.status.isRunning() && before.status.total() > 0) {
        cancellation.emplace("cancelledAtStep", static_cast<std::int64_t>(before.status.step()));
        cancellation.emplace("cancelledOfSteps", static_cast<std::int64_t>(before.status.total()));
    }
    GenerationJob job = before;
    job.resolvedValues = mergedValues(before.resolvedValues, cancellation);
    recordHistory(historyRecord(job, "cancelled"));
}

// ---- saving outputs ----

QFuture<void> GenerationService::jobCompleted(const QUuid& id, std::vector<GeneratedOutput> outputs,
                                              GenerationValues extraValues) {
    auto* job = addressableLiveJob(id);
    if (!job) {
        // A second completion while the first saves must leave the files that one is moving.
        const auto moving = publishingFiles_.find(id);
        deleteStagedFiles(outputs, moving == publishingFiles_.end() ? std::set<std::filesystem::path>() : moving->second);
        return QtFuture::makeReadyFuture();
    }
    auto run = std::make_shared<SaveRun>();
    run->job = *job;
    run->outputs = std::move(outputs);
    run->extraValues = std::move(extraValues);
    run->promise.start();
    publishing_.insert(id);
    auto& files = publishingFiles_[id];
    for (const auto& output : run->outputs)
        if (const auto* staged = output.stagedFile()) files.insert(*staged);
    QFuture<void> future = run->promise.future();
    saveOutputs(run);
    return future;
}

void GenerationService::saveOutputs(const std::shared_ptr<SaveRun>& run) {
    ProjectService* projects = deps_.projectService;
    if (!projects || projects->removingProjectIDs().contains(run->job.projectID))
        return failSave(run, GenerationError::projectFolderUnavailable());
    const auto project = projects->context().fetchFirst<ProjectEntity>(
        Predicate::compare("id", CompareOp::equal, uuidBlob(run->job.projectID)));
    if (!project) return failSave(run, GenerationError::projectFolderUnavailable());
    run->projectID = project->id();
    BookmarkLookupQueue& lookups =
        deps_.openingLookups ? *deps_.openingLookups : BookmarkLookupQueue::openingBookmarkLookups();
    thenQueued(resolveFolder(project, lookups, BookmarkResolutionOptions{}, this), this, [this, run](const FolderResolutionResult& resolution) {
            if (resolution.kind != FolderResolutionResult::Kind::success)
                return failSave(run, GenerationError::projectFolderUnavailable());
            run->accessedFolder = resolution.url;
            writeOutputs(run, resolution.url);
        })
        .onCanceled(this, [this, run] { failSave(run, GenerationError::projectFolderUnavailable()); });
}

void GenerationService::writeOutputs(const std::shared_ptr<SaveRun>& run, const std::filesystem::path& folder) {
    run->subfolder = normalizedSubfolder(run->job.outputSubfolder.value_or(std::string()));
    const auto outputs = run->outputs;
    const std::string subfolder = run->subfolder;
    const QUuid projectID = run->projectID;
    const std::string fallback = fallbackOutputName(run->job.backend);
    const PlacementHooks hooks = placementHooks;
    thenQueued(runHandedOver(&writers_, [outputs, folder, subfolder, projectID, fallback, hooks] {
        WriteResult result;
        const auto root = canonicalPath(folder);
        if (!root) {
            result.unavailable = true;
            return result;
        }
        if (checkOutputFolder(*root, subfolder) == OutputFolderCheck::escapes) {
            result.escapes = true;
            return result;
        }
        const std::filesystem::path destination =
            subfolder.empty() ? std::filesystem::path(*root) : std::filesystem::path(*root) / subfolder;
        for (const auto& output : outputs) {
            const std::string name = safeOutputName(output.filename, fallback);
            try {
                const std::string saved = writeOutput(output, name, *root, subfolder, projectID, hooks);
                AppLogger::generation().info("Saved output: {}", saved);
                result.names.push_back(saved);
            } catch (const std::system_error& e) {
                const std::string detail = e.code().message();
                AppLogger::generation().error("Could not save {}: {}", name, detail);
                result.error = GenerationError::saveFailed(name, destination.string(), saveFailureReason(e.code()),
                                                           detail);
                break;
            }
        }
        return result;
    }), this, [this, run](const WriteResult& result) { outputsWritten(run, result); });
}

void GenerationService::outputsWritten(const std::shared_ptr<SaveRun>& run, const WriteResult& result) {
    if (result.unavailable) return failSave(run, GenerationError::projectFolderUnavailable());
    if (result.escapes) return failSave(run, GenerationError::outputEscapesProject());
    for (const auto& name : result.names)
        run->savedPaths.push_back(run->subfolder.empty() ? name : run->subfolder + "/" + name);
    if (result.error) {
        run->error = run->savedPaths.empty()
                         ? *result.error
                         : GenerationError::partiallySaved(run->savedPaths, static_cast<int>(run->outputs.size()),
                                                           result.error->description());
    }
    if (run->savedPaths.empty()) {
        if (run->error) return failSave(run, *run->error);
        return finishSave(run);
    }
    awaitRefresh(run, [this, run] {
        emit savedOutputs(SavedGenerationOutputs{run->projectID, run->savedPaths, run->job.id});
        if (run->error) return failSave(run, *run->error);
        finishSave(run);
    });
}

void GenerationService::awaitRefresh(const std::shared_ptr<SaveRun>& run, std::function<void()> then) {
    if (!deps_.projectRefreshService) return then();
    auto coordinator = deps_.projectRefreshService->coordinator(run->projectID);
    const std::set<std::string> files(run->savedPaths.begin(), run->savedPaths.end());
    // Whichever comes first, the scan's outcome or the time limit, goes on; the other is dropped.
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    auto proceed = [pending] {
        if (!*pending) return;
        auto next = std::move(*pending);
        *pending = nullptr;
        next();
    };
    QPointer<GenerationService> self(this);
    const QUuid jobID = run->job.id;
    const QUuid projectID = run->projectID;
    coordinator->refresh(
        RefreshReason::generation, ScanScope::normalizedPartial(files, {}),
        [self, projectID, proceed](const ScanOutcome& outcome) {
            if (!self) return;
            if (const auto* failure = std::get_if<ScanFailure>(&outcome)) {
                AppLogger::generation().error("Saved outputs not indexed yet: {}", message(*failure));
                if (auto* refresh = self->deps_.projectRefreshService)
                    refresh->coordinator(projectID)->refresh(RefreshReason::reconciliation, ScanScope::full());
            }
            proceed();
        });
    QTimer::singleShot(refreshWaitLimit, this, [pending, proceed, jobID, limit = refreshWaitLimit] {
        if (!*pending) return;
        AppLogger::generation().notice(
            "Job {}: the refresh of its saved outputs did not finish within {:.1f} s; the job completes now and "
            "the files are indexed when the scan ends",
            idText(jobID), std::chrono::duration<double>(limit).count());
        proceed();
    });
}

void GenerationService::finishSave(const std::shared_ptr<SaveRun>& run) {
    const GenerationJob& job = run->job;
    markEnded(job.id, GenerationJobStatus::completed());
    GenerationJob recorded = job;
    recorded.resolvedValues = mergedValues(job.resolvedValues, run->extraValues);
    auto record = historyRecord(recorded, "completed");
    record.outputPaths = run->savedPaths;
    recordHistory(record);
    if (auto* t = telemetry()) t->generationFinished(job);
    AppLogger::generation().info("Job {} completed and saved", idText(job.id));
    endRun(run);
}

void GenerationService::failSave(const std::shared_ptr<SaveRun>& run, const GenerationError& error) {
    const GenerationJob& job = run->job;
    deleteStagedFiles(run->outputs);
    markEnded(job.id, GenerationJobStatus::failed(error.description()));
    GenerationJob recorded = job;
    recorded.resolvedValues = mergedValues(job.resolvedValues, run->extraValues);
    auto record = historyRecord(recorded, "failed");
    record.errorMessage = error.description();
    if (error.kind() == GenerationError::Kind::partiallySaved) record.outputPaths = error.savedPaths();
    recordHistory(record);
    if (auto* t = telemetry()) t->generationFailed(job, GenerationTelemetry::FailureCategory::save);
    AppLogger::generation().error("Job {} failed to save: {}", idText(job.id), error.description());
    endRun(run);
}

void GenerationService::endRun(const std::shared_ptr<SaveRun>& run) {
    if (run->accessedFolder) {
        ProjectBookmarkAccess::shared()->stop(*run->accessedFolder);
        run->accessedFolder.reset();
    }
    publishing_.erase(run->job.id);
    publishingFiles_.erase(run->job.id);
    run->promise.finish();
}

}  // namespace vardel

#include "moc_generation_service.cpp"
