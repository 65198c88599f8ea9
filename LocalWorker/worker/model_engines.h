#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "LocalWorker/worker/local_model_family.h"
#include "LocalWorker/worker/worker_engine.h"

namespace lumagen {

// Raised when a model pipeline is not part of this build of the worker.
struct EngineUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The model engine of a family for real (non-simulated) runs. This build carries no model
// pipelines yet: the engine it returns reports EngineUnavailable when asked to load.
std::unique_ptr<WorkerEngine> makeModelEngine(LocalModelFamily family);

}  // namespace lumagen
