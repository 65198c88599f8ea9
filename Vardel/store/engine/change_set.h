#pragma once

#include <QMetaType>
#include <QUuid>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vardel {

struct PreparedChanges;

// What one committed save changed, per entity name.
struct EntityChanges {
    std::vector<QUuid> inserted;
    // Updated records with the names of the attributes and relationships that changed.
    std::vector<std::pair<QUuid, std::vector<std::string>>> updated;
    // For inserted and updated records with a "project": the record's id and the project's id it
    // has after the save, so that listeners need not read it back. A record may be missing here
    // (no project, or a save that did not note it).
    std::vector<std::pair<QUuid, QUuid>> owners;
    std::vector<QUuid> deleted;
    // For deleted records with a "project": the record's id and the project's id it belonged to
    // (also for records deleted together with their project).
    std::vector<std::pair<QUuid, QUuid>> deletedOwners;
};

struct ChangeSet {
    std::map<std::string, EntityChanges> entities;
    // The context that saved; lets a context skip its own saves.
    const void* source = nullptr;
    // What the saving thread worked out for the GUI thread's listeners; absent on change sets
    // made by hand, which are then worked out where they are taken in.
    std::shared_ptr<const PreparedChanges> prepared;

    bool empty() const { return entities.empty(); }
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::ChangeSet)
