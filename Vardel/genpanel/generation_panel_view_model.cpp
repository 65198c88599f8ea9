/*
 * Holds the state behind the generation panel: backend, ComfyUI templates and values, starting
 * image, image count and messages. Submitting and checking go to the local form model or the
 * ComfyUI backend, as backend_ says. Value edits pass through setParameterValues, which schedules
 * a debounced save; a template switch writes the old values before it loads the new ones. Starting
 * images are read on a worker thread and land only if readGeneration_ has not moved meanwhile.
 * Reusing a file's settings or a history entry goes through the same setters and puts earlier
 * state back when it fails.
 */
#include "Vardel/genpanel/generation_panel_view_model.h"

#include "Vardel/browsing/save_debouncer.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/genfields/settings_reuse.h"
#include "Vardel/genpanel/comfyui_form_checks.h"
#include "Vardel/genpanel/comfyui_panel_backend.h"
#include "Vardel/genpanel/comfyui_settings_restore.h"
#include "Vardel/genpanel/job_list_rules.h"
#include "Vardel/library/project_scoped_defaults.h"
#include "Vardel/local/local_starting_image.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/support/pool_handover.h"
#include "Vardel/support/queued_continuation.h"

#include <QImageReader>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QSettings>
#include <QtConcurrent>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vardel {

