#include "Vardel/app/work_notifications.h"

#include "Vardel/generation/generation_job.h"
#include "Vardel/app/app_settings.h"

#include <QGuiApplication>

namespace vardel {

WorkNotification batchFinishedNotification(const QUuid& projectID, const std::optional<QString>& projectName,
                                           const FinishedBatch& batch) {
    const QString suffix = projectName ? QStringLiteral(" in ") + *projectName : QString();
    const int failed = batch.failedJobs;
    const QString failedPart =
        failed == 1 ? QStringLiteral("1 job failed") : QStringLiteral("%1 jobs failed").arg(failed);
    WorkNotification n;
    n.projectID = projectID;
    const auto saved = batch.savedPaths.size();
    if (saved == 0) {
        n.title = QStringLiteral("Generation failed") + suffix;
        n.body = failedPart + QStringLiteral(".");
        return n;
    }
    n.title = QStringLiteral("Images ready") + suffix;
    n.body = saved == 1 ? QStringLiteral("1 image was saved") : QStringLiteral("%1 images were saved").arg(saved);
    if (failed != 0) n.body += QStringLiteral(", ") + failedPart;
    n.body += QStringLiteral(".");
    n.path = batch.savedPaths.front();
    return n;
}

WorkNotification modelWorkFinishedNotification(const QString& name, bool succeeded, ModelWork work) {
    WorkNotification n;
    if (succeeded) {
        n.title = name + QStringLiteral(" is ready");
        switch (work) {
        case ModelWork::download: n.body = QStringLiteral("The download finished."); break;
        case ModelWork::importing: n.body = QStringLiteral("The import finished."); break;
        case ModelWork::conversion: n.body = QStringLiteral("The conversion finished."); break;
        }
        return n;
    }
    switch (work) {
    case ModelWork::download: n.title = name + QStringLiteral(" could not be downloaded"); break;
    case ModelWork::importing: n.title = name + QStringLiteral(" could not be imported"); break;
    case ModelWork::conversion: n.title = name + QStringLiteral(" could not be converted"); break;
    }
    n.body = QStringLiteral("Open Vardel to see what went wrong.");
    return n;
}

WorkNotificationService::WorkNotificationService(std::shared_ptr<WorkNotificationPosting> poster, AppSettings& defaults,
                                                 QObject* parent)
    : QObject(parent), poster_(std::move(poster)), defaults_(defaults) {
    isAppActive = [] {
        return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
               QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    openProject = [](const QUuid&) {};
    poster_->onClick = [alive = std::weak_ptr<bool>(alive_), this](const QUuid& id, const std::optional<QString>& path) {
        if (auto live = alive.lock(); live && *live) notificationClicked(id, path);
    };
}

WorkNotificationService::~WorkNotificationService() {
    *alive_ = false;
    poster_->onClick = nullptr;
}

bool WorkNotificationService::isEnabled() const { return defaults_.boolValue(QString::fromLatin1(enabledKey), true); }

void WorkNotificationService::setEnabled(bool enabled) {
    Q_EMIT enabledChanged();
    defaults_.setBool(QString::fromLatin1(enabledKey), enabled);
    if (enabled) askOnce();
}

bool WorkNotificationService::mayPost() const { return isEnabled(); }

void WorkNotificationService::postNotice(const WorkNotification& notification) {
    if (mayPost()) poster_->post(notification);
}

void WorkNotificationService::askOnce() {
    if (!isEnabled() || hasAskedPermission_) return;
    hasAskedPermission_ = true;
    refreshPermission(true);
}

void WorkNotificationService::publish(NotificationPermission permission) {
    if (permission == permission_) return;
    permission_ = permission;
    Q_EMIT permissionChanged();
}

void WorkNotificationService::refreshPermission(bool requestIfNeeded) {
    poster_->permission([this, alive = std::weak_ptr<bool>(alive_), requestIfNeeded](NotificationPermission now) {
        auto live = alive.lock();
        if (!live || !*live) return;
        if (!requestIfNeeded || now != NotificationPermission::notDetermined) return publish(now);
        poster_->requestAuthorization([this, alive](bool granted) {
            auto live = alive.lock();
            if (!live || !*live) return;
            publish(granted ? NotificationPermission::allowed : NotificationPermission::denied);
        });
    });
}

void WorkNotificationService::setShowRequest(const std::optional<ShowRequest>& request) {
    if (request == showRequest_) return;
    showRequest_ = request;
    Q_EMIT showRequestChanged();
}

void WorkNotificationService::clearKeyProjectID(const QUuid& id) {
    if (keyProjectID_ == id) keyProjectID_.reset();
}

void WorkNotificationService::outputsSaved(const SavedGenerationOutputs& outputs) {
    if (!outputs.jobID) return;
    FinishedBatch& batch = batches_[outputs.projectID];
    for (const std::string& path : outputs.relativePaths) batch.savedPaths.push_back(QString::fromStdString(path));
}

void WorkNotificationService::jobsChanged(const std::vector<GenerationJob>& jobs) {
    std::set<QUuid> live;
    for (const GenerationJob& job : jobs)
        if (job.status.isLive()) live.insert(job.id);
    if (activeJobs_.empty() && !live.empty()) askOnce();
    for (const GenerationJob& job : jobs)
        if (activeJobs_.contains(job.id) && job.status.isFailure()) ++batches_[job.projectID].failedJobs;
    activeJobs_ = live;

    std::set<QUuid> busyProjects;
    for (const GenerationJob& job : jobs)
        if (job.status.isLive()) busyProjects.insert(job.projectID);
    const auto snapshot = batches_;
    for (const auto& [project, batch] : snapshot) {
        if (busyProjects.contains(project)) continue;
        batches_.erase(project);
        if (batch.savedPaths.empty() && batch.failedJobs == 0) continue;
        if (!mayPost()) continue;
        if (isAppActive() && keyProjectID_ == project) continue;
        poster_->post(batchFinishedNotification(project, projectName ? projectName(project) : std::nullopt, batch));
    }
}

void WorkNotificationService::modelStatesChanged(
    const std::map<std::string, LocalModelWorkState>& states,
    const std::function<std::optional<QString>(const std::string&)>& displayName,
    const std::function<bool(const std::string&)>& hasConversionError) {
    using State = LocalModelWorkState;
    for (const auto& [id, state] : states) {
        std::optional<ModelWork> progress;
        switch (state) {
        case State::downloading: progress = ModelWork::download; break;
        case State::importing: progress = ModelWork::importing; break;
        case State::converting:
        case State::validating: progress = ModelWork::conversion; break;
        default: break;
        }
        if (progress) {
            if (!modelWork_.contains(id)) askOnce();
            modelWork_[id] = *progress;
            continue;
        }
        const auto recorded = modelWork_.find(id);
        if (recorded == modelWork_.end()) continue;
        const ModelWork work = recorded->second;
        modelWork_.erase(recorded);
        if (state != State::ready && state != State::failed) continue;
        bool succeeded = state == State::ready;
        if (succeeded && work == ModelWork::conversion && hasConversionError && hasConversionError(id)) succeeded = false;
        if (!mayPost() || isAppActive()) continue;
        const QString name = (displayName ? displayName(id) : std::nullopt).value_or(QStringLiteral("The model"));
        poster_->post(modelWorkFinishedNotification(name, succeeded, work));
    }
    for (auto it = modelWork_.begin(); it != modelWork_.end();)
        it = states.contains(it->first) ? std::next(it) : modelWork_.erase(it);
}

void WorkNotificationService::upscalerStateChanged(UpscalerInstallState state, const QString& displayName) {
    if (state == UpscalerInstallState::downloading) {
        if (!upscalerDownloading_) askOnce();
        upscalerDownloading_ = true;
        return;
    }
    if (!upscalerDownloading_) return;
    upscalerDownloading_ = false;
    if (state == UpscalerInstallState::notInstalled || !mayPost() || isAppActive()) return;
    poster_->post(modelWorkFinishedNotification(displayName, state == UpscalerInstallState::ready, ModelWork::download));
}

void WorkNotificationService::notificationClicked(const QUuid& projectID, const std::optional<QString>& path) {
    setShowRequest(ShowRequest{projectID, path});
    if (openProject) openProject(projectID);
}

}  // namespace vardel

#include "moc_work_notifications.cpp"
