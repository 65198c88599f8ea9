/*
 * Keeps the chosen local model and its form values in step with the settings, and works out the
 * form's template, messages and size choices from them on demand. Edits go through publishValues,
 * which replaces the value map, signals, and arms the debounced save unless values are being
 * loaded. saveValues writes the current value map under a key made from a model id within the
 * current project's scope, and restoreValues reads it back. Since saveValues takes whatever values
 * and project are current, a switch of model or project has to save before it replaces either. The
 * status and validation methods store no result: each call reads the store and the value map
 * again.
 */
#include "Vardel/localform/local_generation_panel_model.h"

#include "Vardel/genfields/settings_reuse.h"

#include "Vardel/browsing/save_debouncer.h"
#include "Vardel/library/project_scoped_defaults.h"
#include "Vardel/localform/local_form_sizes.h"
#include "Vardel/localform/local_generation_panel_model_internal.h"
#include "Vardel/modelstore/local_model_store_error.h"

#include <QPointer>
#include <QSettings>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace vardel {

using namespace local_panel_internal;

namespace {

using comfyui::AnyCodableValue;
using Kind = LocalModelState::Kind;

// Returns 0 when the system gives no usable figure. memoryWarning then warns for every model,
// because 0 is below even the fixed reserve it adds. Both factors are widened before the
// multiplication so that the product is computed in 64 bits.
std::uint64_t systemPhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

QString paramsKey(const std::string& modelID) {
    return QString::fromLatin1(LocalGenerationPanelModel::paramsKeyPrefix) + QString::fromStdString(modelID);
}

// An empty text counts as blank, since all_of is true for an empty range. The unsigned char
// parameter matters: std::isspace is undefined for the negative values that bytes of non-ASCII
// UTF-8 text can have as plain char.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::string availabilityMessage(LocalGenerationAvailability availability) {
    switch (availability) {
    case LocalGenerationAvailability::available: return {};
    case LocalGenerationAvailability::requiresAppleSilicon:
        return LocalModelStoreError::description(LocalModelStoreError::Case::requiresAppleSilicon);
    case LocalGenerationAvailability::requiresNewerMacOS:
        return LocalModelStoreError::description(LocalModelStoreError::Case::requiresNewerMacOS);
    }
    // Reached only by a value outside the named cases; like available, it gives an empty text.
    return {};
}

