#pragma once

// What the generation service sends of usage statistics: one event per finished and per failed
// generation. The application's telemetry service implements it.

#include "Vardel/generation/generation_job.h"

namespace vardel {

class GenerationTelemetry {
public:
    enum class FailureCategory { backend, save };

    virtual ~GenerationTelemetry() = default;
    virtual void generationFinished(const GenerationJob& job) = 0;
    virtual void generationFailed(const GenerationJob& job, FailureCategory category) = 0;
};

}  // namespace vardel
