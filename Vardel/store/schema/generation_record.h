#pragma once

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QUuid>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

// A JSON value (string, integer, double, Boolean, array or object), as the ComfyUI client passes
// template values around.
using AnyCodableValue = nlohmann::json;

// One generation run, for the history.
struct GenerationRecord {
    QUuid projectID;
    // The job the run was; its row takes this id, so that the job's result can be found by it.
    std::optional<QUuid> jobID;
    QDateTime createdAt;
    std::optional<QDateTime> completedAt;
    std::optional<std::string> templateID;
    std::string templateName;
    std::string provider;
    std::optional<std::string> promptSummary;
    std::optional<std::map<std::string, AnyCodableValue>> resolvedValues;
    std::vector<std::string> outputPaths;
    std::optional<std::string> outputSubfolder;
    std::string status;
    std::optional<std::string> errorMessage;
};

}  // namespace vardel
