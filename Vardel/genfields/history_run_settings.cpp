/*
 * Turns the parameters text of a stored run back into form values, all or nothing: one value that
 * fails to decode discards the whole result. The overload for an entity just passes its columns to
 * the other.
 */
#include "Vardel/genfields/history_run_settings.h"

#include "Vardel/store/schema/generation_history_entity.h"

#include <nlohmann/json.hpp>

namespace vardel {

std::optional<HistoryRunSettings> decodedHistorySettings(const std::optional<std::string>& parametersJSON,
                                                         const std::string& provider,
                                                         const std::optional<std::string>& templateID,
                                                         const std::string& templateName) {
    if (!parametersJSON) return std::nullopt;
    GenerationValues values;
    try {
        const nlohmann::json json = nlohmann::json::parse(*parametersJSON);
        // Valid JSON such as [1] or 5 parses without an error, so the type needs its own check.
        if (!json.is_object()) return std::nullopt;
        for (const auto& [key, value] : json.items()) values.emplace(key, comfyui::AnyCodableValue::fromJSON(value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (values.empty()) return std::nullopt;
    // An unknown provider leaves backend empty but still yields settings, so the values of such a
    // run stay usable.
    return HistoryRunSettings{generationBackendFromDisplayName(provider), templateID, templateName, std::move(values)};
}

std::optional<HistoryRunSettings> decodedSettings(const GenerationHistoryEntity& entry) {
    return decodedHistorySettings(entry.parametersJSON(), entry.provider(), entry.templateID(), entry.templateName());
}

}  // namespace vardel
