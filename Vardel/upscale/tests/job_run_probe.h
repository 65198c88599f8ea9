#pragma once

// A window's job run over a generation service, for tests whose translation unit cannot include
// the job run's header beside the local generation's (both name a type ImageSize).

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