namespace {

using comfyui::AnyCodableValue;

bool contains(const std::vector<GenerationBackendID>& list, GenerationBackendID backend) {
    return std::find(list.begin(), list.end(), backend) != list.end();
}

// Keeps a batch between 1 and 8 images: 0 becomes 1 and 20 becomes 8. The wide parameter lets a
// stored number be clamped before it is narrowed to int.
int clampedCount(long long count) { return static_cast<int>(std::clamp<long long>(count, 1, 8)); }

std::optional<long long> storedInteger(const QVariant& value) {
    // The stored type is checked because QVariant would convert more than integers: a string or
    // boolean under the key is ignored, and the built-in count stands.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

// Shifting 64 random bits right by 33 leaves 31, so a drawn seed lies between 0 and 2147483647 and
// is not negative.
std::int64_t drawnSeed() { return static_cast<std::int64_t>(QRandomGenerator::system()->generate64() >> 33); }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// The resolved denoise of the template's values, when it is a decimal.
std::optional<double> resolvedDenoise(const WorkflowTemplate& t, const GenerationValues& values) {
    const TemplateParameter* p = t.denoiseParameter();
    if (!p) return std::nullopt;
    // Resolved on a copy, so asking for the denoise does not change the form's values.
    const GenerationValues resolved = t.resolvedValues(values);
    const auto it = resolved.find(p->id);
    // No readable decimal gives no result, and the two callers differ on that:
    // applyStartingImageDenoise then writes its own value, while restoreTemplateDenoise leaves the
    // form alone.
    if (it == resolved.end() || !it->second.asDouble()) return std::nullopt;
    return *it->second.asDouble();
}

}  // namespace

// What a worker thread read of a starting image.
struct GenerationPanelViewModel::ReadOutcome {
    std::optional<StartingImageSelection> selection;
    std::string failure;  // the reason, when there is no selection
};

GenerationPanelViewModel::GenerationPanelViewModel(Dependencies d, QObject* parent)
    : QObject(parent),
      comfyUI_(std::move(d.comfyUI)),
      generationService_(d.generationService),
      loadTemplates_(std::move(d.loadTemplates)),
      appDefaults_(d.appDefaults),
      matchLocalModel_(std::move(d.matchLocalModel)),
      reuseInLocalForm_(std::move(d.reuseInLocalForm)),
      saveDebouncer_(std::make_unique<SaveDebouncer>(d.clock)) {
    // Assigned directly and not through setImageCount, which would write the setting back and emit
    // a signal during construction.
    if (const auto stored = storedInteger(defaults().value(imageCountKey))) imageCount_ = clampedCount(*stored);
    if (d.templateRead) {
        // The future is shared because two closures need it: one takes the result, the other asks
        // whether it has finished. They replace any loadTemplates function that was passed in.
        auto read = std::make_shared<QFuture<std::vector<WorkflowTemplate>>>(std::move(*d.templateRead));
        loadTemplates_ = [read] { return read->result(); };
        templatesReady_ = [read] { return read->isFinished(); };
        // Checked on this thread, not on the thread that ends the read: the model may be going meanwhile.
        thenQueued(*read, this, [this](const std::vector<WorkflowTemplate>&) { loadTemplatesIfNeeded(); });
    }
    local_ = d.makeLocal();
    // The closure is handed to the local model, which may call it later; the QPointer turns a call
    // after this object is gone into "no image".
    QPointer<GenerationPanelViewModel> self(this);
    local_->setStartingImageSource([self]() -> std::optional<StartingImageSelection> {
        if (!self) return std::nullopt;
        return self->startingImage_;
    });
    // String-based connect looks up the signal by name at run time, so any QObject with
    // flushPendingSaves() will do. A renamed signal or slot shows up only as a run-time warning,
    // not as a build error.
    if (d.flushNotifier) connect(d.flushNotifier, SIGNAL(flushPendingSaves()), this, SLOT(flush()));
}

GenerationPanelViewModel::~GenerationPanelViewModel() {
    // A debounced save still pending when the window closes is written now.
    flush();
}

// ---- lifecycle ----

void GenerationPanelViewModel::startObserving() {
    // A second call would connect the signals twice and so emit changed twice for one event.
    if (hasStartedObserving_) return;
    hasStartedObserving_ = true;
    local_->startObserving();
    connect(local_.get(), &LocalGenerationPanelModel::changed, this, &GenerationPanelViewModel::changed);
    connect(comfyUI_.get(), &ComfyUIPanelBackend::changed, this, &GenerationPanelViewModel::changed);
    if (generationService_) {
        // The starting summary is taken before connecting, so the first jobsChanged is already
        // compared with something.
        lastSummary_ = JobsSummary(generationService_->jobs());
        connect(generationService_, &GenerationService::jobsChanged, this, [this] {
            JobsSummary summary(generationService_->jobs());
            // Job updates that leave the summary equal are dropped here, so the panel is not
            // redrawn for them.
            if (lastSummary_ && summary == *lastSummary_) return;
            lastSummary_ = std::move(summary);
            emit changed();
        });
    }
}

void GenerationPanelViewModel::setProject(const QUuid& projectID, const std::vector<GenerationBackendID>& available) {
    projectID_ = projectID;
    local_->setProjectID(projectID);
    // The project is set even when no backend is available; only the choice of a backend is
    // skipped.
    if (available.empty()) return;
    // Candidates in order of preference: the project's stored backend, the current one, then
    // ComfyUI. If none is available, the first available backend is taken.
    std::vector<GenerationBackendID> candidates;
    const QVariant stored = defaults().value(ProjectScopedDefaults::scopedKey(backendKey, projectID));
    if (stored.typeId() == QMetaType::QString)
        if (const auto raw = generationBackendFromRaw(stored.toString().toStdString())) candidates.push_back(*raw);
    candidates.push_back(backend_);
    candidates.push_back(GenerationBackendID::comfyUI);
    GenerationBackendID chosen = available.front();
    for (GenerationBackendID candidate : candidates)
        if (contains(available, candidate)) {
            chosen = candidate;
            break;
        }
    // The choice is not stored. If the project prefers local generation and only ComfyUI is
    // available today, the stored preference still counts next time.
    if (chosen != backend_) {
        backend_ = chosen;
        emit changed();
    }
}

bool GenerationPanelViewModel::loadTemplatesIfNeeded(bool waitForRead) {
    // Templates are loaded once; a load that came back empty is tried again on the next call.
    if (!templates_.empty() || !loadTemplates_) return false;
    // Without waitForRead, an unfinished read returns false at once and the continuation set up in
    // the constructor calls again. With it, result() blocks this thread until the read ends.
    if (!waitForRead && templatesReady_ && !templatesReady_()) return false;
    // The templates have to be in place first, since restoreSelectedTemplate looks up the stored
    // id among them.
    setTemplates(loadTemplates_());
    restoreSelectedTemplate();
    return true;
}

// ---- backend ----

void GenerationPanelViewModel::saveBackend(GenerationBackendID backend) {
    backend_ = backend;
    // Before a project is set there is no key to store under, so the choice lasts only in memory.
    if (projectID_)
        defaults().setValue(ProjectScopedDefaults::scopedKey(backendKey, *projectID_),
                            QString::fromUtf8(rawValue(backend).data()));
    emit changed();
}

void GenerationPanelViewModel::updateBackend(bool localAvailable, bool comfyUIEnabled) {
    // Moves only away from a backend that is off to one that is on; with both off nothing changes.
    // Like setProject, it leaves the stored choice alone, so a temporary loss does not overwrite
    // what the user picked.
    if (backend_ == GenerationBackendID::comfyUI && localAvailable && !comfyUIEnabled) {
        backend_ = GenerationBackendID::localMLX;
        emit changed();
    } else if (backend_ == GenerationBackendID::localMLX && !localAvailable && comfyUIEnabled) {
        backend_ = GenerationBackendID::comfyUI;
        emit changed();
    }
}

std::vector<GenerationBackendID> GenerationPanelViewModel::availableBackends(bool comfyUIEnabled) const {
    std::vector<GenerationBackendID> list;
    // Local generation is listed first, and the order matters: setProject and chooseBackend fall
    // back to the first entry of the list they are given.
    if (local_->availability() == LocalGenerationAvailability::available) list.push_back(GenerationBackendID::localMLX);
    if (comfyUIEnabled) list.push_back(GenerationBackendID::comfyUI);
    return list;
}

bool GenerationPanelViewModel::needsLocalSetup(bool comfyUIEnabled) const {
    // With ComfyUI on there is another way to generate, so a missing local model does not call for
    // setup here.
    if (comfyUIEnabled) return false;
    return local_->availability() != LocalGenerationAvailability::available || !local_->hasReadyModel();
}

bool GenerationPanelViewModel::showsSetup(bool comfyUIEnabled) const {
    if (needsLocalSetup(comfyUIEnabled)) return true;
    // Covers the case needsLocalSetup passes over: ComfyUI is on, but the user is on the local
    // backend and it has no model ready.
    return backend_ == GenerationBackendID::localMLX &&
           local_->availability() == LocalGenerationAvailability::available && !local_->hasReadyModel();
}

// ---- templates and values ----

void GenerationPanelViewModel::setTemplates(std::vector<WorkflowTemplate> templates) {
    // Replacing the vector invalidates pointers from selectedTemplate(), so callers must not keep
    // one across this call.
    templates_ = std::move(templates);
    emit changed();
}

const WorkflowTemplate* GenerationPanelViewModel::selectedTemplate() const {
    if (!selectedTemplateID_) return nullptr;
    // The id can name a template that is not loaded, which gives null just as having no selection
    // does; callers test for both at once.
    for (const WorkflowTemplate& t : templates_)
        if (t.id == *selectedTemplateID_) return &t;
    return nullptr;
}

void GenerationPanelViewModel::setSelectedTemplateID(std::optional<std::string> id) {
    // Choosing the same template again must not reload its values, or edits still waiting to be
    // saved would be replaced by the stored ones.
    if (id == selectedTemplateID_) return;
    const std::optional<std::string> previous = std::move(selectedTemplateID_);
    // The new id has to be in place before templateSwitched, which stores it and loads its values,
    // while the old id is passed along for the final save.
    selectedTemplateID_ = std::move(id);
    templateSwitched(previous);
    emit changed();
}

void GenerationPanelViewModel::restoreSelectedTemplate() {
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    if (const auto stored = scoped.string(selectedTemplateKey)) {
        const std::string id = stored->toStdString();
        // A stored id whose template is no longer there is passed over, and the first template is
        // selected instead.
        if (std::any_of(templates_.begin(), templates_.end(), [&](const auto& t) { return t.id == id; })) {
            setSelectedTemplateID(id);
            return;
        }
    }
    if (!templates_.empty()) setSelectedTemplateID(templates_.front().id);
}

void GenerationPanelViewModel::templateSwitched(const std::optional<std::string>& previous) {
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    scoped.set(selectedTemplateID_ ? std::optional<QVariant>(QString::fromStdString(*selectedTemplateID_)) : std::nullopt,
               selectedTemplateKey);
    // The pending save reads selectedTemplateID_ when it fires, which by now is the new template.
    // It is dropped, and the old values are written directly below.
    saveDebouncer_->cancel();
    // The values still belong to the template being left.
    if (previous) saveValues(*previous);
    // Replaces parameterValues_, so it has to come after the save above; the other way round, the
    // new template's values would be stored under the old id.
    restoreValues(selectedTemplateID_);
    // Messages are keyed to the old template's parameters, and restoring does not pass through
    // valuesChanged, which would clear them.
    validationErrors_.clear();
    // The image stays set across a switch, so the new template's denoise has to be brought in line
    // with it.
    if (startingImage_) applyStartingImageDenoise();
}

void GenerationPanelViewModel::restoreValues(const std::optional<std::string>& id) {
    // While this is set, restoreTemplateDenoise assigns directly and valuesChanged does nothing,
    // so loading values does not schedule a save of what was just read.
    isRestoring_ = true;
    if (!id) {
        parameterValues_.clear();
        isRestoring_ = false;
        return;
    }
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    std::optional<GenerationValues> decoded;
    if (const auto data = scoped.data(QString::fromUtf8(paramsKeyPrefix) + QString::fromStdString(*id))) {
        try {
            const AnyCodableValue value = AnyCodableValue::fromJSON(nlohmann::json::parse(data->toStdString()));
            // Valid JSON that is not a dictionary leaves decoded empty and so also ends in the
            // defaults.
            if (const auto* map = value.asDictionary()) decoded = *map;
        } catch (const std::exception&) {
            // Stored values that do not decode give the template's defaults.
        }
    }
    parameterValues_ = decoded ? std::move(*decoded) : defaultParameterValues(*id);
    // Saved values may still hold a denoise below 1 from a time when a starting image was set.
    // Without an image, it goes back to the template's default.
    if (!startingImage_)
        for (const WorkflowTemplate& t : templates_)
            if (t.id == *id) restoreTemplateDenoise(t);
    isRestoring_ = false;
}

GenerationValues GenerationPanelViewModel::defaultParameterValues(const std::string& templateID) const {
    GenerationValues values;
    for (const WorkflowTemplate& t : templates_) {
        if (t.id != templateID) continue;
        for (const TemplateParameter& p : t.parameters) {
            // Only seeds get an entry, as they need a fresh number and a mode; other parameters
            // are left out of the map.
            if (p.type.kind() != ParameterType::Kind::seed) continue;
            values[p.id] = AnyCodableValue(drawnSeed());
            // The mode is stored beside the seed under the parameter's id plus "_mode": "random"
            // here, "fixed" when a recorded seed is reused.
            values[p.id + "_mode"] = AnyCodableValue("random");
        }
        break;
    }
    return values;
}

void GenerationPanelViewModel::setParameterValues(GenerationValues values) {
    parameterValues_ = std::move(values);
    // Called after the assignment, so old messages are cleared and the save is scheduled for the
    // new values. The changed signal comes last, when both are done.
    valuesChanged();
    emit changed();
}

void GenerationPanelViewModel::setParameterValue(const std::string& id, AnyCodableValue value) {
    // Edits a copy and hands over the whole map, so a single field takes the same path as a full
    // replacement.
    GenerationValues values = parameterValues_;
    values[id] = std::move(value);
    setParameterValues(std::move(values));
}

void GenerationPanelViewModel::valuesChanged() {
    if (isRestoring_) return;
    validationErrors_.clear();
    scheduleSave();
}

void GenerationPanelViewModel::scheduleSave() {
    QPointer<GenerationPanelViewModel> self(this);
    saveDebouncer_->schedule([self] {
        // Template and values are read when the timer fires, not when it was set, so a burst of
        // edits is stored once in its final form.
        if (self && self->selectedTemplateID_) self->saveValues(*self->selectedTemplateID_);
    });
}

bool GenerationPanelViewModel::hasPendingSave() const { return saveDebouncer_->isPending(); }

void GenerationPanelViewModel::saveValues(const std::string& templateID) {
    std::string text;
    try {
        // Writes the current parameterValues_ under the given id, so the caller must make sure
        // they belong to that template. The JSON library throws on text that is not valid UTF-8.
        text = AnyCodableValue(AnyCodableValue::Dictionary(parameterValues_.begin(), parameterValues_.end())).toJSON().dump();
    } catch (const std::exception&) {
        return;  // values that cannot be encoded are not saved
    }
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    scoped.set(QVariant(QByteArray::fromStdString(text)), QString::fromUtf8(paramsKeyPrefix) + QString::fromStdString(templateID));
}

void GenerationPanelViewModel::flush() {
    // Cancelling tells whether a save was waiting. If none was, nothing is written, so repeated
    // calls, as from the notifier and then the destructor, cost nothing.
    if (!saveDebouncer_->cancel()) return;
    if (selectedTemplateID_) saveValues(*selectedTemplateID_);
}

// ---- image count and messages ----

void GenerationPanelViewModel::setImageCount(int count) {
    const int clamped = clampedCount(count);
    // Stored before the equality test, so a clamped count is written even if it equals the one in
    // memory.
    defaults().setValue(imageCountKey, QVariant::fromValue<qlonglong>(clamped));
    if (clamped == imageCount_) return;
    imageCount_ = clamped;
    emit changed();
}

void GenerationPanelViewModel::setError(std::optional<std::string> error) {
    // An unchanged text emits nothing, so callers can set or clear messages freely without causing
    // redraws.
    if (error == error_) return;
    error_ = std::move(error);
    emit changed();
}

void GenerationPanelViewModel::setNotice(std::optional<std::string> notice) {
    if (notice == notice_) return;
    notice_ = std::move(notice);
    emit changed();
}

void GenerationPanelViewModel::setSource(std::optional<GenerationSource> source) {
    if (source == source_) return;
    source_ = std::move(source);
    emit changed();
}

// ---- submission ----

void GenerationPanelViewModel::submit(const QUuid& projectID, const std::optional<std::string>& outputSubfolder,
                                      std::optional<int> count) {
    setNotice(std::nullopt);
    // A count passed in applies to this run only and leaves imageCount_ as it is; it is clamped as
    // well, so 12 becomes 8.
    const int images = clampedCount(count.value_or(imageCount_));
    if (backend_ == GenerationBackendID::localMLX) {
        local_->submit(projectID, outputSubfolder, images);
        return;
    }
    runComfyUIBatch(projectID, outputSubfolder, images);
}

bool GenerationPanelViewModel::canGenerate() const {
    return backend_ == GenerationBackendID::localMLX ? local_->canGenerate() : comfyUICanGenerate();
}

std::optional<std::string> GenerationPanelViewModel::validationMessage() const {
    return backend_ == GenerationBackendID::localMLX ? local_->validationError() : comfyUIValidationMessage();
}

bool GenerationPanelViewModel::isSubmitting() const {
    if (backend_ == GenerationBackendID::comfyUI) return comfyUIIsSubmitting_;
    // For the local backend, the time spent preparing the starting image is what counts as
    // submitting.
    if (backend_ == GenerationBackendID::localMLX) return local_->isPreparingStartingImage();
    return false;
}

QFuture<void> GenerationPanelViewModel::cancelAll() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    if (!generationService_) {
        // Without a service there is nothing to cancel, but the future still finishes, so a caller
        // waiting on it is not left hanging.
        promise->finish();
        return done;
    }
    // The live jobs as they are now, the last first; jobs added later are not cancelled.
    std::vector<QUuid> ids;
    for (const GenerationJob& job : activeJobs(generationService_->jobs())) ids.push_back(job.id);
    // Reverses the order activeJobs gives: jobs A, B, C are cancelled as C, B, A.
    std::reverse(ids.begin(), ids.end());
    auto remaining = std::make_shared<std::vector<QUuid>>(std::move(ids));
    // The step function lives on the heap because it has to call itself from a later continuation,
    // after cancelAll has returned.
    auto next = std::make_shared<std::function<void()>>();
    QPointer<GenerationService> service(generationService_);
    *next = [promise, remaining, next, service, this]() {
        // The QPointer covers a service destroyed between two steps: the chain then ends and the
        // future finishes with jobs left in the list.
        if (remaining->empty() || !service) {
            promise->finish();
            *next = nullptr;  // breaks the cycle
            return;
        }
        const QUuid id = remaining->front();
        remaining->erase(remaining->begin());
        // The next job is taken up only when this cancel has completed, so the jobs go one at a
        // time. The continuation runs in this object's thread.
        service->cancel(id).then(this, [next] {
            if (*next) (*next)();
        });
    };
    (*next)();
    return done;
}

