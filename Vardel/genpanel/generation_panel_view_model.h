#pragma once

// The state behind the generation panel of one project window: which backend generates (the
// ComfyUI server or this computer), the ComfyUI workflow templates with the chosen one and its
// values, the image count, the starting image, the validation messages, the last ComfyUI error,
// an informational notice and the file whose settings were last reused. It owns the local form's
// model and announces that model's, the ComfyUI backend's and the job list's changes as its own,
// so one observer suffices for the whole panel.
//
// Kept per project: the backend ("generation.backend.<UUID>", no fallback), the chosen template
// and each template's values (written 0.3 s after the last change, at once on a template switch
// and on a flush). Kept for all projects: the image count.
//
// GUI thread only. Reading a starting image runs on a worker thread; its result is dropped when
// a newer choice or a removal came first.

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/workflow_template.h"
#include "Vardel/genfields/history_run_settings.h"
#include "Vardel/genfields/jobs_summary.h"
#include "Vardel/genpanel/template_levels.h"
#include "Vardel/localform/starting_image_selection.h"
#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/window/window_edit_records.h"

#include <QFuture>
#include <QObject>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace vardel {

namespace comfy {
struct StartingImageSource;
}

class ComfyUIPanelBackend;
class GenerationService;
class LocalGenerationPanelModel;
class SaveDebouncer;
struct MediaSettingsReport;

