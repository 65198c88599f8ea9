#pragma once

// A prompt snippet of the prompt library: a titled text for a prompt field, its category and how
// often it was used.
//
// Threads: held and changed only in the main context on the GUI thread (the prompt library service
// and its popover). Like every record it is held and changed only on the thread of the object
// context that fetched or inserted it; other contexts' saves reach the main context's copy on the
// GUI thread (mergeChanges).

#include "Vardel/store/engine/managed_object.h"

namespace vardel {

class PromptSnippetEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "PromptSnippetEntity";
    enum Attribute { aId, aTitle, aBody, aCategory, aTargetField, aCreatedAt, aUpdatedAt, aUsageCount };
    static const EntityDescription& description();
    PromptSnippetEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit PromptSnippetEntity(std::vector<Value> row);

    std::string title() const { return text(aTitle); }
    void setTitle(std::string_view v) { setText(aTitle, v); }
    std::string body() const { return text(aBody); }
    void setBody(std::string_view v) { setText(aBody, v); }
    std::optional<std::string> category() const { return optionalText(aCategory); }
    void setCategory(const std::optional<std::string>& v) { setOptionalText(aCategory, v); }
    std::optional<std::string> targetField() const { return optionalText(aTargetField); }
    void setTargetField(const std::optional<std::string>& v) { setOptionalText(aTargetField, v); }
    std::optional<QDateTime> createdAt() const { return date(aCreatedAt); }
    void setCreatedAt(const std::optional<QDateTime>& v) { setDate(aCreatedAt, v); }
    std::optional<QDateTime> updatedAt() const { return date(aUpdatedAt); }
    void setUpdatedAt(const std::optional<QDateTime>& v) { setDate(aUpdatedAt, v); }
    std::int32_t usageCount() const { return static_cast<std::int32_t>(integer(aUsageCount)); }
    void setUsageCount(std::int32_t v) { setInteger(aUsageCount, v); }

protected:
    void awakeFromInsert() override;
};

}  // namespace vardel