std::optional<GenerationJob> GenerationPanelViewModel::currentFailure(const QUuid& projectID) const {
    if (!generationService_) return std::nullopt;
    return vardel::currentFailure(generationService_->jobs(), projectID);
}

// ---- ComfyUI form ----

bool GenerationPanelViewModel::comfyUICanGenerate() const {
    // Kept in a local for the whole check, because the form state carries only a raw pointer to
    // the lists.
    const auto lists = comfyUI_->modelLists();
    return vardel::comfyUICanGenerate(
        {selectedTemplate(), &parameterValues_, comfyUIIsSubmitting_, startingImageProblem(), comfyUI_->isConnected(), lists.get()});
}

std::optional<std::string> GenerationPanelViewModel::comfyUIValidationMessage() const {
    const auto lists = comfyUI_->modelLists();
    return vardel::comfyUIValidationMessage(
        {selectedTemplate(), &parameterValues_, comfyUIIsSubmitting_, startingImageProblem(), comfyUI_->isConnected(), lists.get()});
}

TemplateLevels GenerationPanelViewModel::templateLevels() const { return vardel::templateLevels(selectedTemplate()); }

TemplateMessages GenerationPanelViewModel::displayedValidationErrors() const {
    // The shared pointer returned by modelLists() is a temporary that lives until the end of this
    // statement, long enough for the call that reads through it.
    return vardel::displayedValidationErrors(validationErrors_, selectedTemplate(), comfyUI_->isConnected(),
                                             parameterValues_, *comfyUI_->modelLists());
}

