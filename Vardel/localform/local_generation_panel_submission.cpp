// The panel's road to the job queue: the starting image it is given, the steps and strength it is
// run with, and the submission of a batch of local generations (the starting image prepared
// first), after which the seed moves on as its mode says.

#include "Vardel/localform/local_generation_panel_model.h"

#include "Vardel/local/local_starting_image.h"
#include "Vardel/localform/local_form_sizes.h"
#include "Vardel/localform/local_generation_panel_model_internal.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <system_error>

namespace vardel {

using namespace local_panel_internal;

namespace {

using comfyui::AnyCodableValue;
using local_form::seedMode;
using local_form::seedPlan;
using local_form::SeedMode;
using local_form::SeedPlan;

}  // namespace

void LocalGenerationPanelModel::setStartingImageSource(StartingImageSource source) {
    // What is stored is a function, not an image. It is called afresh on each question, so the
    // answer follows the present selection, and an empty function means there is no starting
    // image.
    startingImageSource_ = std::move(source);
    Q_EMIT changed();
}

std::optional<StartingImageSelection> LocalGenerationPanelModel::currentStartingImage() const {
    return startingImageSource_ ? startingImageSource_() : std::nullopt;
}

// Gives a message only when an image is chosen and the selected model is outside the family that
// accepts one.
std::optional<std::string> LocalGenerationPanelModel::startingImageModelMessage() const {
    if (!currentStartingImage()) return std::nullopt;
    const LocalModelDescriptor model = selectedModel();
    if (isFlux2Klein(model.family)) return std::nullopt;
    return StartingImageError::unsupportedModel(model.displayName).description();
}

TemplateMessages LocalGenerationPanelModel::startingImageErrors() const {
    // A starting image needs at least two steps, so a value of 1 puts the error on the steps
    // field. Without an image a single step raises no error here.
    if (!currentStartingImage() || effectiveSteps() > 1) return {};
    return {{"steps", StartingImageError::needsMoreSteps().description()}};
}

int LocalGenerationPanelModel::effectiveSteps() const {
    // The form holds 64-bit integers, so the value is brought into range before it is narrowed:
    // 3000000000 becomes 2147483647 instead of wrapping round.
    if (const std::int64_t* steps = intValue(parameterValues_, "steps"))
        return static_cast<int>(std::clamp<std::int64_t>(*steps, INT32_MIN, INT32_MAX));
    return selectedModel().controls.defaultSteps;
}

// Reads the strength after the template has resolved the form's values. The fallback of 0.6 is
// repeated in submit, and the two must stay equal or the panel would show a strength other than
// the one used.
double LocalGenerationPanelModel::effectiveDenoise() const {
    const auto resolved = localTemplate().resolvedValues(parameterValues_);
    if (const double* d = doubleValue(resolved, "denoise")) return *d;
    return 0.6;
}

void LocalGenerationPanelModel::startingImageDidChange(std::int64_t width, std::int64_t height) {
    const auto catalog = store_->catalog();
    const auto klein = std::find_if(catalog.begin(), catalog.end(), [](const auto& m) { return isFlux2Klein(m.family); });
    // A model that already accepts a starting image is left selected; otherwise the first suitable
    // catalog entry is chosen. This comes before the ratio is picked, because the ratios on offer
    // are those of the selected model.
    if (klein != catalog.end() && !isFlux2Klein(selectedModel().family)) setSelectedModelID(klein->id);
    if (auto ratio = closestAspectRatio(width, height, aspectRatios(selectedModel()))) setAspectRatio(*ratio);
    setError(std::nullopt);
}

void LocalGenerationPanelModel::submit(const QUuid& projectID, const std::optional<std::string>& outputSubfolder,
                                       int count) {
    // One preparation runs at a time: a further submission during it is dropped without a message.
    // The flag is cleared by the cleanup in the continuation below.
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
    // Everything a request needs is checked once here, so the pointers and optionals below can be
    // dereferenced freely. The limits on steps make the later cast to int exact.
    if (!prompt || !seed || !steps || !chosenSize || !directory || *steps < INT32_MIN || *steps > INT32_MAX) {
        setError(model.displayName + " is not ready");
        return;
    }
    std::optional<double> guidance;
    std::optional<std::string> negativePrompt;
    // Both stay empty for a model without a guidance control, even if the form still holds values
    // from another model.
    if (model.controls.guidance) {
        if (const double* g = doubleValue(resolved, "guidance")) guidance = *g;
        if (const std::string* n = stringValue(resolved, "negativePrompt")) negativePrompt = *n;
    }
    flushPendingSave();
    setError(std::nullopt);
    // A snapshot of the form at submission. advanceSeed compares the seed with it later to see
    // whether the user has changed it in the meantime.
    const GenerationValues before = parameterValues_;
    const SeedMode mode = seedMode("seed", parameterValues_, SeedMode::random);
    // A negative seed is raised to 0 before planning, so -5 starts the batch at 0. The plan
    // supplies one seed for each request and, optionally, the one the form should show next.
    const SeedPlan plan = seedPlan(std::max<std::int64_t>(*seed, 0), count, mode);

    std::optional<LocalStartingImage> startingImage;
    if (auto selection = currentStartingImage()) {
        double denoise = 0.6;
        if (const double* d = doubleValue(resolved, "denoise")) denoise = *d;
        startingImage = LocalStartingImage{selection->url, selection->name,
                                           LocalStartingImage::changeSteps(effectiveSteps(), denoise)};
    }
    // The selection and project are remembered because preparing an image takes place in the
    // background, and either may have changed by the time it ends.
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

    // With no image to prepare, the batch is queued before submit returns, and the seed moves on
    // only if every request was accepted.
    if (!startingImage) {
        if (enqueueAll(requests, projectID, outputSubfolder, std::nullopt, batchID))
            advanceSeed(before, mode, plan.next, modelAtSubmission, projectAtSubmission);
        return;
    }

    setPreparing(true);
    QPointer<LocalGenerationPanelModel> self(this);
    // All requests of the batch share the same starting image and size, so preparing it for the
    // first serves them all. front() requires the plan to have given at least one seed.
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
                // result() rethrows whatever the preparation threw, so failures arrive here as
                // exceptions and are turned into text.
                prepared = finished.result();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = StartingImageError::cannotPrepare().description();
            }
            // Its destructor runs after enqueueAll on the successful path, so enqueue must have
            // finished with the prepared file by the time it returns. The file is removed before
            // the flag is cleared, and the error_code form of remove keeps a failed removal from
            // throwing out of a destructor.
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
            // Placed after the cleanup object, so the file is still removed when the model no
            // longer exists.
            if (!self) return;
            if (failure) {
                self->setError(failure);
                return;
            }
            if (self->enqueueAll(requests, projectID, outputSubfolder, prepared, batchID))
                self->advanceSeed(before, mode, next, modelAtSubmission, projectAtSubmission);
        });
}

// Queues the requests in order and stops at the first that throws. Those already queued stay
// queued, and the false result keeps the caller from advancing the seed. Positions count from 1,
// so a batch of three is numbered 1, 2 and 3 of 3.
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
    // The form now belongs to another model or project, whose seed must not be overwritten by this
    // batch.
    if (selectedModelID_ != modelAtSubmission || projectID_ != projectAtSubmission) return;
    GenerationValues values = parameterValues_;
    const auto seedOf = [](const GenerationValues& v) -> std::optional<AnyCodableValue> {
        const auto it = v.find("seed");
        if (it == v.end()) return std::nullopt;
        return it->second;
    };
    // The seed moves on only if neither it nor its mode was edited since submission. If 7 was
    // submitted and the user typed 99 during preparation, 99 stays. A fixed seed, or a plan
    // without a next one, also leaves it unchanged.
    if (mode != SeedMode::fixed && next && seedOf(values) == seedOf(before) &&
        seedMode("seed", values, SeedMode::random) == mode)
        values["seed"] = AnyCodableValue(*next);
    setParameterValues(std::move(values));
}

}  // namespace vardel