std::string memoryByteCountText(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    // Starts one below "KB" because the first division moves it to index 0. 12,500,000,000 is
    // divided three times, ends at index 2 with 11.64 and reads "11.6 GB". The early return above
    // guarantees at least one division, so the index is never negative afterwards.
    int unit = -1;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Kilobytes are shown without decimals, larger units with one: 2,048 reads "2 KB" and
    // 1,572,864 reads "1.5 MB".
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Sorts each given setting into its accepted or its rejected field. A setting that was not given
// leaves both fields empty, so callers can tell "absent" from "out of range".
LocalRangeCheck LocalRangeCheck::of(const LocalModelDescriptor& model, std::optional<std::int64_t> steps,
                                    std::optional<ImageSize> size, std::optional<double> guidance) {
    LocalRangeCheck check;
    const auto& c = model.controls;
    if (steps) {
        if (*steps >= c.minimumSteps && *steps <= c.maximumSteps) check.acceptedSteps = static_cast<int>(*steps);
        else check.rejectedSteps = static_cast<int>(std::clamp<std::int64_t>(*steps, INT32_MIN, INT32_MAX));
    }
    if (size) {
        // A size has to equal one of the model's sizes exactly; no nearest size is looked for.
        if (std::find(c.sizes.begin(), c.sizes.end(), *size) != c.sizes.end()) check.acceptedSize = size;
        else check.rejectedSize = size;
    }
    // For a model without a guidance control, a given guidance is neither accepted nor rejected.
    // Infinite and NaN values are rejected where the control exists.
    if (guidance && c.guidance) {
        if (std::isfinite(*guidance) && *guidance >= c.guidance->minimum && *guidance <= c.guidance->maximum)
            check.acceptedGuidance = guidance;
        else check.rejectedGuidance = guidance;
    }
    return check;
}

// Chooses the model before restoring, as the values are stored per model. No project is set yet,
// so the id is read from the application's settings directly, and the id is assigned without a
// signal.
LocalGenerationPanelModel::LocalGenerationPanelModel(Dependencies d, QObject* parent)
    : QObject(parent),
      store_(d.store),
      localGeneration_(d.localGeneration),
      appDefaults_(d.appDefaults),
      physicalMemory_(d.physicalMemory.value_or(systemPhysicalMemory())),
      saveDebouncer_(std::make_unique<SaveDebouncer>(d.clock ? d.clock : FeedClock::system())) {
    std::optional<std::string> stored;
    if (const QVariant v = appDefaults_->value(QString::fromLatin1(modelIDKey)); v.typeId() == QMetaType::QString)
        stored = v.toString().toStdString();
    selectedModelID_ = resolveModelID(stored, store_->availableModels());
    restoreValues(selectedModelID_);
    // The notifier is known only as a QObject, so the connection is made by name at run time. That
    // is why flushPendingSave has to stay a slot with exactly this signature.
    if (d.flushNotifier)
        connect(d.flushNotifier, SIGNAL(flushPendingSaves()), this, SLOT(flushPendingSave()));
}

// The pending save is written here, while the value map still exists; this also needs appDefaults_
// to be alive. The debouncer's callback holds a plain this pointer, so nothing may stay scheduled
// past this point.
LocalGenerationPanelModel::~LocalGenerationPanelModel() {
    flushPendingSave();
    saveDebouncer_->cancel();
}

// Availability and observation.

LocalGenerationAvailability LocalGenerationPanelModel::availability() const {
    // The processor is checked first, so a computer that fails both checks reports the processor.
    if (!store_->isAppleSilicon()) return LocalGenerationAvailability::requiresAppleSilicon;
    if (!store_->hasWorkerRuntime()) return LocalGenerationAvailability::requiresNewerMacOS;
    return LocalGenerationAvailability::available;
}

// Makes states comparable without their progress. A download going from 10 MB to 20 MB gives equal
// maps, so startObserving sends no changed() for it, while a change from downloading to ready
// still differs.
std::map<std::string, LocalModelState> LocalGenerationPanelModel::statesWithoutProgress() const {
    auto states = store_->states();
    for (auto& [id, s] : states) {
        if (s.kind == Kind::downloading || s.kind == Kind::importing || s.kind == Kind::verifying ||
            s.kind == Kind::converting) {
            s.completedBytes = 0;
            s.totalBytes = 0;
        }
    }
    return states;
}

void LocalGenerationPanelModel::startObserving() {
    // A second call would connect everything again and send changed() twice for each event.
    if (hasStarted_) return;
    hasStarted_ = true;
    QPointer<LocalGenerationPanelModel> self(this);
    // The refresh is queued, so it runs from the event loop after the baselines below are taken
    // and the connections made. Changes it causes are therefore noticed.
    QMetaObject::invokeMethod(this, [self] {
        if (self) self->store_->refresh();
    }, Qt::QueuedConnection);
    lastStates_ = statesWithoutProgress();
    lastStorageBytes_ = store_->storageBytes();
    connect(store_, &LocalModelStoreReading::statesChanged, this, [this] {
        auto states = statesWithoutProgress();
        if (states == lastStates_) return;
        lastStates_ = std::move(states);
        Q_EMIT changed();
    });
    connect(store_, &LocalModelStoreReading::storageBytesChanged, this, [this] {
        const auto bytes = store_->storageBytes();
        if (bytes == lastStorageBytes_) return;
        lastStorageBytes_ = bytes;
        Q_EMIT changed();
    });
    // Unlike the two signals above, this one is passed on without comparing against a remembered
    // value.
    connect(store_, &LocalModelStoreReading::reservationChanged, this, [this] { Q_EMIT changed(); });
}

// Scope.

void LocalGenerationPanelModel::setProjectID(const std::optional<QUuid>& projectID) {
    if (projectID == projectID_) return;
    // Must come before projectID_ changes: saveValues builds its scope from projectID_, so a later
    // flush would store the old project's values under the new project.
    flushPendingSave();
    projectID_ = projectID;
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    std::optional<std::string> stored;
    if (auto text = scoped.string(QString::fromLatin1(modelIDKey))) stored = text->toStdString();
    const std::string id = resolveModelID(stored, store_->availableModels());
    // The flag makes setSelectedModelID only switch the id and signal. Without it, that call would
    // save the old project's values into the new scope and carry the old prompt over.
    isLoadingProject_ = true;
    setSelectedModelID(id);
    // Called here explicitly because setSelectedModelID does not restore while the flag is set,
    // and returns at once when both projects use the same model.
    restoreValues(id);
    isLoadingProject_ = false;
    Q_EMIT changed();
}

// Model choice.

std::string LocalGenerationPanelModel::resolveModelID(const std::optional<std::string>& stored,
                                                      const std::vector<LocalModelDescriptor>& models) {
    // A stored id is kept if it names an available model or an importable family. Any other id, or
    // none, gives way to the first available model: with models a and b, a stored "x" resolves to
    // a. With no models at all the result is an empty id.
    if (stored) {
        for (const auto& m : models)
            if (m.id == *stored) return *stored;
        if (ImportableModelFamily::familyWithID(*stored)) return *stored;
    }
    return models.empty() ? std::string() : models.front().id;
}

void LocalGenerationPanelModel::setSelectedModelID(const std::string& id) {
    if (id == selectedModelID_) return;
    const std::string previous = selectedModelID_;
    selectedModelID_ = id;
    // Slots that run here see the new id together with the previous model's values; those are
    // replaced further down.
    Q_EMIT selectedModelIDChanged();
    if (isLoadingProject_) {
        Q_EMIT changed();
        return;
    }
    // Copied now because restoreValues replaces the whole value map.
    std::optional<AnyCodableValue> prompt;
    if (auto it = parameterValues_.find("prompt"); it != parameterValues_.end()) prompt = it->second;
    // The scheduled callback reads selectedModelID_ when it fires, which is already the new id.
    // The pending save is dropped, and the values are written under the previous id instead.
    saveDebouncer_->cancel();
    saveValues(previous);
    // Has to follow saveValues(previous), which, with a project set, writes the previous id under
    // the project's model key. In the reverse order the previous model would stay recorded.
    ProjectScopedDefaults{projectID_, appDefaults_}.set(QVariant(QString::fromStdString(id)),
                                                         QString::fromLatin1(modelIDKey));
    restoreValues(id);
    // Goes through the normal edit path, so the carried prompt is also scheduled to be saved for
    // the new model.
    if (prompt) setParameterValue("prompt", *prompt);
    Q_EMIT changed();
}

// When the store has no descriptor for the selected id, the first available model stands in, or a
// default-constructed one if there is none. The returned id can therefore differ from
// selectedModelID_.
LocalModelDescriptor LocalGenerationPanelModel::selectedModel() const {
    if (auto d = store_->descriptor(selectedModelID_)) return *d;
    auto models = store_->availableModels();
    return models.empty() ? LocalModelDescriptor{} : models.front();
}

// The selected model can have a descriptor without being listed as available, so it is appended
// last to keep the current choice in the list.
std::vector<LocalModelDescriptor> LocalGenerationPanelModel::modelChoices() const {
    auto models = store_->availableModels();
    if (std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.id == selectedModelID_; }))
        models.push_back(selectedModel());
    return models;
}

