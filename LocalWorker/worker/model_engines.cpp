#include "LocalWorker/worker/model_engines.h"

namespace lumagen {

namespace {

class UnavailableEngine : public WorkerEngine {
public:
    explicit UnavailableEngine(LocalModelFamily family) : family_(family) {}
    bool prepare(const LocalWorkerRequest&) override { return false; }
    void load(const LocalWorkerRequest&) override {
        throw EngineUnavailable("no model engine for '" + std::string(rawValue(family_)) + "' is built into this worker");
    }
    std::vector<std::uint8_t> generate(const LocalWorkerRequest&, const GenerationHooks&) override {
        throw EngineUnavailable("model not loaded");
    }

private:
    LocalModelFamily family_;
};

}  // namespace

std::unique_ptr<WorkerEngine> makeModelEngine(LocalModelFamily family) {
    return std::make_unique<UnavailableEngine>(family);
}

}  // namespace lumagen
