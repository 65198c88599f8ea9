#pragma once

#include "Vardel/store/managed_object.h"

namespace vardel {

class SavedViewEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "SavedViewEntity";
    enum Attribute { aId, aName, aCreatedAt, aQueryData, aProject };
    static const EntityDescription& description();
    SavedViewEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit SavedViewEntity(std::vector<Value> row);

    std::string name() const { return text(aName); }
    void setName(std::string_view v) { setText(aName, v); }
    std::optional<QDateTime> createdAt() const { return date(aCreatedAt); }
    void setCreatedAt(const std::optional<QDateTime>& v) { setDate(aCreatedAt, v); }
    // The JSON of the saved query; decoding it belongs to the saved-view code.
    std::optional<std::string> queryData() const { return bytes(aQueryData); }
    void setQueryData(const std::optional<std::string>& v) { setBytes(aQueryData, v); }

protected:
    void awakeFromInsert() override;
};

}  // namespace vardel
