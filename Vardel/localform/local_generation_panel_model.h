#pragma once

// The model behind the form that generates on this computer: which local model is chosen and the
// form's values, both kept per project in the settings (a save 0.3 s after the last change, at
// once on a model or project switch, on "VardelFlushPendingSaves" and when the model goes away);
// whether this computer can generate at all; the status line, the field messages, the one reason
// Generate is disabled and the memory warning; the size choices; the submission of one job per
// image; the reuse of a history entry's values and the reset to the model's defaults; and the
// model actions of the form and the local models list (download, delete, export, install).
//
// GUI thread only. The generation panel's view model creates one per project window, hands it the
// window's project and a source of the panel's starting image, and calls submit().

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/workflow_template.h"
#include "Vardel/local/local_model_catalog.h"
#include "Vardel/localform/local_job_queue.h"
#include "Vardel/localform/local_model_store_reading.h"
#include "Vardel/localform/seed_plan.h"
#include "Vardel/localform/starting_image_selection.h"
#include "Vardel/modelstore/local_model_state.h"
#include "Vardel/store/schema/media_change_feed_clock.h"

#include <QFuture>
#include <QObject>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QSettings;

namespace vardel {

class SaveDebouncer;

// In the order of the checks: the processor lacks the worker's vector extensions (stands for "no
// Apple silicon"), the worker is missing or cannot start (stands for "macOS too old").
enum class LocalGenerationAvailability { available, requiresAppleSilicon, requiresNewerMacOS };

// The text of a state that is not available; empty for available.
std::string availabilityMessage(LocalGenerationAvailability availability);

// A byte count in the memory style (binary units: 12,500,000,000 bytes read "11.6 GB").
std::string memoryByteCountText(std::int64_t bytes);

// The outcome of reusing a history entry: the notes, or why it could not be used.
struct LocalReuseResult {
    bool succeeded = false;
    std::vector<std::string> notes;
    std::string failure;
    friend bool operator==(const LocalReuseResult&, const LocalReuseResult&) = default;
};

// The generation settings a media file carries, as the local form takes them (the generation panel
// fills it from the file's record): texts trimmed, numbers as read.
struct LocalFileSettings {
    std::optional<std::string> prompt, negativePrompt, model, seed;
    std::optional<std::int64_t> steps;
    std::optional<double> guidanceScale, denoise;
    std::optional<std::string> sampler, scheduler;
    std::optional<std::int64_t> width, height;
    friend bool operator==(const LocalFileSettings&, const LocalFileSettings&) = default;
};

// What a reuse of a file's settings could not carry over: sentences, and the settings kept.
struct LocalSettingsReport {
    std::vector<std::string> notes;
    std::vector<std::string> kept;
    friend bool operator==(const LocalSettingsReport&, const LocalSettingsReport&) = default;
};

// The range check of reused steps, size and guidance against a model.
struct LocalRangeCheck {
    std::optional<int> acceptedSteps, rejectedSteps;
    std::optional<ImageSize> acceptedSize, rejectedSize;
    std::optional<double> acceptedGuidance, rejectedGuidance;
    static LocalRangeCheck of(const LocalModelDescriptor& model, std::optional<std::int64_t> steps,
                              std::optional<ImageSize> size, std::optional<double> guidance);
};

class LocalGenerationPanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedModelID READ selectedModelIDText NOTIFY selectedModelIDChanged)
    Q_PROPERTY(bool isPreparingStartingImage READ isPreparingStartingImage NOTIFY isPreparingStartingImageChanged)
