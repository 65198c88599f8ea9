#include "Vardel/localform/local_generation_panel_model.h"

#include "Vardel/genfields/settings_reuse.h"

#include "Vardel/browsing/save_debouncer.h"
#include "Vardel/library/project_scoped_defaults.h"
#include "Vardel/local/local_starting_image.h"
#include "Vardel/localform/local_form_sizes.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/support/queued_continuation.h"

#include <QCoreApplication>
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

namespace {

using comfyui::AnyCodableValue;
using Kind = LocalModelState::Kind;
using local_form::randomSeed;
using local_form::seedMode;
using local_form::seedPlan;
using local_form::SeedMode;
using local_form::SeedPlan;

const std::string ellipsis = "\xE2\x80\xA6";

std::uint64_t systemPhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

QString paramsKey(const std::string& modelID) {
    return QString::fromLatin1(LocalGenerationPanelModel::paramsKeyPrefix) + QString::fromStdString(modelID);
}

GenerationValues defaultValues() {
    return {{"seed", AnyCodableValue(randomSeed())}, {"seed_mode", AnyCodableValue("random")}};
}

const std::string* stringValue(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.asString();
}

const std::int64_t* intValue(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.asInt();
}

const double* doubleValue(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.asDouble();
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// A whole double without decimals, any other in the shortest form that reads back the same.
std::string numberText(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::optional<double> guidanceOf(const GenerationValues& values) {
    const auto it = values.find("guidance");
    if (it == values.end()) return std::nullopt;
    if (const double* d = it->second.asDouble()) return *d;
    if (const std::int64_t* i = it->second.asInt()) return static_cast<double>(*i);
    return std::nullopt;
}

// Runs the continuation with the finished work on the receiver's thread while the receiver lives
// (the application object outlives every model).
template <typename T, typename F>
QFuture<void> whenFinished(QFuture<T> work, QObject* receiver, F&& continuation) {
    return thenQueued(work, receiver, [continuation = std::forward<F>(continuation)](QFuture<T> finished) mutable {
        continuation(finished);
    });
}

template <typename T>
std::optional<std::string> failureOf(QFuture<T>& finished) {
    try {
        finished.waitForFinished();
        if constexpr (!std::is_void_v<T>) (void)finished.result();
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("The operation failed.");
    }
    return std::nullopt;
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
    return {};
}

std::string memoryByteCountText(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

LocalRangeCheck LocalRangeCheck::of(const LocalModelDescriptor& model, std::optional<std::int64_t> steps,
                                    std::optional<ImageSize> size, std::optional<double> guidance) {
    LocalRangeCheck check;
    const auto& c = model.controls;
    if (steps) {
        if (*steps >= c.minimumSteps && *steps <= c.maximumSteps) check.acceptedSteps = static_cast<int>(*steps);
        else check.rejectedSteps = static_cast<int>(std::clamp<std::int64_t>(*steps, INT32_MIN, INT32_MAX));
    }
    if (size) {
        if (std::find(c.sizes.begin(), c.sizes.end(), *size) != c.sizes.end()) check.acceptedSize = size;
        else check.rejectedSize = size;
    }
    if (guidance && c.guidance) {
        if (std::isfinite(*guidance) && *guidance >= c.guidance->minimum && *guidance <= c.guidance->maximum)
            check.acceptedGuidance = guidance;
        else check.rejectedGuidance = guidance;
    }
    return check;
}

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
    if (d.flushNotifier)
        connect(d.flushNotifier, SIGNAL(flushPendingSaves()), this, SLOT(flushPendingSave()));
}

LocalGenerationPanelModel::~LocalGenerationPanelModel() {
    flushPendingSave();
    saveDebouncer_->cancel();
}

// Availability and observation.

LocalGenerationAvailability LocalGenerationPanelModel::availability() const {
    if (!store_->isAppleSilicon()) return LocalGenerationAvailability::requiresAppleSilicon;
    if (!store_->hasWorkerRuntime()) return LocalGenerationAvailability::requiresNewerMacOS;
    return LocalGenerationAvailability::available;
}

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
    if (hasStarted_) return;
    hasStarted_ = true;
    QPointer<LocalGenerationPanelModel> self(this);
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
    connect(store_, &LocalModelStoreReading::reservationChanged, this, [this] { Q_EMIT changed(); });
}

// Scope.

void LocalGenerationPanelModel::setProjectID(const std::optional<QUuid>& projectID) {
    if (projectID == projectID_) return;
    flushPendingSave();
    projectID_ = projectID;
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    std::optional<std::string> stored;
    if (auto text = scoped.string(QString::fromLatin1(modelIDKey))) stored = text->toStdString();
    const std::string id = resolveModelID(stored, store_->availableModels());
    isLoadingProject_ = true;
    setSelectedModelID(id);
    restoreValues(id);
    isLoadingProject_ = false;
    Q_EMIT changed();
}

// Model choice.

std::string LocalGenerationPanelModel::resolveModelID(const std::optional<std::string>& stored,
                                                      const std::vector<LocalModelDescriptor>& models) {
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
    Q_EMIT selectedModelIDChanged();
    if (isLoadingProject_) {
        Q_EMIT changed();
        return;
    }
    std::optional<AnyCodableValue> prompt;
    if (auto it = parameterValues_.find("prompt"); it != parameterValues_.end()) prompt = it->second;
    saveDebouncer_->cancel();
    saveValues(previous);
    ProjectScopedDefaults{projectID_, appDefaults_}.set(QVariant(QString::fromStdString(id)),
                                                         QString::fromLatin1(modelIDKey));
    restoreValues(id);
    if (prompt) setParameterValue("prompt", *prompt);
    Q_EMIT changed();
}

LocalModelDescriptor LocalGenerationPanelModel::selectedModel() const {
    if (auto d = store_->descriptor(selectedModelID_)) return *d;
    auto models = store_->availableModels();
    return models.empty() ? LocalModelDescriptor{} : models.front();
}

std::vector<LocalModelDescriptor> LocalGenerationPanelModel::modelChoices() const {
    auto models = store_->availableModels();
    if (std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.id == selectedModelID_; }))
        models.push_back(selectedModel());
    return models;
}

