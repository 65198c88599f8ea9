// Insert defaults and derived values of the smaller entities.
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/store/schema/saved_view_entity.h"

namespace vardel {

void ProjectEntity::awakeFromInsert() {
    ManagedObject::awakeFromInsert();
    // The getter gives an empty string for an unset bookmark too; this puts a value in the
    // attribute itself.
    setFolderBookmark(std::string());
}

void CollectionEntity::awakeFromInsert() {
    ManagedObject::awakeFromInsert();
    setCreatedAt(QDateTime::currentDateTimeUtc());
}

void SavedViewEntity::awakeFromInsert() {
    ManagedObject::awakeFromInsert();
    setCreatedAt(QDateTime::currentDateTimeUtc());
}

void PromptSnippetEntity::awakeFromInsert() {
    ManagedObject::awakeFromInsert();
    // One clock reading serves both dates, so a new snippet has equal creation and update times.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setCreatedAt(now);
    setUpdatedAt(now);
}

// Leaves the id and project alone: jobID and projectID are not read here. Absent optionals are
// passed on as well, so a repeated call replaces earlier values.
void GenerationHistoryEntity::update(const GenerationRecord& r) {
    setDate(aCreatedAt, r.createdAt);
    setDate(aCompletedAt, r.completedAt);
    setOptionalText(aTemplateID, r.templateID);
    setText(aTemplateName, r.templateName);
    setText(aProvider, r.provider);
    setOptionalText(aPromptSummary, r.promptSummary);
    std::optional<std::string> json;
    if (r.resolvedValues) {
        // dump() throws on a string that is not valid UTF-8; the row is then written without
        // parameters and keeps its other values.
        try {
            json = nlohmann::json(*r.resolvedValues).dump();
        } catch (const nlohmann::json::exception&) {
            json.reset();
        }
    }
    setBytes(aParametersJSON, json);
    setTextList(aOutputPaths, r.outputPaths);
    setOptionalText(aOutputSubfolder, r.outputSubfolder);
    setText(aStatus, r.status);
    setOptionalText(aErrorMessage, r.errorMessage);
}

std::optional<std::map<std::string, AnyCodableValue>> GenerationHistoryEntity::parameters() const {
    const auto data = parametersJSON();
    if (!data) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which is not an object either.
    // So "[1]" and broken JSON both give none, while "{}" gives an empty map.
    const auto json = nlohmann::json::parse(*data, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    std::map<std::string, AnyCodableValue> out;
    for (auto it = json.begin(); it != json.end(); ++it) out.emplace(it.key(), it.value());
    return out;
}

// Cancellation has two forms: status "cancelled", or "failed" with exactly the message
// "Cancelled". The comparison is case-sensitive.
bool GenerationHistoryEntity::isCancelled() const {
    const std::string s = status();
    return s == "cancelled" || (s == "failed" && errorMessage() == std::optional<std::string>("Cancelled"));
}

}  // namespace vardel
