#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "LocalWorker/worker/local_model_family.h"
#include "LocalWorker/worker/worker_configuration.h"
#include "LocalWorker/worker/worker_engine.h"

namespace lumagen {

// Raised when a model pipeline is not part of this build of the worker.
struct EngineUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The model engine of a family for real (non-simulated) runs. Z-Image Turbo and Base run on the
// Z-Image pipeline when this build has it: "VARDEL_WORKER_THREADS" (a positive integer) sets the
// tensor layer's threads, every processor otherwise; "VARDEL_WORKER_ZIMAGE_ARCHITECTURE" "tiny"
// selects the small test model of the same structure, "production-unpinned-tokenizer" the released
// shapes with any tokenizer (the benchmarks' random folder). FLUX.2 klein 4B and 9B run on the klein
// pipeline when this build has it, with the same thread setting; "VARDEL_WORKER_KLEIN_ARCHITECTURE"
// "tiny" selects its small test model. Families without a pipeline in this build get
// an engine that reports EngineUnavailable when asked to load.
std::unique_ptr<WorkerEngine> makeModelEngine(LocalModelFamily family, const Environment& environment);

}  // namespace lumagen