LocalModelState LocalGenerationPanelModel::selectedModelState() const {
    const auto states = store_->states();
    const auto it = states.find(selectedModelID_);
    return it == states.end() ? LocalModelState::notInstalled(0) : it->second;
}

bool LocalGenerationPanelModel::hasReadyModel() const {
    const auto states = store_->states();
    return std::any_of(states.begin(), states.end(), [](const auto& e) { return e.second.kind == Kind::ready; });
}

// Values.

void LocalGenerationPanelModel::publishValues(GenerationValues values, bool save) {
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
        if (first == std::string::npos) return value;
        double number = 0;
        const char* begin = text->data() + first;
        const char* end = text->data() + last + 1;
        const auto [stop, error] = std::from_chars(begin, end, number);
        if (error != std::errc() || stop != end || !std::isfinite(number)) return value;
        return AnyCodableValue(number);
    }
    default:
        return value;
    }
}

}  // namespace

void LocalGenerationPanelModel::applyFieldEdit(const GenerationValues& edited, const std::vector<TemplateParameter>& shown) {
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
    if (values != parameterValues_) publishValues(std::move(values), true);
}

void LocalGenerationPanelModel::scheduleSave() {
    saveDebouncer_->schedule([this] { saveValues(selectedModelID_); });
}

bool LocalGenerationPanelModel::hasPendingSave() const {
    return saveDebouncer_->isPending();
}

void LocalGenerationPanelModel::saveValues(const std::string& modelID) {
    QByteArray data;
    try {
        data = QByteArray::fromStdString(AnyCodableValue(AnyCodableValue::Dictionary(parameterValues_)).toJSON().dump());
    } catch (const std::exception&) {
        return;  // a value that does not encode (a text that is not UTF-8) is not written
    }
    const ProjectScopedDefaults scoped{projectID_, appDefaults_};
    scoped.set(QVariant(data), paramsKey(modelID));
    if (projectID_)
        appDefaults_->setValue(ProjectScopedDefaults::scopedKey(QString::fromLatin1(modelIDKey), *projectID_),
                               QString::fromStdString(modelID));
}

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
    if (saveDebouncer_->cancel()) saveValues(selectedModelID_);
}

// Status and checks.