std::optional<std::string> GenerationPanelViewModel::advancedSummary() const {
    return vardel::advancedSummary(templateLevels(), displayedValidationErrors());
}

// ---- starting image ----

void GenerationPanelViewModel::setStartingImage(std::optional<StartingImageSelection> selection) {
    // The local form reads the starting image through its source: it is told first.
    emit local_->changed();
    startingImage_ = std::move(selection);
    emit changed();
}

std::optional<std::string> GenerationPanelViewModel::startingImageProblem() const {
    const WorkflowTemplate* t = selectedTemplate();
    // Having no template chosen is not a problem of the image; the form checks report that case
    // themselves.
    if (!startingImage_ || !t || canTakeStartingImage(*t)) return std::nullopt;
    return StartingImageError::unsupportedTemplate(t->name).description();
}

std::optional<comfy::StartingImageSource> GenerationPanelViewModel::comfyUIStartingImage() const {
    const WorkflowTemplate* t = selectedTemplate();
    // The opposite test to startingImageProblem: an image the template cannot take is withheld
    // from the source and reported there.
    if (!startingImage_ || !t || !canTakeStartingImage(*t)) return std::nullopt;
    return comfy::StartingImageSource{startingImage_->url, startingImage_->name};
}

void GenerationPanelViewModel::applyStartingImageDenoise() {
    const WorkflowTemplate* t = selectedTemplate();
    if (!t || !canTakeStartingImage(*t)) return;
    const auto denoise = resolvedDenoise(*t, parameterValues_);
    // A denoise already below 1 is left alone, so 0.6 stays. A value of 1 or more, or none that
    // can be read, is replaced by startingImageDenoise.
    if (denoise && *denoise < 1) return;
    GenerationValues values = parameterValues_;
    // The parameter is used without a null check, which relies on canTakeStartingImage accepting
    // only templates that have a denoise parameter.
    values[t->denoiseParameter()->id] = AnyCodableValue(startingImageDenoise);
    setParameterValues(std::move(values));
}

