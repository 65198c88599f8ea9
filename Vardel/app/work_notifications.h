#pragma once

// Tells the user that long work finished while they looked elsewhere: a project's batch of
// generations (images saved, jobs failed), a local model's download, import or conversion, and
// the upscaler's download. The service follows what it is given (the generation service's saved
// outputs and job list, the model store's and the upscaler's states), keeps the switch
// "notifications.workFinished" (absent or not a Boolean: on), asks the desktop once per run
// whether it shows notifications, and hands a clicked notification of a project to whoever
// opens that project's window. The notifications themselves go through a poster: the desktop's
// notification server, or a silent one. GUI thread only.

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class AppSettings;
struct GenerationJob;
struct SavedGenerationOutputs;

enum class NotificationPermission { notDetermined, allowed, denied };

struct WorkNotification {
    QString title;
    QString body;
    std::optional<QUuid> projectID;
    std::optional<QString> path;  // a file of the project, relative to its folder
    friend bool operator==(const WorkNotification&, const WorkNotification&) = default;
};

// The pending result of one project's generations.
struct FinishedBatch {
    std::vector<QString> savedPaths;
    int failedJobs = 0;
    friend bool operator==(const FinishedBatch&, const FinishedBatch&) = default;
};

enum class ModelWork { download, importing, conversion };

// A local model's state as the model store publishes it.
enum class LocalModelWorkState { notInstalled, downloading, importing, converting, validating, verifying, ready, failed };
// The upscaler's install state as the upscale service publishes it.
enum class UpscalerInstallState { notInstalled, downloading, ready, failed };

// "Images ready in Portraits" / "4 images were saved, 1 job failed."; without a name no " in ".
WorkNotification batchFinishedNotification(const QUuid& projectID, const std::optional<QString>& projectName,
                                           const FinishedBatch& batch);
// "<name> is ready" / "The download finished.", or "<name> could not be downloaded".
WorkNotification modelWorkFinishedNotification(const QString& name, bool succeeded, ModelWork work);

// Shows notifications and learns whether it may. Answers arrive later, on the GUI thread.
class WorkNotificationPosting {
public:
    virtual ~WorkNotificationPosting() = default;
    virtual void permission(std::function<void(NotificationPermission)> done) = 0;
    virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
    virtual void post(const WorkNotification& notification) = 0;
    // Called when the user clicks a notification that names a project.
    std::function<void(const QUuid& projectID, const std::optional<QString>& path)> onClick;
};

// Shows nothing and is never allowed.
class SilentNotificationPoster final : public WorkNotificationPosting {
public:
    void permission(std::function<void(NotificationPermission)> done) override { done(NotificationPermission::denied); }
    void requestAuthorization(std::function<void(bool)> done) override { done(false); }
    void post(const WorkNotification&) override {}
};

class WorkNotificationService : public QObject {
    Q_OBJECT
public:
    static constexpr auto enabledKey = "notifications.workFinished";

    struct ShowRequest {
        QUuid projectID;
        std::optional<QString> path;
        friend bool operator==(const ShowRequest&, const ShowRequest&) = default;
    };

    WorkNotificationService(std::shared_ptr<WorkNotificationPosting> poster, AppSettings& defaults,
                            QObject* parent = nullptr);
    ~WorkNotificationService() override;

    bool isEnabled() const;
    // Stores the switch; the first switch-on of a run asks for permission.
    void setEnabled(bool enabled);

    // Reads the permission again; with requestIfNeeded an undetermined one is asked for.
    void refreshPermission(bool requestIfNeeded);
    NotificationPermission permission() const { return permission_; }

    const std::optional<ShowRequest>& showRequest() const { return showRequest_; }
    // The project window of the request took it.
    void clearShowRequest() { setShowRequest(std::nullopt); }

    const std::optional<QUuid>& keyProjectID() const { return keyProjectID_; }
    void setKeyProjectID(const std::optional<QUuid>& id) { keyProjectID_ = id; }
    // Clears the key project only when it is this one.
    void clearKeyProjectID(const QUuid& id);

    // The inputs.
    void outputsSaved(const SavedGenerationOutputs& outputs);
    void jobsChanged(const std::vector<GenerationJob>& jobs);
    void modelStatesChanged(const std::map<std::string, LocalModelWorkState>& states,
                            const std::function<std::optional<QString>(const std::string&)>& displayName,
                            const std::function<bool(const std::string&)>& hasConversionError);
    void upscalerStateChanged(UpscalerInstallState state, const QString& displayName);

    void notificationClicked(const QUuid& projectID, const std::optional<QString>& path);
    // Posts the notice of work whose window is gone (when notifications are on).
    void postNotice(const WorkNotification& notification);

    // Replaceable: whether the application is the active one, a project's name, and how a
    // project is opened for a clicked notification.
    std::function<bool()> isAppActive;
    std::function<std::optional<QString>(const QUuid&)> projectName;
    std::function<void(const QUuid&)> openProject;

    const std::map<QUuid, FinishedBatch>& batches() const { return batches_; }

Q_SIGNALS:
    void enabledChanged();
    void permissionChanged();
    void showRequestChanged();

private:
    void askOnce();
    void publish(NotificationPermission permission);
    void setShowRequest(const std::optional<ShowRequest>& request);
    bool mayPost() const;

    std::shared_ptr<WorkNotificationPosting> poster_;
    AppSettings& defaults_;
    std::optional<QUuid> keyProjectID_;
    std::optional<ShowRequest> showRequest_;
    NotificationPermission permission_ = NotificationPermission::notDetermined;
    std::set<QUuid> activeJobs_;
    std::map<QUuid, FinishedBatch> batches_;
    std::map<std::string, ModelWork> modelWork_;
    bool upscalerDownloading_ = false;
    bool hasAskedPermission_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
