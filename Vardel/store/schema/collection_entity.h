#pragma once

// A collection: a named set of a project's media, made by the user.
//
// Threads: held and changed in the main context on the GUI thread (the collection service, the
// sidebar, the project window's menus); a project's deletion in a background context removes its
// collections with it. Like every record it is held and changed only on the thread of the object
// context that fetched or inserted it; other contexts' saves reach the main context's copy on the
// GUI thread (mergeChanges).

#include "Vardel/store/engine/managed_object.h"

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