void GenerationPanelViewModel::restoreTemplateDenoise(const WorkflowTemplate& t) {
    if (!canTakeStartingImage(t)) return;
    const auto denoise = resolvedDenoise(t, parameterValues_);
    // The counterpart for a form without an image: any denoise below 1 goes back to the template's
    // default, including one the user typed.
    if (!denoise || *denoise >= 1) return;
    GenerationValues values = parameterValues_;
    values[t.denoiseParameter()->id] = t.denoiseParameter()->defaultValue;
    // Called from restoreValues, the new map is assigned directly, so no save is scheduled and no
    // signal goes out while the values are only half restored.
    if (isRestoring_) {
        parameterValues_ = std::move(values);
        return;
    }
    setParameterValues(std::move(values));
}

QFuture<void> GenerationPanelViewModel::readStartingImage(const std::filesystem::path& url, const std::string& name,
                                                          Target target, std::optional<GenerationBackendID> switchTo) {
    // Each read takes a new number, and the callback compares it with the latest. If B is chosen
    // while A is still being read, A's result is dropped even if it arrives last.
    const std::uint64_t generation = ++readGeneration_;
    // A counter and not a flag, because reads can overlap; the callback lowers it for dropped and
    // failed reads as well.
    ++readingStartingImage_;
    emit changed();
    // A file on a slow or dead mount must not hold the window: the header and the thumbnail are
    // read on a worker thread, and the result comes back to the GUI thread.
    QFuture<ReadOutcome> read = runHandedOver([url, name]() -> ReadOutcome {
        try {
            // Throws when the file cannot serve as a starting image, which ends in the failure
            // text before any pixels are decoded.
            const auto [width, height] = LocalStartingImage::checkedPixelSize(url);
            QImageReader reader(QString::fromStdString(url.string()));
            reader.setAutoTransform(true);
            const QSize size = reader.size();
            // Only larger images are scaled, and before decoding: 4000 × 3000 becomes 256 × 192,
            // while a 200 × 100 image keeps its size. The selection still carries the full width
            // and height.
            if (size.isValid() && std::max(size.width(), size.height()) > 256)
                reader.setScaledSize(size.scaled(256, 256, Qt::KeepAspectRatio));
            // If decoding fails, read() returns a null image and not an exception, so the
            // selection is still made, just without a thumbnail.
            StartingImageSelection selection{QUuid::createUuid(), url, name, width, height, reader.read()};
            return {std::move(selection), {}};
        } catch (const StartingImageError& e) {
            return {std::nullopt, e.description()};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        }
    });
    QPointer<GenerationPanelViewModel> self(this);
    return thenQueued(read, this, [self, generation, target, switchTo, name](ReadOutcome outcome) {
        // Tested before any member is used, since the panel may have closed while the file was
        // being read.
        if (!self) return;
        --self->readingStartingImage_;
        // A newer choice, or a removal, came first: this result is dropped.
        if (generation != self->readGeneration_) {
            emit self->changed();
            return;
        }
        if (!outcome.selection) {
            const std::string text = name + " cannot be used as a starting image. " + outcome.failure;
            // The refusal appears where the choice was made: the local form's error, the ComfyUI
            // form's error, or the panel's notice when the image came from elsewhere.
            if (target == Target::localChooser) self->local_->setError(text);
            else if (target == Target::comfyUI && !switchTo) self->setError(text);
            else self->setNotice(text);
            emit self->changed();
            return;
        }
        self->takeStartingImage(std::move(*outcome.selection), target);
        // The backend is switched only once the image is in place, so a file that fails to read
        // leaves the user on the backend they had.
        if (switchTo && *switchTo != self->backend_) self->saveBackend(*switchTo);
        emit self->changed();
    });
}

