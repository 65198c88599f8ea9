#pragma once

// The settings of a stored generation run, to run it again or to put them into the form: which
// backend made it, which template, and the values that were sent.

#include "Vardel/generation/generation_backend_id.h"
#include "Vardel/generation/generation_job.h"

#include <optional>
#include <string>

namespace vardel {

class GenerationHistoryEntity;

struct HistoryRunSettings {
    std::optional<GenerationBackendID> backend;  // none for a provider name that is not known
    std::optional<std::string> templateID;
    std::string templateName;
    GenerationValues values;  // never empty
    friend bool operator==(const HistoryRunSettings&, const HistoryRunSettings&) = default;
};

// None without parameters, with parameters that are not a JSON object of values, or with an
// empty object.
std::optional<HistoryRunSettings> decodedHistorySettings(const std::optional<std::string>& parametersJSON,
                                                         const std::string& provider,
                                                         const std::optional<std::string>& templateID,
                                                         const std::string& templateName);
std::optional<HistoryRunSettings> decodedSettings(const GenerationHistoryEntity& entry);

}  // namespace vardel
