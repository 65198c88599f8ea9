#pragma once

// A window's job run over a generation service, behind a small interface of its own for the
// service tests.

#include <QUuid>

#include <memory>
#include <string>
#include <vector>

namespace vardel {
class GenerationService;
class LocalUpscaleService;
}

namespace vardel::test {

struct JobRunProbe {
    virtual ~JobRunProbe() = default;
    // The output paths announced as finished upscales, in order.
    virtual std::vector<std::string> announced() const = 0;
    // The pill's text of the run ("" for none).
    virtual std::string pill() const = 0;
};

std::unique_ptr<JobRunProbe> followJobRuns(GenerationService& generation, LocalUpscaleService& upscales, QUuid project);

}  // namespace vardel::test