class GenerationPanelViewModel : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        // Must outlive the view model.
        std::shared_ptr<ComfyUIPanelBackend> comfyUI;
        GenerationService* generationService = nullptr;
        // The template store's templates (built-ins, then the user's valid ones).
        std::function<std::vector<WorkflowTemplate>()> loadTemplates;
        // Or the store's read on a worker thread (WorkflowTemplateStore::loadTemplatesInBackground):
        // the panel takes its list when it ends, and a reuse that needs the list sooner waits.
        std::optional<QFuture<std::vector<WorkflowTemplate>>> templateRead;
        // The application's settings ("appDefaults"); must outlive the view model.
        QSettings* appDefaults = nullptr;
        // An object with the signal flushPendingSaves(); may be null.
        QObject* flushNotifier = nullptr;
        std::shared_ptr<FeedClock> clock = FeedClock::system();
        // Makes the local form model; called once, at creation.
        std::function<std::unique_ptr<LocalGenerationPanelModel>()> makeLocal;
        // The local models a file's model name may match, and the local form's reuse of a file's
        // settings; without them a file's settings are never sent to the local form.
        std::function<std::optional<std::string>(const std::string& model)> matchLocalModel;
        std::function<MediaSettingsReport(const MediaGenerationSettings&, const std::optional<std::string>& modelID)>
            reuseInLocalForm;
    };

    static constexpr const char* backendKey = "generation.backend";
    static constexpr const char* selectedTemplateKey = "generation.selectedTemplateID";
    static constexpr const char* paramsKeyPrefix = "generation.params.";
    static constexpr const char* imageCountKey = "generation.imageCount";
    static constexpr double startingImageDenoise = 0.6;

    explicit GenerationPanelViewModel(Dependencies dependencies, QObject* parent = nullptr);
    // Writes a pending save of the template values.
    ~GenerationPanelViewModel() override;

    LocalGenerationPanelModel& local() const { return *local_; }
    ComfyUIPanelBackend& comfyUI() const { return *comfyUI_; }
    GenerationService* generationService() const { return generationService_; }

    // ---- lifecycle ----
    void startObserving();
    bool hasStartedObserving() const { return hasStartedObserving_; }
    void setProject(const QUuid& projectID, const std::vector<GenerationBackendID>& availableBackends);
    const std::optional<QUuid>& projectID() const { return projectID_; }
    // Loads the templates when there are none yet (the store's list); true when it loaded. While
    // the store's read still runs it loads nothing, unless told to wait for the read's end (a
    // reuse that needs the templates now).
    bool loadTemplatesIfNeeded(bool waitForRead = false);

    // ---- backend ----
    GenerationBackendID backend() const { return backend_; }
    void saveBackend(GenerationBackendID backend);
    void updateBackend(bool localAvailable, bool comfyUIEnabled);
    // This computer can generate, then ComfyUI when the settings turn it on.
    std::vector<GenerationBackendID> availableBackends(bool comfyUIEnabled) const;
    bool needsLocalSetup(bool comfyUIEnabled) const;
    bool showsSetup(bool comfyUIEnabled) const;

    // ---- templates and values ----
    const std::vector<WorkflowTemplate>& templates() const { return templates_; }
    void setTemplates(std::vector<WorkflowTemplate> templates);
    const std::optional<std::string>& selectedTemplateID() const { return selectedTemplateID_; }
    void setSelectedTemplateID(std::optional<std::string> id);
    void restoreSelectedTemplate();
    const WorkflowTemplate* selectedTemplate() const;
    const GenerationValues& parameterValues() const { return parameterValues_; }
    void setParameterValues(GenerationValues values);
    void setParameterValue(const std::string& id, comfyui::AnyCodableValue value);
    GenerationValues defaultParameterValues(const std::string& templateID) const;
    bool hasPendingSave() const;

    // ---- image count ----
    int imageCount() const { return imageCount_; }
    void setImageCount(int count);

    // ---- messages ----
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> error);
    const std::optional<std::string>& notice() const { return notice_; }
    void setNotice(std::optional<std::string> notice);
    const std::optional<GenerationSource>& source() const { return source_; }
    void setSource(std::optional<GenerationSource> source);
    const TemplateMessages& validationErrors() const { return validationErrors_; }

    // ---- submission ----
    // Count none: the image count; limited to 1 … 8.
    void submit(const QUuid& projectID, const std::optional<std::string>& outputSubfolder,
                std::optional<int> count = std::nullopt);
    // The running ComfyUI batch, finished when its last image was submitted or one failed.
    const QFuture<void>& comfyUIBatch() const { return batch_; }
    bool comfyUIIsSubmitting() const { return comfyUIIsSubmitting_; }
    bool canGenerate() const;
    std::optional<std::string> validationMessage() const;
    // Both backends: ComfyUI while its batch is handed over, the local form while it prepares the
    // starting image.
    bool isSubmitting() const;
    // Cancels every live job of every project, the last first, one after another.
    QFuture<void> cancelAll();
    std::optional<GenerationJob> currentFailure(const QUuid& projectID) const;

    // ---- ComfyUI form ----
    bool comfyUICanGenerate() const;
    std::optional<std::string> comfyUIValidationMessage() const;
    TemplateLevels templateLevels() const;
    TemplateMessages displayedValidationErrors() const;
    std::optional<std::string> advancedSummary() const;

    // ---- starting image ----
    const std::optional<StartingImageSelection>& startingImage() const { return startingImage_; }
    // "Use as Starting Image" of a library file (none: the file could not be found).
    QFuture<void> useAsStartingImage(const std::optional<std::filesystem::path>& url, const std::string& name,
                                     const std::vector<GenerationBackendID>& availableBackends);
    // An image chosen or dropped in the ComfyUI form, and in the local form.
    QFuture<void> chooseStartingImage(const std::filesystem::path& url);
    QFuture<void> chooseLocalStartingImage(const std::filesystem::path& url);
    void removeStartingImage();
    // Puts back a selection taken away by a reuse that failed.
    void restoreStartingImage(std::optional<StartingImageSelection> selection);
    bool isReadingStartingImage() const { return readingStartingImage_ != 0; }
    std::optional<std::string> startingImageProblem() const;
    std::optional<comfy::StartingImageSource> comfyUIStartingImage() const;
    void applyStartingImageDenoise();
    void restoreTemplateDenoise(const WorkflowTemplate& workflowTemplate);

    // ---- reuse ----
    bool applySettingsRequest(const GenerationSettingsRequest& request,
                              const std::vector<GenerationBackendID>& availableBackends);
    GenerationBackendID chooseBackend(const MediaGenerationSettings& settings, bool localModelMatched,
                                      const std::vector<GenerationBackendID>& availableBackends) const;
    bool reuseHistorySettings(const HistoryRunSettings& settings,
                              const std::vector<GenerationBackendID>& availableBackends);
    // Try Again of a finished job: its settings into the form, then one image (whatever the form's
    // count) unless it used a starting image, which cannot come back. The form's starting image is
    // cleared for the run; when the settings cannot be loaded, it and the values come back.
    // True when the settings were loaded.
    bool tryAgain(const HistoryRunSettings& settings, const std::vector<GenerationBackendID>& availableBackends,
                  const QUuid& projectID, const std::optional<std::string>& outputSubfolder);
    static constexpr const char* tryAgainStartingImageNotice =
        "This job used a starting image, which Try Again cannot bring back. Its settings are in the form: choose the "
        "image, then press Generate.";

