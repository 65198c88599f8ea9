/*
 * Works out the request's values that depend on one another. The negative prompt goes through
 * effectiveGuidance and denoise through effectiveImageStrength, so a value that does not apply
 * takes its dependent with it.
 */
#include "Vardel/local/local_generation_request.h"

#include <algorithm>

namespace vardel {

std::optional<double> LocalGenerationRequest::effectiveGuidance() const {
    if (!model.controls.guidance || !guidance) return std::nullopt;
    return guidance;
}

std::optional<std::string> LocalGenerationRequest::effectiveNegativePrompt() const {
    if (!effectiveGuidance() || !negativePrompt) return std::nullopt;
    // An empty string counts as blank too, since all_of holds for an empty range.
    const bool blank = std::all_of(negativePrompt->begin(), negativePrompt->end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    if (blank) return std::nullopt;
    return negativePrompt;
}

std::optional<double> LocalGenerationRequest::effectiveImageStrength() const {
    if (!startingImage) return std::nullopt;
    return LocalStartingImage::imageStrength(steps, startingImage->change);
}

std::optional<double> LocalGenerationRequest::denoise() const {
    if (!effectiveImageStrength()) return std::nullopt;
    // Changing 3 of 4 steps gives 0.75. The check above also guarantees a starting image to read
    // from.
    return static_cast<double>(startingImage->change) / std::max(steps, 1);
}

std::string LocalGenerationRequest::modelRepository() const {
    if (const auto* c = model.catalogOrigin()) return c->source.repository;
    if (const auto* f = ImportableModelFamily::familyWithID(model.id)) return f->officialRepository;
    return model.id;
}

std::string LocalGenerationRequest::modelRevision() const {
    if (const auto* c = model.catalogOrigin()) return c->source.revision;
    // A model with no catalogue origin is taken to be an imported one.
    return model.importedOrigin()->contentDigest;
}

std::string LocalGenerationRequest::modelRevisionText() const { return modelRepository() + "@" + modelRevision(); }

}  // namespace vardel