LocalModelState LocalGenerationPanelModel::selectedModelState() const {
    const auto states = store_->states();
    const auto it = states.find(selectedModelID_);
    // A model the store has no state for is treated as not installed.
    return it == states.end() ? LocalModelState::notInstalled(0) : it->second;
}

bool LocalGenerationPanelModel::hasReadyModel() const {
    const auto states = store_->states();
    return std::any_of(states.begin(), states.end(), [](const auto& e) { return e.second.kind == Kind::ready; });
}

// Values.

void LocalGenerationPanelModel::publishValues(GenerationValues values, bool save) {
    // Values are in place before the signals go out, so slots read the new ones. There is no
    // comparison here: publishing equal values still signals. The two flags also keep edits that
    // slots make in reply, during a restore or project load, from scheduling a save.
    parameterValues_ = std::move(values);
    Q_EMIT parameterValuesChanged();
    Q_EMIT changed();
    if (save && !isRestoring_ && !isLoadingProject_) scheduleSave();
}

void LocalGenerationPanelModel::setParameterValues(GenerationValues values) {
    publishValues(std::move(values), true);
}

void LocalGenerationPanelModel::setParameterValue(const std::string& id, AnyCodableValue value) {
    auto values = parameterValues_;
    values[id] = std::move(value);
    publishValues(std::move(values), true);
}

