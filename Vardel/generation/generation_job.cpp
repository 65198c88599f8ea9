#include "Vardel/generation/generation_job.h"

#include <algorithm>

namespace vardel {

GenerationJobStatus GenerationJobStatus::running(int step, int total) {
    GenerationJobStatus status(Kind::running);
    status.step_ = step;
    status.total_ = total;
    return status;
}

GenerationJobStatus GenerationJobStatus::failed(std::string message) {
    GenerationJobStatus status(Kind::failed);
    status.message_ = std::move(message);
    return status;
}

std::vector<GenerationJob> GenerationJob::failures(const std::vector<GenerationJob>& jobs) {
    std::vector<GenerationJob> out;
    for (const auto& job : jobs)
        if (job.status.isFailure()) out.push_back(job);
    std::stable_sort(out.begin(), out.end(), [](const GenerationJob& a, const GenerationJob& b) {
        return a.outcomeSequence.value_or(0) < b.outcomeSequence.value_or(0);
    });
    return out;
}

}  // namespace vardel