public:
    struct Dependencies {
        // Both must outlive the model.
        LocalModelStoreReading* store = nullptr;
        LocalJobQueue* localGeneration = nullptr;
        // The application's settings ("appDefaults"); must outlive the model.
        QSettings* appDefaults = nullptr;
        // An object with the signal flushPendingSaves() (the shell's notifications); may be null.
        QObject* flushNotifier = nullptr;
        // The debounced save's clock.
        std::shared_ptr<FeedClock> clock = FeedClock::system();
        // The physical memory; none: read from the system once.
        std::optional<std::uint64_t> physicalMemory;
    };

    static constexpr const char* modelIDKey = "generation.local.modelID";
    static constexpr const char* paramsKeyPrefix = "generation.local.params.";

    explicit LocalGenerationPanelModel(Dependencies dependencies, QObject* parent = nullptr);
    // Writes a pending save; a starting image still being prepared is removed when it arrives.
    ~LocalGenerationPanelModel() override;

    LocalModelStoreReading& store() const { return *store_; }

    // Availability and observation.
    LocalGenerationAvailability availability() const;
    // Once: refreshes the store and follows its states, storage total and reservation.
    void startObserving();
    bool hasStarted() const { return hasStarted_; }

    // The persistence scope.
    void setProjectID(const std::optional<QUuid>& projectID);
    const std::optional<QUuid>& projectID() const { return projectID_; }

    // The model choice.
    const std::string& selectedModelID() const { return selectedModelID_; }
    QString selectedModelIDText() const { return QString::fromStdString(selectedModelID_); }
    // Saves the shown values for the previous model and restores the new model's; the prompt stays.
    void setSelectedModelID(const std::string& id);
    LocalModelDescriptor selectedModel() const;
    std::vector<LocalModelDescriptor> modelChoices() const;
    LocalModelState selectedModelState() const;
    bool hasReadyModel() const;
    static std::string resolveModelID(const std::optional<std::string>& stored,
                                      const std::vector<LocalModelDescriptor>& models);

    // The form's values.
    const GenerationValues& parameterValues() const { return parameterValues_; }
    // Replaces the values; schedules a save unless values are being restored.
    void setParameterValues(GenerationValues values);
    void setParameterValue(const std::string& id, comfyui::AnyCodableValue value);
    // An edit in the form's fields: the values of the shown parameters (and of a seed's mode) as the
    // fields hold them, over the other values as they are now. A whole number typed into a steps or
    // seed field and a number typed into a decimal field are kept as numbers; other text stays as
    // typed, for the checks to name.
    void applyFieldEdit(const GenerationValues& edited, const std::vector<TemplateParameter>& shown);
    void saveValues(const std::string& modelID);
    void restoreValues(const std::string& modelID);
    bool hasPendingSave() const;

    // The status line, the checks and the memory warning.
    std::optional<std::string> statusMessage() const;
    TemplateMessages validationErrors() const;
    std::optional<std::string> validationError() const;
    bool canGenerate() const;
    std::optional<std::string> memoryWarning(const LocalModelDescriptor& model) const;
    std::uint64_t physicalMemory() const { return physicalMemory_; }

    // The form as a template.
    WorkflowTemplate localTemplate() const;
    std::optional<TemplateParameter> parameter(const std::string& id) const;
    // "negativePrompt", "steps", "guidance", "seed": those the model has.
    std::vector<TemplateParameter> advancedParameters() const;
    bool advancedNeedsAttention() const;

    // Sizes.
    ImageSize selectedSize() const;
    void setSize(std::int64_t width, std::int64_t height);
    ImageSize::Orientation selectedOrientation() const;
    void setOrientation(ImageSize::Orientation orientation);
    void setAspectRatio(ImageSize::AspectRatio ratio);

    // Messages.
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> error);
    const std::optional<std::string>& info() const { return info_; }
    void setInfo(std::optional<std::string> info);

    // Submission.
    using StartingImageSource = std::function<std::optional<StartingImageSelection>()>;
    void setStartingImageSource(StartingImageSource source);
    std::optional<StartingImageSelection> currentStartingImage() const;
    // One job per image (count as given); results show through error(), isPreparingStartingImage()
    // and the generation service's jobs.
    void submit(const QUuid& projectID, const std::optional<std::string>& outputSubfolder, int count);
    bool isPreparingStartingImage() const { return isPreparingStartingImage_; }
    // The continuation of the last submission that prepares a starting image.
    const QFuture<void>& submitTask() const { return submitTask_; }
    std::optional<std::string> startingImageModelMessage() const;
    TemplateMessages startingImageErrors() const;
    // The panel took a starting image of this pixel size.
    void startingImageDidChange(std::int64_t width, std::int64_t height);
    int effectiveSteps() const;
    double effectiveDenoise() const;

    // Reuse of a file's settings: the one model the file's model text names (id, display name,
    // "name (repository)", for imported models their two imported spellings, in any case; or a file
    // name of its id or display name, with folders before it and a model extension), and the report
    // of writing the settings into the form (which selects that model).
    static std::optional<LocalModelDescriptor> matchingModel(const std::optional<std::string>& name,
                                                             const std::vector<LocalModelDescriptor>& models);
    LocalSettingsReport reuseReport(const LocalFileSettings& settings, const std::optional<LocalModelDescriptor>& matched);

    // Reuse of a history entry and reset.
    LocalReuseResult applyReusedSettings(const std::optional<std::string>& modelID, const std::string& modelName,
                                         const GenerationValues& values);
    void resetToModelDefaults();

    // Model actions; each future finishes after error() and info() are set.
    QFuture<void> downloadModel(const std::string& id);
    // The model's main branch, once the user agreed to leave a pinned version the hub no longer has.
    QFuture<void> downloadLatestVersion(const std::string& id);
    QFuture<void> deleteModel(const std::string& id);
    QFuture<void> exportModel(const std::string& id, const std::filesystem::path& to);
    QFuture<void> installModel(const std::filesystem::path& from);
    void cancelDownload(const std::string& id);
    // Asks the store for the size of every catalogue model that does not know it yet (the models
    // list shows each size before a download is offered).
    void readModelSizes();
    bool isModelWorkInProgress() const;
    std::optional<std::string> installingStatus() const;
    LocalModelDescriptor setupModel(const std::optional<std::string>& preferring) const;
    void selectAndDownloadModel(const std::string& id);

