#pragma once

#include "Vardel/store/managed_object.h"

namespace vardel {

class CollectionEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "CollectionEntity";
    enum Attribute { aId, aName, aCreatedAt, aProject };
    static const EntityDescription& description();
    CollectionEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit CollectionEntity(std::vector<Value> row);

    std::string name() const { return text(aName); }
    void setName(std::string_view v) { setText(aName, v); }
    std::optional<QDateTime> createdAt() const { return date(aCreatedAt); }
    void setCreatedAt(const std::optional<QDateTime>& v) { setDate(aCreatedAt, v); }

protected:
    void awakeFromInsert() override;
};

}  // namespace vardel
