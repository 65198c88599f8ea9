#pragma once

// The record the Details tab of the Generate inspector shows for the job or result on the canvas:
// the prompt, the template, the origin of an imported local model, the error of a failed run, a
// fixed list of labelled settings, the saved files, the creation date and the time taken.

#include "Vardel/workspace/history_grouping.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct GenerateJobDetails {
    struct Row {
        std::string label;
        std::string value;
        friend bool operator==(const Row&, const Row&) = default;
    };

    std::optional<std::string> prompt;
    std::string templateName;
    std::optional<std::string> originCaption;
    std::optional<std::string> error;
    std::vector<Row> rows;
    std::vector<std::string> outputs;
    std::optional<QDateTime> created;
    std::optional<QString> duration;

    static GenerateJobDetails of(const GenerationJob& job);
    static GenerateJobDetails of(const GenerationHistoryEntity& entry);

    // The value of the first row with that label.
    std::optional<std::string> rowValue(const std::string& label) const;

    friend bool operator==(const GenerateJobDetails&, const GenerateJobDetails&) = default;
};

// The caption and rows of a settings dictionary.
std::optional<std::string> originCaption(const GenerationValues& values);
std::vector<GenerateJobDetails::Row> detailRows(const GenerationValues& values);

}  // namespace vardel