namespace {

// A number typed into a field as the number it stands for; the text itself when it is none.
AnyCodableValue typedValue(const TemplateParameter& parameter, const AnyCodableValue& value) {
    const std::string* text = value.asString();
    if (!text) return value;
    switch (parameter.type.kind()) {
    case ParameterType::Kind::seed:
        if (const auto seed = seedValue(*text)) return AnyCodableValue(*seed);
        return value;
    case ParameterType::Kind::int_:
        if (const auto whole = integerValue(&value)) return AnyCodableValue(*whole);
        return value;
    case ParameterType::Kind::double_: {
        const auto first = text->find_first_not_of(" \t");
        const auto last = text->find_last_not_of(" \t");
        // Only spaces and tabs around the number are ignored: " 7.5 " becomes 7.5. Text of nothing
        // else stays text.
        if (first == std::string::npos) return value;
        double number = 0;
        const char* begin = text->data() + first;
        const char* end = text->data() + last + 1;
        const auto [stop, error] = std::from_chars(begin, end, number);
        // The number has to use up the whole trimmed text, so "7.5x" and "7,5" stay text.
        // from_chars also reads "inf" and "nan", which the finite check turns away.
        if (error != std::errc() || stop != end || !std::isfinite(number)) return value;
        return AnyCodableValue(number);
    }
    default:
        return value;
    }
}

}  // namespace

void LocalGenerationPanelModel::applyFieldEdit(const GenerationValues& edited, const std::vector<TemplateParameter>& shown) {
    // Starts from the current values, not the edited ones, so a value changed elsewhere since the
    // fields were filled survives unless its own parameter is shown.
    GenerationValues values = parameterValues_;
    const auto take = [&](const std::string& id, const TemplateParameter* parameter) {
        const auto found = edited.find(id);
        if (found == edited.end()) return;
        values.insert_or_assign(id, parameter ? typedValue(*parameter, found->second) : found->second);
    };
    for (const TemplateParameter& p : shown) {
        take(p.id, &p);
        if (p.type.kind() == ParameterType::Kind::seed) take(seedModeKey(p.id), nullptr);
    }
    // An edit that changes nothing sends no signal and does not restart the save delay.
    if (values != parameterValues_) publishValues(std::move(values), true);
}

void LocalGenerationPanelModel::scheduleSave() {
    saveDebouncer_->schedule([this] { saveValues(selectedModelID_); });
}

bool LocalGenerationPanelModel::hasPendingSave() const {
    return saveDebouncer_->isPending();
}