std::optional<std::string> LocalGenerationPanelModel::statusMessage() const {
    if (const auto a = availability(); a != LocalGenerationAvailability::available) return availabilityMessage(a);
    if (auto message = startingImageModelMessage()) return message;
    const LocalModelDescriptor model = selectedModel();
    const LocalModelState state = selectedModelState();
    if (state.kind == Kind::verifying) return "Checking " + model.displayName + "'s files" + ellipsis;
    if (state.kind == Kind::converting || state.kind == Kind::validating) return model.displayName + " is being imported.";
    if (const auto r = store_->reservation(); r && std::holds_alternative<LocalModelReservation::Converting>(r->kind))
        return std::string("A model is being imported. Generate when it finishes.");
    if (state.kind == Kind::ready) return std::nullopt;
    return (model.isImported() ? "Import " : "Download ") + model.displayName + " to generate.";
}

TemplateMessages LocalGenerationPanelModel::validationErrors() const {
    TemplateMessages errors = localTemplate().valueErrors(parameterValues_);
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
    if (prompt && !isBlank(*prompt) && !errors.empty()) return errors.begin()->second;
    return std::string("Enter a prompt to generate.");
}

std::optional<std::string> LocalGenerationPanelModel::memoryWarning(const LocalModelDescriptor& model) const {
    const auto peak = static_cast<std::uint64_t>(std::max<std::int64_t>(model.measuredPeakMemoryBytes, 0));
    if (physicalMemory_ >= peak + 4'000'000'000ULL) return std::nullopt;
    return model.displayName + " uses about " + memoryByteCountText(model.measuredPeakMemoryBytes) +
           " of memory while generating; this computer may run short.";
}

// The form as a template.

WorkflowTemplate LocalGenerationPanelModel::localTemplate() const {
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
    for (const auto& s : c.sizes) sizeChoices.push_back(sizeText(s));
    add("prompt", "Prompt", "text", ParameterType::of(ParameterType::Kind::text), AnyCodableValue(""));
    add("seed", "Seed", "seed", ParameterType::of(ParameterType::Kind::seed), AnyCodableValue(0));
    add("steps", "Steps", "steps", ParameterType::integer(c.minimumSteps, c.maximumSteps),
        AnyCodableValue(c.defaultSteps));
    add("size", "Size", "size", ParameterType::selection(std::move(sizeChoices)), AnyCodableValue(sizeText(c.defaultSize)));
    add("denoise", "Denoise", "denoise", ParameterType::number(0.0, 1.0), AnyCodableValue(0.6));
    if (c.guidance) {
        add("negativePrompt", "Negative Prompt", "negative_text", ParameterType::of(ParameterType::Kind::text),
            AnyCodableValue(""), PromptRole::negativePrompt);
        add("guidance", "Guidance", "cfg", ParameterType::number(c.guidance->minimum, c.guidance->maximum),
            AnyCodableValue(c.guidance->defaultValue));
    }
    return t;
}

std::optional<TemplateParameter> LocalGenerationPanelModel::parameter(const std::string& id) const {
    for (auto& p : localTemplate().parameters)
        if (p.id == id) return p;
    return std::nullopt;
}

std::vector<TemplateParameter> LocalGenerationPanelModel::advancedParameters() const {
    std::vector<TemplateParameter> result;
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
    if (const std::string* text = stringValue(parameterValues_, "size"))
        if (auto s = size(model, *text)) return *s;
    return model.controls.defaultSize;
}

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
    std::vector<int> order{k};
    for (int c = k - 1; c >= 0; --c) order.push_back(c);
    for (int c = k + 1; c <= 2; ++c) order.push_back(c);
    const auto candidates = sizes(selectedModel(), ratio);
    for (int c : order)
        for (const auto& s : candidates)
            if (sizeClass(s) == c) {
                setSize(s.width, s.height);
                return;
            }
}

// Messages.