void GenerationPanelViewModel::takeStartingImage(StartingImageSelection selection, Target target) {
    // Copied out first, because the selection is moved from on the next line and the local form
    // still needs its size.
    const std::int64_t width = selection.width, height = selection.height;
    setStartingImage(std::move(selection));
    setNotice(std::nullopt);
    if (target == Target::comfyUI) {
        setError(std::nullopt);
        // Needs the image's template check and the current values only, but goes after the old
        // error is cleared so the form ends up consistent.
        applyStartingImageDenoise();
    } else {
        // A refusal of the file chosen before no longer stands once a good one is in place.
        if (target == Target::localChooser) local_->setError(std::nullopt);
        local_->startingImageDidChange(width, height);
    }
}

QFuture<void> GenerationPanelViewModel::useAsStartingImage(const std::optional<std::filesystem::path>& url,
                                                           const std::string& name,
                                                           const std::vector<GenerationBackendID>& available) {
    if (available.empty()) {
        setNotice("A starting image needs local generation on this computer or a ComfyUI server. Turn on ComfyUI in "
                  "Settings to use one.");
        return QtFuture::makeReadyFuture();
    }
    if (!url) {
        setNotice(name + " cannot be used as a starting image: its file is missing or cannot be accessed.");
        return QtFuture::makeReadyFuture();
    }
    GenerationBackendID target = GenerationBackendID::comfyUI;
    const WorkflowTemplate* t = selectedTemplate();
    // ComfyUI is kept if it is in use and its template can take an image; otherwise local
    // generation is preferred. With only ComfyUI available it stays the target, even if its
    // template cannot take the image.
    if (backend_ == GenerationBackendID::comfyUI && contains(available, GenerationBackendID::comfyUI) && t &&
        canTakeStartingImage(*t))
        target = GenerationBackendID::comfyUI;
    else if (contains(available, GenerationBackendID::localMLX))
        target = GenerationBackendID::localMLX;
    // The target is also passed as the backend to switch to, so the panel shows the form that
    // received the image.
    return readStartingImage(*url, name, target == GenerationBackendID::localMLX ? Target::local : Target::comfyUI, target);
}

QFuture<void> GenerationPanelViewModel::chooseStartingImage(const std::filesystem::path& url) {
    // No backend to switch to is given, as the user is choosing within the ComfyUI form; a refusal
    // therefore goes to that form's error.
    return readStartingImage(url, url.filename().string(), Target::comfyUI, std::nullopt);
}

QFuture<void> GenerationPanelViewModel::chooseLocalStartingImage(const std::filesystem::path& url) {
    return readStartingImage(url, url.filename().string(), Target::localChooser, std::nullopt);
}

void GenerationPanelViewModel::removeStartingImage() {
    ++readGeneration_;  // a read still under way no longer lands
    // Noted before the image is cleared. Without an image to remove, a denoise the user has set is
    // not reset.
    const bool hadImage = startingImage_.has_value();
    setStartingImage(std::nullopt);
    if (hadImage)
        if (const WorkflowTemplate* t = selectedTemplate()) restoreTemplateDenoise(*t);
}

void GenerationPanelViewModel::restoreStartingImage(std::optional<StartingImageSelection> selection) {
    // Also overrides a read still under way, so the image put back is not replaced a moment later.
    // Unlike a fresh choice, this does not touch the denoise.
    ++readGeneration_;
    setStartingImage(std::move(selection));
}

// ---- reuse of a file's settings ----

bool GenerationPanelViewModel::applySettingsRequest(const GenerationSettingsRequest& request,
                                                    const std::vector<GenerationBackendID>& available) {
    setSource(std::nullopt);
    // The image, count and backend are copied before anything changes, because the steps below
    // overwrite them and a failure has to put them back.
    const std::optional<StartingImageSelection> image = startingImage_;
    const int count = imageCount_;
    const GenerationBackendID previousBackend = backend_;
    // The raw stored value is kept too, since saveBackend overwrites it; an invalid QVariant means
    // the project had no stored choice.
    const QVariant storedBackend =
        projectID_ ? defaults().value(ProjectScopedDefaults::scopedKey(backendKey, *projectID_)) : QVariant();
    // With no backend available the reuse is bound to fail, so the image and the count are not
    // disturbed for it.
    if (!available.empty()) {
        removeStartingImage();
        setImageCount(1);
    }
    if (applyFileSettings(request.settings, request.source.fileName, available)) {
        setSource(request.source);
        return true;
    }
    if (!startingImage_ && image) restoreStartingImage(image);
    setImageCount(count);
    // A reuse that failed leaves the backend as it was, stored choice included.
    if (backend_ != previousBackend) {
        backend_ = previousBackend;
        if (projectID_) {
            const QString key = ProjectScopedDefaults::scopedKey(backendKey, *projectID_);
            // A key that did not exist before is removed again, so the project goes back to having
            // no stored preference and does not gain one.
            if (storedBackend.isValid()) defaults().setValue(key, storedBackend);
            else defaults().remove(key);
        }
        emit changed();
    }
    return false;
}

