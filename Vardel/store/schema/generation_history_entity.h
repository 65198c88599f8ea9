#pragma once

// One generation job of a project's history: its template and provider, a summary of its prompt,
// its parameters as JSON, its outputs, its status and error, and when it was made and completed.
//
// Threads: held and changed in the main context on the GUI thread (the generation history service
// as jobs start and end, the history panel); a project's deletion in a background context removes
// its history with it. Like every record it is held and changed only on the thread of the object
// context that fetched or inserted it; other contexts' saves reach the main context's copy on the
// GUI thread (mergeChanges).

#include "Vardel/store/schema/generation_record.h"
#include "Vardel/store/engine/managed_object.h"

namespace vardel {

class GenerationHistoryEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "GenerationHistoryEntity";
    enum Attribute { aId, aCreatedAt, aCompletedAt, aTemplateID, aTemplateName, aProvider, aPromptSummary,
                     aParametersJSON, aOutputPaths, aOutputSubfolder, aStatus, aErrorMessage, aProject };
    static const EntityDescription& description();
    GenerationHistoryEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit GenerationHistoryEntity(std::vector<Value> row);

    std::optional<QDateTime> createdAt() const { return date(aCreatedAt); }
    std::optional<QDateTime> completedAt() const { return date(aCompletedAt); }
    std::optional<std::string> templateID() const { return optionalText(aTemplateID); }
    std::string templateName() const { return text(aTemplateName); }
    std::string provider() const { return text(aProvider); }
    std::optional<std::string> promptSummary() const { return optionalText(aPromptSummary); }
    std::optional<std::string> parametersJSON() const { return bytes(aParametersJSON); }
    std::vector<std::string> outputPaths() const { return textList(aOutputPaths); }
    std::optional<std::string> outputSubfolder() const { return optionalText(aOutputSubfolder); }
    std::string status() const { return text(aStatus); }
    void setStatus(std::string_view v) { setText(aStatus, v); }
    std::optional<std::string> errorMessage() const { return optionalText(aErrorMessage); }
    void setErrorMessage(const std::optional<std::string>& v) { setOptionalText(aErrorMessage, v); }

    // Writes the row from a record; the caller links the project.
    void update(const GenerationRecord& record);
    // The template values of parametersJSON; none when absent or not a JSON object.
    std::optional<std::map<std::string, AnyCodableValue>> parameters() const;
    bool isCancelled() const;
};

}  // namespace vardel