signals:
    // Anything the panel shows may have changed.
    void changed();

private Q_SLOTS:
    // "VardelFlushPendingSaves": a pending save of the template values is written at once.
    void flush();

private:
    struct ReadOutcome;
    enum class Target { comfyUI, local, localChooser };

    bool applyFileSettings(const MediaGenerationSettings& settings, const std::string& fileName,
                           const std::vector<GenerationBackendID>& availableBackends);
    bool restoreHistoryValues(const HistoryRunSettings& settings, std::vector<std::string>& notes, std::string& failure);
    QFuture<void> readStartingImage(const std::filesystem::path& url, const std::string& name, Target target,
                                    std::optional<GenerationBackendID> switchTo);
    void takeStartingImage(StartingImageSelection selection, Target target);
    void templateSwitched(const std::optional<std::string>& previous);
    void restoreValues(const std::optional<std::string>& id);
    void valuesChanged();
    void saveValues(const std::string& templateID);
    void scheduleSave();
    void setStartingImage(std::optional<StartingImageSelection> selection);
    void runComfyUIBatch(QUuid projectID, std::optional<std::string> outputSubfolder, int count);
    QSettings& defaults() const { return *appDefaults_; }

    std::shared_ptr<ComfyUIPanelBackend> comfyUI_;
    GenerationService* generationService_;
    std::function<std::vector<WorkflowTemplate>()> loadTemplates_;
    // While a template read runs: whether it has ended.
    std::function<bool()> templatesReady_;
    QSettings* appDefaults_;
    std::function<std::optional<std::string>(const std::string&)> matchLocalModel_;
    std::function<MediaSettingsReport(const MediaGenerationSettings&, const std::optional<std::string>&)> reuseInLocalForm_;

    std::vector<WorkflowTemplate> templates_;
    std::optional<std::string> selectedTemplateID_;
    GenerationValues parameterValues_;
    std::unique_ptr<LocalGenerationPanelModel> local_;
    std::optional<StartingImageSelection> startingImage_;
    GenerationBackendID backend_ = GenerationBackendID::comfyUI;
    std::optional<QUuid> projectID_;
    int imageCount_ = 1;
    bool comfyUIIsSubmitting_ = false;
    std::optional<std::string> error_;
    TemplateMessages validationErrors_;
    bool hasStartedObserving_ = false;
    bool isRestoring_ = false;
    std::unique_ptr<SaveDebouncer> saveDebouncer_;
    std::optional<std::string> notice_;
    std::optional<GenerationSource> source_;
    std::optional<JobsSummary> lastSummary_;
    QFuture<void> batch_;
    // Numbers the starting-image reads; a result whose number is not the latest is dropped.
    std::uint64_t readGeneration_ = 0;
    int readingStartingImage_ = 0;
};

}  // namespace vardel