GenerationBackendID GenerationPanelViewModel::chooseBackend(const MediaGenerationSettings& settings, bool localModelMatched,
                                                            const std::vector<GenerationBackendID>& available) const {
    // Order of preference: a matched local model, then ComfyUI if it lists the recorded model,
    // then the backend in use, then the first one given. The list must not be empty, because of
    // the final front().
    if (localModelMatched && contains(available, GenerationBackendID::localMLX)) return GenerationBackendID::localMLX;
    if (contains(available, GenerationBackendID::comfyUI) && settings.model) {
        const auto lists = comfyUI_->modelLists();
        // Checkpoints and diffusion models are searched together, since the recorded name does not
        // say which of the two it is.
        std::vector<std::string> names = lists->availableCheckpoints;
        names.insert(names.end(), lists->availableDiffusionModels.begin(), lists->availableDiffusionModels.end());
        if (matchingModelName(*settings.model, names)) return GenerationBackendID::comfyUI;
    }
    if (contains(available, backend_)) return backend_;
    return available.front();
}

bool GenerationPanelViewModel::applyFileSettings(const MediaGenerationSettings& settings, const std::string& fileName,
                                                 const std::vector<GenerationBackendID>& available) {
    if (available.empty()) {
        setNotice("Turn on ComfyUI in Settings, or use a computer that supports local generation, to use these settings.");
        return false;
    }
    std::optional<std::string> matched;
    if (settings.model && matchLocalModel_) matched = matchLocalModel_(*settings.model);
    // Without the local form's reuse, a file's settings can only go to ComfyUI.
    const bool localReusable = static_cast<bool>(reuseInLocalForm_);
    // The choice is made from this reduced list, so local generation can be chosen only when there
    // is a function to apply the settings. The full list is still used for the notes.
    std::vector<GenerationBackendID> usable = available;
    if (!localReusable) std::erase(usable, GenerationBackendID::localMLX);
    if (usable.empty()) {
        setNotice("Turn on ComfyUI in Settings, or use a computer that supports local generation, to use these settings.");
        return false;
    }
    const GenerationBackendID chosen = chooseBackend(settings, matched.has_value(), usable);
    std::vector<std::string> leading;
    // Held for the rest of the method, so the reference below stays valid even if the backend
    // replaces its lists meanwhile.
    const auto shared = comfyUI_->modelLists();
    const ServerModelLists& lists = *shared;
    if (matched && chosen != GenerationBackendID::localMLX) {
        // A match exists only if the settings name a model, so settings.model can be read here
        // without a test.
        leading.push_back("Its model (" + *settings.model + ") runs on this computer, which is not available.");
    } else if (chosen == GenerationBackendID::localMLX && !matched && settings.model &&
               contains(available, GenerationBackendID::comfyUI) && lists.availableCheckpoints.empty() &&
               lists.availableDiffusionModels.empty()) {
        leading.push_back("ComfyUI is not connected, so its models could not be checked; connect it and use the settings "
                          "again to match the model there.");
    }
    // Saved only when it differs, so a reuse that stays on the current backend does not store it
    // as the project's choice.
    if (chosen != backend_) saveBackend(chosen);

    if (chosen == GenerationBackendID::localMLX) {
        const MediaSettingsReport report = reuseInLocalForm_(settings, matched);
        std::vector<std::string> notes = leading;
        // The form holds the settings, but nothing can run them until a model is on this computer.
        if (!local_->hasReadyModel())
            notes.insert(notes.begin(), "No model is downloaded yet: download one before you generate with these settings.");
        notes.insert(notes.end(), report.notes.begin(), report.notes.end());
        const std::string destination = "This Computer (" + local_->selectedModel().displayName + ")";
        setNotice(settingsReuseSummary(fileName, destination, notes, report.kept));
        return true;
    }
    // Waits for a read still under way, because the settings need a template now and there is no
    // later moment to apply them.
    loadTemplatesIfNeeded(true);
    const WorkflowTemplate* t = selectedTemplate();
    if (!t) {
        setNotice("No ComfyUI template is available to receive these settings. Choose one in the panel and try again.");
        return false;
    }
    ComfyUISettingsRestorer restorer = restoreComfyUISettings(
        settings, *t, parameterValues_,
        {lists.availableCheckpoints, lists.availableDiffusionModels, lists.availableSamplers, lists.availableSchedulers});
    // The restorer worked on a copy; this puts the result into the form and schedules its save.
    setParameterValues(std::move(restorer.values));
    std::vector<std::string> notes = leading;
    notes.insert(notes.end(), restorer.report.notes.begin(), restorer.report.notes.end());
    setNotice(settingsReuseSummary(fileName, "the " + t->name + " template", notes, restorer.report.kept));
    return true;
}

