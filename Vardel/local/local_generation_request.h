#pragma once

// What the generation panel asks of local generation for one image, and the values derived from
// it that the job's values, the worker request and the result's metadata share.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/local/local_starting_image.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

struct LocalGenerationRequest {
    LocalModelDescriptor model;
    std::filesystem::path modelDirectory;
    std::string prompt;
    std::int64_t seed = 0;
    int width = 0;
    int height = 0;
    int steps = 0;
    std::optional<LocalStartingImage> startingImage;
    std::optional<double> guidance;
    std::optional<std::string> negativePrompt;

    friend bool operator==(const LocalGenerationRequest&, const LocalGenerationRequest&) = default;

    // The guidance when the model has a guidance control and the request a value.
    std::optional<double> effectiveGuidance() const;
    // The negative prompt as entered, when there is an effective guidance and it is not blank.
    std::optional<std::string> effectiveNegativePrompt() const;
    // (steps − change + 0.5) ÷ steps with a starting image, at least 2 steps and 1 ≤ change < steps.
    std::optional<double> effectiveImageStrength() const;
    // change ÷ steps (steps below 1 counted as 1), with an effective image strength.
    std::optional<double> denoise() const;
    // "<repository>@<revision>" of a catalogue model, "<official repository or id>@<content digest>"
    // of an imported one.
    std::string modelRevisionText() const;
    std::string modelRepository() const;
    std::string modelRevision() const;
};

}  // namespace vardel