public Q_SLOTS:
    // Writes a pending save at once; nothing when none is pending.
    void flushPendingSave();

Q_SIGNALS:
    // Anything the form shows may have changed.
    void changed();
    void selectedModelIDChanged();
    void parameterValuesChanged();
    void errorChanged();
    void infoChanged();
    void isPreparingStartingImageChanged();

private:
    void scheduleSave();
    void publishValues(GenerationValues values, bool save);
    void setPreparing(bool preparing);
    // The states with the byte counts of work under way set to zero.
    std::map<std::string, LocalModelState> statesWithoutProgress() const;
    bool enqueueAll(const std::vector<LocalGenerationRequest>& requests, const QUuid& projectID,
                    const std::optional<std::string>& outputSubfolder,
                    const std::optional<std::filesystem::path>& prepared, const QUuid& batchID);
    void advanceSeed(const GenerationValues& before, local_form::SeedMode mode, std::optional<std::int64_t> next,
                     const std::string& modelAtSubmission, const std::optional<QUuid>& projectAtSubmission);
    QFuture<void> reportOutcome(QFuture<void> work, std::function<void()> onSuccess, bool clearInfoOnFailure);

    LocalModelStoreReading* store_;
    LocalJobQueue* localGeneration_;
    QSettings* appDefaults_;
    std::string selectedModelID_;
    GenerationValues parameterValues_;
    std::optional<std::string> error_;
    bool isPreparingStartingImage_ = false;
    QFuture<void> submitTask_;
    std::optional<std::string> info_;
    std::uint64_t physicalMemory_ = 0;
    StartingImageSource startingImageSource_;
    bool isRestoring_ = false;
    bool isLoadingProject_ = false;
    std::optional<QUuid> projectID_;
    bool hasStarted_ = false;
    std::unique_ptr<SaveDebouncer> saveDebouncer_;
    std::map<std::string, LocalModelState> lastStates_;
    std::int64_t lastStorageBytes_ = 0;
};

}  // namespace vardel