// ---- reuse of a history entry ----

bool GenerationPanelViewModel::reuseHistorySettings(const HistoryRunSettings& settings,
                                                    const std::vector<GenerationBackendID>& available) {
    // The source names the file whose settings are in the form, so it is cleared as soon as a
    // history entry is asked for.
    setSource(std::nullopt);
    if (!settings.backend) {
        setNotice("These settings come from a generator Vardel no longer has.");
        return false;
    }
    const GenerationBackendID entry = *settings.backend;
    if (entry == GenerationBackendID::localUpscale) {
        setNotice("Upscale settings cannot be reused in the generation panel.");
        return false;
    }
    // Entries are tied to the backend that made them: unlike a file's settings, they are refused
    // and not moved to another backend.
    if (!contains(available, entry)) {
        setNotice(entry == GenerationBackendID::localMLX ? "Local generation is not available on this computer."
                                                         : "Turn on ComfyUI in Settings to use these settings.");
        return false;
    }
    std::vector<std::string> notes;
    std::string failure;
    bool ok = false;
    if (entry == GenerationBackendID::localMLX) {
        const LocalReuseResult result = local_->applyReusedSettings(settings.templateID, settings.templateName, settings.values);
        ok = result.succeeded;
        notes = result.notes;
        failure = result.failure;
    } else {
        ok = restoreHistoryValues(settings, notes, failure);
    }
    if (!ok) {
        setNotice(failure);
        return false;
    }
    // Stored only after the values are in, so a refused entry leaves both the current backend and
    // the project's stored choice alone.
    saveBackend(entry);
    setNotice(notes.empty() ? std::nullopt : std::optional<std::string>(joined(notes, " ")));
    return true;
}

bool GenerationPanelViewModel::tryAgain(const HistoryRunSettings& settings,
                                        const std::vector<GenerationBackendID>& available, const QUuid& projectID,
                                        const std::optional<std::string>& outputSubfolder) {
    const bool usedStartingImage = settings.values.contains("sourceImage");
    const std::optional<StartingImageSelection> image = startingImage_;
    // Removing the image below can reset the denoise, so the values are copied beforehand to be
    // put back if the reuse fails.
    const GenerationValues values = parameterValues_;
    // The entry was made without an image, so one left in the form would give a different result.
    if (!usedStartingImage && startingImage_) removeStartingImage();
    if (!reuseHistorySettings(settings, available)) {
        // True only if the image was removed above; in other failures the form still holds it and
        // nothing needs to be put back.
        if (!startingImage_ && image) {
            emit changed();
            restoreStartingImage(image);
            setParameterValues(values);
        }
        return false;
    }
    // The image the entry used is not restored, so the run is not started and the user gets the
    // notice instead.
    if (usedStartingImage) {
        setNotice(std::string(tryAgainStartingImageNotice));
    } else if (canGenerate()) {
        // One image, whatever the panel's count. If the form cannot generate, the settings stay
        // applied and the call still returns true.
        submit(projectID, outputSubfolder, 1);
    }
    return true;
}

bool GenerationPanelViewModel::restoreHistoryValues(const HistoryRunSettings& settings, std::vector<std::string>& notes,
                                                    std::string& failure) {
    loadTemplatesIfNeeded(true);
    const WorkflowTemplate* found = nullptr;
    if (settings.templateID)
        for (const WorkflowTemplate& t : templates_)
            if (t.id == *settings.templateID) found = &t;
    if (!found) {
        failure = "The template it used (" + settings.templateName + ") is no longer available.";
        return false;
    }
    // Loads the values saved for that template, so entries the history lacks keep those and not
    // the previous template's.
    setSelectedTemplateID(found->id);
    const WorkflowTemplate* t = selectedTemplate();
    GenerationValues values = parameterValues_;
    std::vector<std::string> missing;
    for (const TemplateParameter& p : t->parameters) {
        const auto it = settings.values.find(p.id);
        if (it == settings.values.end()) {
            missing.push_back(p.label);
            continue;
        }
        values[p.id] = it->second;
        // The seed is set to fixed so the next image uses the recorded number; left on random, the
        // mode would not match what is being reused.
        if (p.type.kind() == ParameterType::Kind::seed) values[p.id + "_mode"] = AnyCodableValue("fixed");
    }
    if (!missing.empty()) notes.push_back("Not in this entry, so left as they were: " + joined(missing, ", ") + ".");
    // The recorded denoise was meant for an image that is not in the form. With an image set, the
    // recorded value stays and is checked below.
    if (settings.values.contains("sourceImage") && !startingImage_)
        if (const TemplateParameter* denoise = t->denoiseParameter()) {
            values[denoise->id] = denoise->defaultValue;
            notes.push_back("Denoise is the template's default, since the starting image it used is not restored.");
        }
    // Has to come before the denoise step, which reads and changes parameterValues_ and not this
    // local copy.
    setParameterValues(std::move(values));
    if (startingImage_) {
        const GenerationValues before = parameterValues_;
        applyStartingImageDenoise();
        // Comparing the maps shows whether the step changed anything: a recorded 1 is replaced and
        // noted, while a recorded 0.5 stays and adds no note.
        if (parameterValues_ != before)
            notes.push_back("Denoise is the starting image default, since 1 would ignore the image you have set.");
    }
    return true;
}

}  // namespace vardel

#include "moc_generation_panel_view_model.cpp"
