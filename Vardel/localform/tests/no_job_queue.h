#pragma once

// A local job queue for the views that submit nothing (the settings pane, the form's parts alone):
// preparing gives nothing, and an enqueue is a fault of the test.

#include "Vardel/localform/local_job_queue.h"

#include <stdexcept>

namespace vardel::test {

class NoJobQueue : public LocalJobQueue {
public:
    QFuture<std::optional<std::filesystem::path>> prepareStartingImage(const LocalGenerationRequest&) override {
        return {};
    }
    GenerationJob enqueue(const LocalGenerationRequest&, const QUuid&, const std::optional<std::string>&,
                          const std::optional<std::filesystem::path>&, const QUuid&, int, int) override {
        throw std::logic_error("not used");
    }
};

}  // namespace vardel::test