void LocalGenerationPanelModel::setError(std::optional<std::string> error) {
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

// Submission.

void LocalGenerationPanelModel::setStartingImageSource(StartingImageSource source) {
    startingImageSource_ = std::move(source);
    Q_EMIT changed();
}

std::optional<StartingImageSelection> LocalGenerationPanelModel::currentStartingImage() const {
    return startingImageSource_ ? startingImageSource_() : std::nullopt;
}

std::optional<std::string> LocalGenerationPanelModel::startingImageModelMessage() const {
    if (!currentStartingImage()) return std::nullopt;
    const LocalModelDescriptor model = selectedModel();
    if (isFlux2Klein(model.family)) return std::nullopt;
    return StartingImageError::unsupportedModel(model.displayName).description();
}

TemplateMessages LocalGenerationPanelModel::startingImageErrors() const {
    if (!currentStartingImage() || effectiveSteps() > 1) return {};
    return {{"steps", StartingImageError::needsMoreSteps().description()}};
}

int LocalGenerationPanelModel::effectiveSteps() const {
    if (const std::int64_t* steps = intValue(parameterValues_, "steps"))
        return static_cast<int>(std::clamp<std::int64_t>(*steps, INT32_MIN, INT32_MAX));
    return selectedModel().controls.defaultSteps;
}

double LocalGenerationPanelModel::effectiveDenoise() const {
    const auto resolved = localTemplate().resolvedValues(parameterValues_);
    if (const double* d = doubleValue(resolved, "denoise")) return *d;
    return 0.6;
}

void LocalGenerationPanelModel::startingImageDidChange(std::int64_t width, std::int64_t height) {
    const auto catalog = store_->catalog();
    const auto klein = std::find_if(catalog.begin(), catalog.end(), [](const auto& m) { return isFlux2Klein(m.family); });
    if (klein != catalog.end() && !isFlux2Klein(selectedModel().family)) setSelectedModelID(klein->id);
    if (auto ratio = closestAspectRatio(width, height, aspectRatios(selectedModel()))) setAspectRatio(*ratio);
    setError(std::nullopt);
}

void LocalGenerationPanelModel::submit(const QUuid& projectID, const std::optional<std::string>& outputSubfolder,
                                       int count) {
    if (isPreparingStartingImage_) return;
    if (auto status = statusMessage()) {
        setError(status);
        return;
    }
    const LocalModelDescriptor model = selectedModel();
    const WorkflowTemplate tmpl = localTemplate();
    if (!validationErrors().empty()) return;
    const GenerationValues resolved = tmpl.resolvedValues(parameterValues_);

    const std::string* prompt = stringValue(resolved, "prompt");
    const std::int64_t* seed = intValue(resolved, "seed");
    const std::int64_t* steps = intValue(resolved, "steps");
    const std::string* sizeValue = stringValue(resolved, "size");
    const auto chosenSize = sizeValue ? size(model, *sizeValue) : std::nullopt;
    const auto directory = store_->modelDirectory(model.id);
    if (!prompt || !seed || !steps || !chosenSize || !directory || *steps < INT32_MIN || *steps > INT32_MAX) {
        setError(model.displayName + " is not ready");
        return;
    }
    std::optional<double> guidance;
    std::optional<std::string> negativePrompt;
    if (model.controls.guidance) {
        if (const double* g = doubleValue(resolved, "guidance")) guidance = *g;
        if (const std::string* n = stringValue(resolved, "negativePrompt")) negativePrompt = *n;
    }
    flushPendingSave();
    setError(std::nullopt);
    const GenerationValues before = parameterValues_;
    const SeedMode mode = seedMode("seed", parameterValues_, SeedMode::random);
    const SeedPlan plan = seedPlan(std::max<std::int64_t>(*seed, 0), count, mode);

    std::optional<LocalStartingImage> startingImage;
    if (auto selection = currentStartingImage()) {
        double denoise = 0.6;
        if (const double* d = doubleValue(resolved, "denoise")) denoise = *d;
        startingImage = LocalStartingImage{selection->url, selection->name,
                                           LocalStartingImage::changeSteps(effectiveSteps(), denoise)};
    }
    const std::string modelAtSubmission = selectedModelID_;
    const std::optional<QUuid> projectAtSubmission = projectID_;
    const QUuid batchID = QUuid::createUuid();

    std::vector<LocalGenerationRequest> requests;
    for (std::int64_t s : plan.seeds) {
        LocalGenerationRequest r;
        r.model = model;
        r.modelDirectory = *directory;
        r.prompt = *prompt;
        r.seed = s;
        r.width = static_cast<int>(chosenSize->width);
        r.height = static_cast<int>(chosenSize->height);
        r.steps = static_cast<int>(*steps);
        r.startingImage = startingImage;
        r.guidance = guidance;
        r.negativePrompt = negativePrompt;
        requests.push_back(std::move(r));
    }

    if (!startingImage) {
        if (enqueueAll(requests, projectID, outputSubfolder, std::nullopt, batchID))
            advanceSeed(before, mode, plan.next, modelAtSubmission, projectAtSubmission);
        return;
    }

    setPreparing(true);
    QPointer<LocalGenerationPanelModel> self(this);
    auto preparation = localGeneration_->prepareStartingImage(requests.front());
    // The continuation runs on the application's thread even when this model is gone by then, so
    // the prepared copy is always removed and the flag always cleared, on every way out.
    submitTask_ = whenFinished(
        preparation, QCoreApplication::instance(),
        [self, requests, projectID, outputSubfolder, batchID, before, mode, next = plan.next, modelAtSubmission,
         projectAtSubmission](QFuture<std::optional<std::filesystem::path>>& finished) {
            std::optional<std::filesystem::path> prepared;
            std::optional<std::string> failure;
            try {
                prepared = finished.result();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = StartingImageError::cannotPrepare().description();
            }
            struct Cleanup {
                const QPointer<LocalGenerationPanelModel>& model;
                std::optional<std::filesystem::path>& file;
                ~Cleanup() {
                    if (file) {
                        std::error_code ec;
                        std::filesystem::remove(*file, ec);
                    }
                    if (model) model->setPreparing(false);
                }
            } cleanup{self, prepared};
            if (!self) return;
            if (failure) {
                self->setError(failure);
                return;
            }
            if (self->enqueueAll(requests, projectID, outputSubfolder, prepared, batchID))
                self->advanceSeed(before, mode, next, modelAtSubmission, projectAtSubmission);
        });
}

bool LocalGenerationPanelModel::enqueueAll(const std::vector<LocalGenerationRequest>& requests, const QUuid& projectID,
                                           const std::optional<std::string>& outputSubfolder,
                                           const std::optional<std::filesystem::path>& prepared, const QUuid& batchID) {
    const int n = static_cast<int>(requests.size());
    for (int i = 0; i < n; ++i) {
        try {
            localGeneration_->enqueue(requests[static_cast<std::size_t>(i)], projectID, outputSubfolder, prepared,
                                      batchID, n, i + 1);
        } catch (const std::exception& e) {
            setError(std::string(e.what()));
            return false;
        }
    }
    return true;
}

void LocalGenerationPanelModel::advanceSeed(const GenerationValues& before, local_form::SeedMode mode,
                                            std::optional<std::int64_t> next, const std::string& modelAtSubmission,
                                            const std::optional<QUuid>& projectAtSubmission) {
    if (selectedModelID_ != modelAtSubmission || projectID_ != projectAtSubmission) return;
    GenerationValues values = parameterValues_;
    const auto seedOf = [](const GenerationValues& v) -> std::optional<AnyCodableValue> {
        const auto it = v.find("seed");
        if (it == v.end()) return std::nullopt;
        return it->second;
    };
    if (mode != SeedMode::fixed && next && seedOf(values) == seedOf(before) &&
        seedMode("seed", values, SeedMode::random) == mode)
        values["seed"] = AnyCodableValue(*next);
    setParameterValues(std::move(values));
}

// Reuse of a file's settings.

namespace {

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

std::string repositoryOf(const LocalModelDescriptor& model) {
    if (const auto* c = model.catalogOrigin()) return c->source.repository;
    if (const auto* f = ImportableModelFamily::familyWithID(model.id)) return f->officialRepository;
    return model.id;
}

// A signed decimal 64-bit integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> wholeSeed(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto r = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (r.ec != std::errc() || r.ptr != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<LocalModelDescriptor> LocalGenerationPanelModel::matchingModel(
    const std::optional<std::string>& name, const std::vector<LocalModelDescriptor>& models) {
    if (!name) return std::nullopt;
    const std::string wanted = lowered(trimmed(*name));
    if (wanted.empty()) return std::nullopt;
    const std::string wantedFile = normalizedModelName(wanted);
    const std::string emDash = "\xE2\x80\x94";
    std::optional<LocalModelDescriptor> found;
    int matches = 0;
    for (const auto& m : models) {
        const std::string repository = repositoryOf(m);
        std::vector<std::string> spellings{m.id, m.displayName, m.displayName + " (" + repository + ")"};
        if (m.isImported()) {
            spellings.push_back(m.displayName + " " + emDash + " Imported");
            spellings.push_back(m.displayName + " (" + repository + ") (Imported)");
        }
        // A file name of the model matches too: a ComfyUI or Automatic1111 file names its checkpoint
        // so, with a folder before it and a model extension.
        const bool byFileName = normalizedModelName(m.id) == wantedFile || normalizedModelName(m.displayName) == wantedFile;
        if (byFileName ||
            std::any_of(spellings.begin(), spellings.end(), [&](const auto& s) { return lowered(s) == wanted; })) {
            ++matches;
            found = m;
        }
    }
    return matches == 1 ? found : std::nullopt;
}

LocalSettingsReport LocalGenerationPanelModel::reuseReport(const LocalFileSettings& s,
                                                           const std::optional<LocalModelDescriptor>& matched) {
    LocalSettingsReport report;
    if (matched) {
        setSelectedModelID(matched->id);
    } else if (s.model) {
        report.notes.push_back("Its model (" + *s.model + ") is not one of the models on this computer, so " +
                               selectedModel().displayName + " stays selected.");
    } else {
        report.notes.push_back("It does not name a model, so " + selectedModel().displayName + " stays selected.");
    }
    const LocalModelDescriptor model = selectedModel();
    GenerationValues v = parameterValues_;
    if (s.prompt) v["prompt"] = AnyCodableValue(*s.prompt);
    else report.kept.push_back("prompt");

    // A file's value the form cannot take is named with the value the form keeps; a field the
    // file has no value for is only listed as kept.
    const auto seed = s.seed ? wholeSeed(*s.seed) : std::nullopt;
    if (seed) {
        v["seed"] = AnyCodableValue(*seed);
        v["seed_mode"] = AnyCodableValue("fixed");
    } else if (s.seed) {
        const std::int64_t* current = intValue(v, "seed");
        report.notes.push_back("Seed: " + *s.seed + " is not a whole number Vardel can use; kept " +
                               (current ? std::to_string(*current) : std::string("a random seed")) + ".");
    } else {
        report.kept.push_back("seed");
    }

    std::optional<ImageSize> size;
    if (s.width && s.height) size = ImageSize{*s.width, *s.height};
    const auto check = LocalRangeCheck::of(model, s.steps, size, std::nullopt);
    const std::string enDash = "\xE2\x80\x93";
    if (check.acceptedSteps) {
        v["steps"] = AnyCodableValue(*check.acceptedSteps);
    } else if (s.steps) {
        const std::int64_t* current = intValue(v, "steps");
        report.notes.push_back("Steps: " + std::to_string(*s.steps) + " is outside " + model.displayName + "'s " +
                               std::to_string(model.controls.minimumSteps) + enDash +
                               std::to_string(model.controls.maximumSteps) + "; kept " +
                               std::to_string(current ? *current : model.controls.defaultSteps) + ".");
    } else {
        report.kept.push_back("steps");
    }
    if (check.acceptedSize) {
        v["size"] = AnyCodableValue(sizeText(*check.acceptedSize));
        report.notes.push_back("Size " + std::to_string(size->width) + " \xC3\x97 " + std::to_string(size->height) +
                               " is the image's pixel size; if it was upscaled, set the size it was made at yourself.");
    } else if (check.rejectedSize) {
        const std::string* current = stringValue(v, "size");
        std::string kept = current ? *current : sizeText(model.controls.defaultSize);
        if (const auto x = kept.find("\xC3\x97"); x != std::string::npos) kept.replace(x, 2, " \xC3\x97 ");
        report.notes.push_back("Size: " + std::to_string(size->width) + " \xC3\x97 " + std::to_string(size->height) +
                               " is not a size " + model.displayName + " offers; kept " + kept + ".");
    } else {
        report.kept.push_back("size");
    }
    if (const auto& g = model.controls.guidance) {
        if (s.negativePrompt) v["negativePrompt"] = AnyCodableValue(*s.negativePrompt);
        else if (matched) v["negativePrompt"] = AnyCodableValue("");
        else report.kept.push_back("negative prompt");
        const auto inRange = s.guidanceScale && std::isfinite(*s.guidanceScale) && *s.guidanceScale >= g->minimum &&
                             *s.guidanceScale <= g->maximum;
        if (inRange) {
            v["guidance"] = AnyCodableValue(*s.guidanceScale);
        } else if (s.guidanceScale) {
            const double* current = doubleValue(v, "guidance");
            report.notes.push_back("Guidance: " + numberText(*s.guidanceScale) + " is outside " + model.displayName +
                                   "'s " + numberText(g->minimum) + enDash + numberText(g->maximum) + "; kept " +
                                   numberText(current ? *current : g->defaultValue) + ".");
        } else {
            report.kept.push_back("guidance");
        }
    }
    std::vector<std::string> unused;
    if (s.negativePrompt && !model.controls.guidance) unused.push_back("negative prompt");
    if (s.sampler && (!matched || lowered(*s.sampler) != "euler")) unused.push_back("sampler");
    if (s.scheduler) unused.push_back("scheduler");
    if (s.guidanceScale && !model.controls.guidance) unused.push_back("guidance");
    if (s.denoise) unused.push_back("denoise");
    if (!unused.empty()) {
        std::string joined;
        for (const auto& label : unused) joined += (joined.empty() ? "" : ", ") + label;
        report.notes.push_back(model.displayName + " has no setting for: " + joined + ".");
    }
    setParameterValues(std::move(v));
    return report;
}

// Reuse and reset.

LocalReuseResult LocalGenerationPanelModel::applyReusedSettings(const std::optional<std::string>& modelID,
                                                                const std::string& modelName,
                                                                const GenerationValues& values) {
    LocalReuseResult result;
    const auto model = modelID ? store_->descriptor(*modelID) : std::nullopt;
    if (!model) {
        result.failure = "The model it used (" + modelName + ") is no longer available.";
        return result;
    }
    GenerationValues v;
    v["seed_mode"] = AnyCodableValue("fixed");
    if (auto it = values.find("prompt"); it != values.end()) v["prompt"] = it->second;
    if (const double* d = doubleValue(values, "denoise")) v["denoise"] = AnyCodableValue(*d);
    if (const std::int64_t* s = intValue(values, "seed")) v["seed"] = AnyCodableValue(*s);

    std::optional<std::int64_t> steps;
    if (const std::int64_t* s = intValue(values, "steps")) steps = *s;
    std::optional<ImageSize> imageSize;
    const std::int64_t* width = intValue(values, "width");
    const std::int64_t* height = intValue(values, "height");
    if (width && height) imageSize = ImageSize{*width, *height};
    const std::optional<double> guidance = guidanceOf(values);
    const auto check = LocalRangeCheck::of(*model, steps, imageSize, guidance);

    if (check.acceptedSteps) v["steps"] = AnyCodableValue(*check.acceptedSteps);
    if (check.acceptedSize) v["size"] = AnyCodableValue(sizeText(*check.acceptedSize));
    if (model->controls.guidance) {
        if (const std::string* n = stringValue(values, "negativePrompt")) v["negativePrompt"] = AnyCodableValue(*n);
        else if (guidance) v["negativePrompt"] = AnyCodableValue("");
        if (check.acceptedGuidance) v["guidance"] = AnyCodableValue(*check.acceptedGuidance);
        if (check.rejectedGuidance)
            result.notes.push_back("A guidance of " + numberText(*check.rejectedGuidance) + " is outside " +
                                   model->displayName + "'s range, so its default is used.");
    }
    if (check.rejectedSteps)
        result.notes.push_back(std::to_string(*check.rejectedSteps) + " steps is outside " + model->displayName +
                               "'s range, so its default is used.");
    if (check.rejectedSize)
        result.notes.push_back(std::to_string(check.rejectedSize->width) + " \xC3\x97 " +
                               std::to_string(check.rejectedSize->height) +
                               " is no longer offered, so the default size is used.");
    setSelectedModelID(model->id);
    setParameterValues(std::move(v));
    result.succeeded = true;
    return result;
}

void LocalGenerationPanelModel::resetToModelDefaults() {
    GenerationValues values = defaultValues();
    if (auto it = parameterValues_.find("prompt"); it != parameterValues_.end()) values["prompt"] = it->second;
    setParameterValues(std::move(values));
}

// Model actions.

QFuture<void> LocalGenerationPanelModel::reportOutcome(QFuture<void> work, std::function<void()> onSuccess,
                                                       bool clearInfoOnFailure) {
    QPointer<LocalGenerationPanelModel> self(this);
    return whenFinished(work, this, [self, onSuccess = std::move(onSuccess), clearInfoOnFailure](QFuture<void>& done) {
        if (!self) return;
        if (auto failure = failureOf(done)) {
            if (clearInfoOnFailure) self->setInfo(std::nullopt);
            self->setError(failure);
            return;
        }
        if (onSuccess) onSuccess();
    });
}

void LocalGenerationPanelModel::readModelSizes() {
    for (const auto& model : store_->catalog())
        if ((!model.isSizeKnown() || (model.catalogOrigin() && !model.checkedAgainstHub)) &&
            model.isDownloadable())
            store_->readSize(model.id);
}

QFuture<void> LocalGenerationPanelModel::downloadModel(const std::string& id) {
    return reportOutcome(store_->download(id), [this] { setError(std::nullopt); }, false);
}

QFuture<void> LocalGenerationPanelModel::deleteModel(const std::string& id) {
    return reportOutcome(store_->deleteModel(id), [this] { setError(std::nullopt); }, false);
}

QFuture<void> LocalGenerationPanelModel::exportModel(const std::string& id, const std::filesystem::path& to) {
    setError(std::nullopt);
    setInfo("Exporting" + ellipsis);
    QPointer<LocalGenerationPanelModel> self(this);
    return whenFinished(store_->exportModel(id, to), this, [self](QFuture<std::filesystem::path>& done) {
        if (!self) return;
        if (auto failure = failureOf(done)) {
            self->setInfo(std::nullopt);
            self->setError(failure);
            return;
        }
        self->setInfo("Saved to " + done.result().string() + ".");
    });
}

QFuture<void> LocalGenerationPanelModel::installModel(const std::filesystem::path& from) {
    setError(std::nullopt);
    setInfo(std::nullopt);
    QPointer<LocalGenerationPanelModel> self(this);
    return whenFinished(store_->installModel(from), this, [self](QFuture<std::string>& done) {
        if (!self) return;
        if (auto failure = failureOf(done)) {
            self->setError(failure);
            return;
        }
        const std::string id = done.result();
        const auto model = self->store_->descriptor(id);
        std::string text = "Installed " + (model ? model->displayName : id) + ".";
        if (model && model->catalogOrigin() && !model->checkedAgainstHub)
            text += " The model hub could not be asked to check its files, so only their own headers were checked; "
                    "they are checked against the hub when Vardel can reach it.";
        self->setInfo(text);
    });
}

void LocalGenerationPanelModel::cancelDownload(const std::string& id) {
    store_->cancelDownload(id);
}

bool LocalGenerationPanelModel::isModelWorkInProgress() const {
    return store_->reservation().has_value();
}

std::optional<std::string> LocalGenerationPanelModel::installingStatus() const {
    const auto r = store_->reservation();
    if (!r) return std::nullopt;
    const auto* importing = std::get_if<LocalModelReservation::Importing>(&r->kind);
    if (!importing) return std::nullopt;
    if (importing->modelID)
        if (auto model = store_->descriptor(*importing->modelID)) return "Installing " + model->displayName + ellipsis;
    return "Installing" + ellipsis;
}

LocalModelDescriptor LocalGenerationPanelModel::setupModel(const std::optional<std::string>& preferring) const {
    const auto all = store_->allModels();
    if (preferring)
        for (const auto& m : all)
            if (m.id == *preferring) return m;
    const auto states = store_->states();
    for (const auto& m : all) {
        const auto it = states.find(m.id);
        if (it == states.end()) continue;
        const Kind k = it->second.kind;
        if (k == Kind::downloading || k == Kind::importing || k == Kind::verifying || k == Kind::converting ||
            k == Kind::validating)
            return m;
    }
    const auto catalog = store_->catalog();
    return catalog.empty() ? selectedModel() : catalog.front();
}

void LocalGenerationPanelModel::selectAndDownloadModel(const std::string& id) {
    setSelectedModelID(id);
    QPointer<LocalGenerationPanelModel> self(this);
    QMetaObject::invokeMethod(this, [self, id] {
        if (self) self->downloadModel(id);
    }, Qt::QueuedConnection);
}

}  // namespace vardel

#include "moc_local_generation_panel_model.cpp"