// Writes the values now in the form, so modelID has to be the model they belong to.
void LocalGenerationPanelModel::saveValues(const std::string& modelID) {
    QByteArray data;
    try {
        data = QByteArray::fromStdString(AnyCodableValue(AnyCodableValue::Dictionary(parameterValues_)).toJSON().dump());
    } catch (const std::exception&) {
        return;  // a value that does not encode (a text that is not UTF-8) is not written
    }
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    scoped.set(QVariant(data), paramsKey(modelID));
    // Records the model for the project along with its values. A project whose values were edited
    // without a model switch thus gets its own model id too.
    if (projectID_)
        appDefaults_->setValue(ProjectScopedDefaults::scopedKey(QString::fromLatin1(modelIDKey), *projectID_),
                               QString::fromStdString(modelID));
}

// Stored values replace the whole map and are not merged with the defaults; a missing seed mode is
// the one gap filled in. Missing data, broken JSON and JSON that is not an object all lead to the
// defaults. Nothing is written back.
void LocalGenerationPanelModel::restoreValues(const std::string& modelID) {
    isRestoring_ = true;
    std::optional<GenerationValues> restored;
    if (auto data = ProjectScopedDefaults{projectID_, appDefaults_}.data(paramsKey(modelID))) {
        try {
            const auto json = nlohmann::json::parse(data->toStdString());
            if (json.is_object()) {
                const AnyCodableValue value = AnyCodableValue::fromJSON(json);
                if (const auto* dictionary = value.asDictionary()) restored = *dictionary;
            }
        } catch (const std::exception&) {
            restored.reset();  // stored values that do not decode give way to the defaults
        }
    }
    if (restored) {
        // A stored size the model does not offer is dropped, as is any size when the store has no
        // descriptor for the model. selectedSize then falls back to the default size.
        if (const std::string* text = stringValue(*restored, "size")) {
            const auto model = store_->descriptor(modelID);
            if (!model || !size(*model, *text)) restored->erase("size");
        }
        if (!restored->count("seed_mode")) (*restored)["seed_mode"] = AnyCodableValue("fixed");
        publishValues(std::move(*restored), false);
    } else {
        publishValues(defaultValues(), false);
    }
    isRestoring_ = false;
}

void LocalGenerationPanelModel::flushPendingSave() {
    // cancel() reports whether a save was pending, so calling this repeatedly writes at most once
    // per scheduled save.
    if (saveDebouncer_->cancel()) saveValues(selectedModelID_);
}

// Status and checks.

std::optional<std::string> LocalGenerationPanelModel::statusMessage() const {
    // The first reason found wins, from what concerns the whole computer down to the selected
    // model. An empty result means generation is not held up by any of these, which canGenerate
    // relies on.
    if (const auto a = availability(); a != LocalGenerationAvailability::available) return availabilityMessage(a);
    if (auto message = startingImageModelMessage()) return message;
    const LocalModelDescriptor model = selectedModel();
    const LocalModelState state = selectedModelState();
    if (state.kind == Kind::verifying) return "Checking " + model.displayName + "'s files" + ellipsis;
    if (state.kind == Kind::converting || state.kind == Kind::validating) return model.displayName + " is being imported.";
    // A conversion of any model blocks generation, even when the selected one is ready.
    if (const auto r = store_->reservation(); r && std::holds_alternative<LocalModelReservation::Converting>(r->kind))
        return std::string("A model is being imported. Generate when it finishes.");
    if (state.kind == Kind::ready) return std::nullopt;
    return (model.isImported() ? "Import " : "Download ") + model.displayName + " to generate.";
}

TemplateMessages LocalGenerationPanelModel::validationErrors() const {
    TemplateMessages errors = localTemplate().valueErrors(parameterValues_);
    // Denoise only counts with a starting image, so an invalid value does not block generation
    // without one.
    if (!currentStartingImage()) errors.erase("denoise");
    for (auto& [id, message] : startingImageErrors()) errors.emplace(id, message);
    return errors;
}

bool LocalGenerationPanelModel::canGenerate() const {
    if (statusMessage()) return false;
    if (!validationErrors().empty()) return false;
    const std::string* prompt = stringValue(parameterValues_, "prompt");
    return prompt && !isBlank(*prompt);
}

