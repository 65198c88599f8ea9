// The ComfyUI batch of a Generate press: one job per image, one after another, each image with its
// own seed by its seed mode, and the seeds of the form moved on afterwards unless the user changed
// them meanwhile.

#include "Vardel/genpanel/comfyui_panel_backend.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/template_levels.h"

#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>

#include <limits>

namespace vardel {

namespace {

using comfyui::AnyCodableValue;

enum class Mode { fixed, random, increment, decrement };

// A missing mode, one that is not a text, or any other text is random.
Mode modeOf(const GenerationValues& values, const std::string& id) {
    // The mode sits in the same map as the seed, under the seed's id with "_mode" added: the mode
    // of "seed" is in "seed_mode".
    const auto it = values.find(id + "_mode");
    const std::string* text = it == values.end() ? nullptr : it->second.asString();
    if (!text) return Mode::random;
    if (*text == "fixed") return Mode::fixed;
    if (*text == "increment") return Mode::increment;
    if (*text == "decrement") return Mode::decrement;
    return Mode::random;
}

// The largest value is followed by 0, as adding one to it would overflow.
std::int64_t plusOne(std::int64_t seed) { return seed == std::numeric_limits<std::int64_t>::max() ? 0 : seed + 1; }

struct SeedParameter {
    std::string id;
    // Read once at the start, so changing the mode in the form does not affect a running batch.
    Mode mode;
};

// The seeds of the next image from the values the last one was sent with.
void advance(GenerationValues& working, const GenerationValues& sent, const std::vector<SeedParameter>& seeds, bool isLast) {
    for (const SeedParameter& seed : seeds) {
        const auto it = sent.find(seed.id);
        // A seed that is missing or not an integer counts as 0, so increment then gives 1.
        const std::int64_t used = it != sent.end() && it->second.asInt() ? *it->second.asInt() : 0;
        std::int64_t next = used;
        switch (seed.mode) {
        case Mode::fixed:
            // Fixed is about the form. Within a batch the seed still moves: 7 with three images
            // gives 7, 8 and 9, and the form keeps 7 because the write-back skips this mode.
            if (isLast) continue;
            next = plusOne(used);
            break;
        case Mode::random:
            // Shifting 64 random bits by 33 leaves 31, a value from 0 to 2147483647.
            next = static_cast<std::int64_t>(QRandomGenerator::system()->generate64() >> 33);
            break;
        case Mode::increment:
            next = plusOne(used);
            break;
        case Mode::decrement:
            // Stops at 0: 5 gives 4, while 1 and 0 both give 0.
            next = used - 1 > 0 ? used - 1 : 0;
            break;
        }
        working[seed.id] = AnyCodableValue(next);
    }
}

const AnyCodableValue* lookup(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

bool sameEntry(const AnyCodableValue* a, const AnyCodableValue* b) {
    // Two missing entries are equal; a missing and a present one are not.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace

// State of one batch, shared by its callbacks. Template and values are copies, so edits in the
// form do not reach images still to be sent. working moves on after each image, while atStart
// stays as it was for comparison.
struct ComfyUIBatchRun {
    WorkflowTemplate workflowTemplate;
    GenerationValues working;
    GenerationValues atStart;
    std::vector<SeedParameter> seeds;
    QUuid projectID;
    std::optional<std::string> outputSubfolder;
    std::optional<comfy::StartingImageSource> startingImage;
    std::shared_ptr<StartingImageUploads> uploads = std::make_shared<StartingImageUploads>();
    QUuid batchID = QUuid::createUuid();
    int size = 1;
    int next = 1;
    std::shared_ptr<QPromise<void>> promise = std::make_shared<QPromise<void>>();
};

void GenerationPanelViewModel::runComfyUIBatch(QUuid projectID, std::optional<std::string> outputSubfolder, int count) {
    const WorkflowTemplate* t = selectedTemplate();
    // A press while a batch runs is ignored without a message. The checks below come before any
    // batch state is set, so a refused press leaves no submitting flag behind.
    if (!t || comfyUIIsSubmitting_) return;
    if (auto inverted = invertedRangeMessage(*t)) {
        setError(std::move(inverted));
        return;
    }
    TemplateMessages messages = t->valueErrors(parameterValues_);
    if (comfyUI_->isConnected())
        for (auto& [id, message] : t->validationErrors(parameterValues_, *comfyUI_->modelLists())) messages[id] = message;
    validationErrors_ = std::move(messages);
    if (!validationErrors_.empty()) {
        emit changed();
        return;
    }
    if (auto problem = startingImageProblem()) {
        setError(std::move(problem));
        return;
    }
    auto run = std::make_shared<ComfyUIBatchRun>();
    run->workflowTemplate = *t;
    run->working = parameterValues_;
    run->atStart = parameterValues_;
    for (const TemplateParameter& p : t->parameters)
        if (p.type.kind() == ParameterType::Kind::seed) run->seeds.push_back({p.id, modeOf(parameterValues_, p.id)});
    run->projectID = projectID;
    run->outputSubfolder = std::move(outputSubfolder);
    run->startingImage = comfyUIStartingImage();
    run->size = std::max(1, count);
    run->promise->start();
    batch_ = run->promise->future();
    comfyUIIsSubmitting_ = true;
    error_.reset();
    emit changed();

    // Turns null when the view model is destroyed, which a pending submission may outlive.
    QPointer<GenerationPanelViewModel> self(this);
    auto writeBack = [self, run] {
        if (!self) return;
        // Only into the template the batch ran on, and only seeds the user left alone.
        if (self->selectedTemplateID_ == run->workflowTemplate.id) {
            GenerationValues values = self->parameterValues_;
            for (const SeedParameter& seed : run->seeds) {
                if (seed.mode == Mode::fixed) continue;
                const AnyCodableValue* advanced = lookup(run->working, seed.id);
                if (!advanced) continue;
                // Increment from 7 over three images leaves 10 in working. The form gets 10 if it
                // still holds 7; a 50 typed meanwhile stays.
                if (!sameEntry(lookup(values, seed.id), lookup(run->atStart, seed.id))) continue;
                if (modeOf(values, seed.id) != seed.mode) continue;
                values[seed.id] = *advanced;
            }
            self->parameterValues_ = std::move(values);
            if (!self->isRestoring_) {
                self->validationErrors_.clear();
                self->scheduleSave();
            }
        }
        self->comfyUIIsSubmitting_ = false;
        emit self->changed();
        // Finished last, so whoever waits on batch_ finds the seeds written and the flag cleared.
        run->promise->finish();
    };
    // The function holds a pointer to itself, which keeps it alive between images. The ends of the
    // batch set it to nullptr to break that ring.
    auto step = std::make_shared<std::function<void()>>();
    *step = [self, run, step, writeBack] {
        if (!self) {
            // Comes before the reset, which destroys this function together with the run it
            // captured.
            run->promise->finish();
            *step = nullptr;
            return;
        }
        ComfyUIService::Submission submission{run->workflowTemplate, run->working,  run->projectID,
                                              run->outputSubfolder,  run->startingImage, run->uploads,
                                              run->batchID,          run->size,      run->next};
        self->comfyUI_->submit(std::move(submission), [self, run, step, writeBack](ComfyUIService::SubmissionOutcome outcome) {
            if (!self) {
                run->promise->finish();
                *step = nullptr;
                return;
            }
            if (!outcome.result) {
                self->error_ = localizedDescription(outcome.error);
                *step = nullptr;
                // Images sent before the failure still count: if the second of three fails, a seed
                // that is not fixed moves to the value tried for that one. The changed signal in
                // writeBack also announces the error.
                writeBack();
                return;
            }
            const bool isLast = run->next >= run->size;
            // Goes on from the seeds the service reports back, not from those in working.
            advance(run->working, outcome.result->resolvedValues, run->seeds, isLast);
            if (isLast) {
                *step = nullptr;
                writeBack();
                return;
            }
            ++run->next;
            (*step)();
        });
    };
    (*step)();
}

}  // namespace vardel
