#pragma once

#include <QMetaType>
#include <QUuid>

#include <map>
#include <string>
#include <vector>

namespace vardel {

// What one committed save changed, per entity name.
struct EntityChanges {
    std::vector<QUuid> inserted;
    // Updated records with the names of the attributes and relationships that changed.
    std::vector<std::pair<QUuid, std::vector<std::string>>> updated;
    std::vector<QUuid> deleted;
};

struct ChangeSet {
    std::map<std::string, EntityChanges> entities;
    // The context that saved; lets a context skip its own saves.
    const void* source = nullptr;

    bool empty() const { return entities.empty(); }
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::ChangeSet)
