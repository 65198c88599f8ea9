#pragma once

#include "Vardel/store/managed_object.h"

namespace vardel {

class TagEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "TagEntity";
    enum Attribute { aId, aName };
    static const EntityDescription& description();
    TagEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit TagEntity(std::vector<Value> row);

    std::string name() const { return text(aName); }
    void setName(std::string_view v) { setText(aName, v); }
};

}  // namespace vardel
