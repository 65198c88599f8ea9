#pragma once

// A tag: a name that media records hold through their to-many tags relationship.
//
// Threads: the main context's tags live on the GUI thread, where the tag service and the inspector
// add and remove them; the launch's merge of case-duplicate tags changes its own copies in a
// background task on the store's thread pool, and background reads count tags as values without
// holding records. Like every record it is held and changed only on the thread of the object
// context that fetched or inserted it; other contexts' saves reach the main context's copy on the
// GUI thread (mergeChanges).

#include "Vardel/store/engine/managed_object.h"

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