std::optional<std::string> LocalGenerationPanelModel::validationError() const {
    if (canGenerate()) return std::nullopt;
    if (auto status = statusMessage()) return status;
    const std::string* prompt = stringValue(parameterValues_, "prompt");
    const auto errors = validationErrors();
    // A field's message is given only once there is a prompt. With a blank prompt and invalid
    // steps, the user is first asked for the prompt.
    if (prompt && !isBlank(*prompt) && !errors.empty()) return errors.begin()->second;
    return std::string("Enter a prompt to generate.");
}

std::optional<std::string> LocalGenerationPanelModel::memoryWarning(const LocalModelDescriptor& model) const {
    // A negative measurement counts as 0; cast directly, it would become a huge unsigned number. A
    // peak of 12,500,000,000 bytes needs 16,500,000,000 in all, so a computer with 16,000,000,000
    // gets the warning.
    const auto peak = static_cast<std::uint64_t>(std::max<std::int64_t>(model.measuredPeakMemoryBytes, 0));
    if (physicalMemory_ >= peak + 4'000'000'000ULL) return std::nullopt;
    return model.displayName + " uses about " + memoryByteCountText(model.measuredPeakMemoryBytes) +
           " of memory while generating; this computer may run short.";
}

// The form as a template.

WorkflowTemplate LocalGenerationPanelModel::localTemplate() const {
    // Built anew on each call from the selected model, so its ranges follow a model switch without
    // any update step. The parameter ids are the keys of parameterValues_; renaming one would
    // orphan values already saved.
    const LocalModelDescriptor model = selectedModel();
    const auto& c = model.controls;
    WorkflowTemplate t;
    t.id = "local." + model.id;
    t.name = model.displayName;
    t.description = model.summary;
    t.isBuiltIn = true;
    const auto add = [&](std::string id, std::string label, std::string field, ParameterType type,
                         AnyCodableValue value, std::optional<PromptRole> role = std::nullopt) {
        TemplateParameter p;
        p.id = std::move(id);
        p.label = std::move(label);
        p.nodeID = "local";
        p.fieldName = std::move(field);
        p.type = std::move(type);
        p.defaultValue = std::move(value);
        p.role = role;
        t.parameters.push_back(std::move(p));
    };
    std::vector<std::string> sizeChoices;
    // The choices are written with the same sizeText that setSize uses, so a stored size can match
    // a choice as text.
    for (const auto& s : c.sizes) sizeChoices.push_back(sizeText(s));
    add("prompt", "Prompt", "text", ParameterType::of(ParameterType::Kind::text), AnyCodableValue(""));
    add("seed", "Seed", "seed", ParameterType::of(ParameterType::Kind::seed), AnyCodableValue(0));
    add("steps", "Steps", "steps", ParameterType::integer(c.minimumSteps, c.maximumSteps),
        AnyCodableValue(c.defaultSteps));
    add("size", "Size", "size", ParameterType::selection(std::move(sizeChoices)), AnyCodableValue(sizeText(c.defaultSize)));
    add("denoise", "Denoise", "denoise", ParameterType::number(0.0, 1.0), AnyCodableValue(0.6));
    // The negative prompt depends on the guidance control too: a model without guidance gets
    // neither field.
    if (c.guidance) {
        add("negativePrompt", "Negative Prompt", "negative_text", ParameterType::of(ParameterType::Kind::text),
            AnyCodableValue(""), PromptRole::negativePrompt);
        add("guidance", "Guidance", "cfg", ParameterType::number(c.guidance->minimum, c.guidance->maximum),
            AnyCodableValue(c.guidance->defaultValue));
    }
    return t;
}

std::optional<TemplateParameter> LocalGenerationPanelModel::parameter(const std::string& id) const {
    // The loop's range is a member of the returned template, which keeps that temporary alive
    // until the loop ends.
    for (auto& p : localTemplate().parameters)
        if (p.id == id) return p;
    return std::nullopt;
}

std::vector<TemplateParameter> LocalGenerationPanelModel::advancedParameters() const {
    std::vector<TemplateParameter> result;
    // The list sets the display order; ids the selected model's template lacks are skipped.
    for (const char* id : {"negativePrompt", "steps", "guidance", "seed"})
        if (auto p = parameter(id)) result.push_back(std::move(*p));
    return result;
}

bool LocalGenerationPanelModel::advancedNeedsAttention() const {
    const auto errors = validationErrors();
    const auto advanced = advancedParameters();
    return std::any_of(advanced.begin(), advanced.end(), [&](const auto& p) { return errors.count(p.id) > 0; });
}

// Sizes.

ImageSize LocalGenerationPanelModel::selectedSize() const {
    const LocalModelDescriptor model = selectedModel();
    // A missing size, or text that is not a size of this model, yields the model's default.
    if (const std::string* text = stringValue(parameterValues_, "size"))
        if (auto s = size(model, *text)) return *s;
    return model.controls.defaultSize;
}

// Stores the size without checking it against the model, so callers should pass one of the model's
// sizes.
void LocalGenerationPanelModel::setSize(std::int64_t width, std::int64_t height) {
    setParameterValue("size", AnyCodableValue(sizeText(ImageSize{width, height})));
}

ImageSize::Orientation LocalGenerationPanelModel::selectedOrientation() const {
    return orientationOf(selectedSize());
}

void LocalGenerationPanelModel::setOrientation(ImageSize::Orientation o) {
    if (selectedOrientation() == o) return;
    const LocalModelDescriptor model = selectedModel();
    const ImageSize current = selectedSize();
    // Tries the same size turned first: 832 by 1216 becomes 1216 by 832 if the model offers it.
    // Otherwise the first aspect ratio with the wanted orientation is used, and if there is none
    // the size stays as it is.
    const ImageSize turned{current.height, current.width};
    const auto choices = sizeChoices(model, o);
    if (std::find(choices.begin(), choices.end(), turned) != choices.end()) {
        setSize(turned.width, turned.height);
        return;
    }
    for (auto ratio : aspectRatios(model))
        if (orientation(ratio) == o) {
            setAspectRatio(ratio);
            return;
        }
}

void LocalGenerationPanelModel::setAspectRatio(ImageSize::AspectRatio ratio) {
    const ImageSize current = selectedSize();
    if (nearestAspectRatio(current.width, current.height) == ratio) return;
    const int k = sizeClass(current);
    // Size classes run from 0 to 2. The current class is tried first, then smaller ones downwards,
    // then larger ones: class 1 gives 1, 0, 2. A larger image is thus chosen only when no size of
    // the ratio is as small as the current class or smaller.
    std::vector<int> order{k};
    for (int c = k - 1; c >= 0; --c) order.push_back(c);
    for (int c = k + 1; c <= 2; ++c) order.push_back(c);
    const auto candidates = sizes(selectedModel(), ratio);
    // Within a class the first candidate wins. If no class has one, the size is left unchanged.
    for (int c : order)
        for (const auto& s : candidates)
            if (sizeClass(s) == c) {
                setSize(s.width, s.height);
                return;
            }
}

// Messages.

void LocalGenerationPanelModel::setError(std::optional<std::string> error) {
    // Setting the same message again is silent, so a repeated identical error reaches listeners
    // only if it was cleared in between.
    if (error == error_) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
    Q_EMIT changed();
}

void LocalGenerationPanelModel::setInfo(std::optional<std::string> info) {
    if (info == info_) return;
    info_ = std::move(info);
    Q_EMIT infoChanged();
    Q_EMIT changed();
}

void LocalGenerationPanelModel::setPreparing(bool preparing) {
    if (preparing == isPreparingStartingImage_) return;
    isPreparingStartingImage_ = preparing;
    Q_EMIT isPreparingStartingImageChanged();
    Q_EMIT changed();
}

}  // namespace vardel

#include "moc_local_generation_panel_model.cpp"
