#pragma once

// The value types every generation backend shares with the generation service: one job with its
// status, the outputs a backend hands over for a finished job, and the notice of saved files.

#include "Vardel/generation/generation_backend_id.h"

#include "comfyui-client/any_codable_value.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vardel {

// Parameter id to value: the values of a template's form and of a job.
using GenerationValues = std::map<std::string, comfyui::AnyCodableValue>;

// The failure message that marks a cancelled job. Only this exact text counts.
inline constexpr std::string_view cancelledMessage = "Cancelled";

class GenerationJobStatus {
public:
    enum class Kind { queued, loadingModel, running, completed, failed };

    static GenerationJobStatus queued() { return GenerationJobStatus(Kind::queued); }
    static GenerationJobStatus loadingModel() { return GenerationJobStatus(Kind::loadingModel); }
    // Step 0 of total 0: started, no progress reported yet.
    static GenerationJobStatus running(int step, int total);
    static GenerationJobStatus completed() { return GenerationJobStatus(Kind::completed); }
    static GenerationJobStatus failed(std::string message);
    static GenerationJobStatus cancelled() { return failed(std::string(cancelledMessage)); }

    Kind kind() const { return kind_; }
    // Of running; 0 otherwise.
    int step() const { return step_; }
    int total() const { return total_; }
    // Of failed; empty otherwise.
    const std::string& message() const { return message_; }

    // Queued, loading its model or running.
    bool isLive() const { return kind_ == Kind::queued || kind_ == Kind::loadingModel || kind_ == Kind::running; }
    bool isRunning() const { return kind_ == Kind::running; }
    // Failed with exactly "Cancelled".
    bool isCancellation() const { return kind_ == Kind::failed && message_ == cancelledMessage; }
    // Failed with any other message.
    bool isFailure() const { return kind_ == Kind::failed && message_ != cancelledMessage; }

    friend bool operator==(const GenerationJobStatus&, const GenerationJobStatus&) = default;

private:
    explicit GenerationJobStatus(Kind kind) : kind_(kind) {}
    Kind kind_;
    int step_ = 0;
    int total_ = 0;
    std::string message_;
};

struct GenerationJob {
    QUuid id;
    GenerationBackendID backend = GenerationBackendID::comfyUI;
    std::string backendJobID;
    QUuid projectID;
    std::optional<std::string> outputSubfolder;
    std::string prompt;
    QDateTime createdAt;
    GenerationJobStatus status = GenerationJobStatus::queued();
    std::optional<double> secondsLeft;
    std::optional<double> estimatedSeconds;
    std::optional<std::string> templateID;
    std::string templateName;
    std::optional<GenerationValues> resolvedValues;
    std::optional<std::int64_t> outcomeSequence;
    std::optional<QUuid> batchID;
    int batchSize = 1;
    int batchIndex = 0;
    // Set while a live job's backend cannot reach where the job runs and waits to get it back
    // ("Waiting for ComfyUI…", "Local generation is not responding"); shown in place of the job's
    // progress.
    std::optional<std::string> waitingText;

    friend bool operator==(const GenerationJob&, const GenerationJob&) = default;

    // The failed jobs that were not cancelled, oldest outcome first (no sequence counts as 0).
    static std::vector<GenerationJob> failures(const std::vector<GenerationJob>& jobs);
};

// One finished image handed from a backend to the service: the bytes in memory, or a file the
// backend already wrote into a staging folder (moved into the project, or deleted).
struct GeneratedOutput {
    using Contents = std::variant<QByteArray, std::filesystem::path>;

    std::string filename;  // as the backend proposes it; cleaned before use
    Contents contents;

    const std::filesystem::path* stagedFile() const { return std::get_if<std::filesystem::path>(&contents); }
    const QByteArray* data() const { return std::get_if<QByteArray>(&contents); }
};

struct SavedGenerationOutputs {
    QUuid projectID;
    std::vector<std::string> relativePaths;  // "/"-separated, relative to the project folder
    std::optional<QUuid> jobID;

    friend bool operator==(const SavedGenerationOutputs&, const SavedGenerationOutputs&) = default;
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::SavedGenerationOutputs)
