/*
 * Answers, from a context's pending changes or a change set's lists, whether media records are
 * concerned.
 */
#include "Vardel/store/schema/media_changes.h"

#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"

namespace vardel {

namespace BrowsingQueries {

bool hasUnsavedMediaChanges(const ObjectContext& context) {
    return context.hasChanges(MediaEntity::entityName);
}

// An entry whose three lists are all empty counts as untouched, as a missing entry does.
bool changeSetTouchesMedia(const ChangeSet& changes) {
    const auto it = changes.entities.find(std::string(MediaEntity::entityName));
    if (it == changes.entities.end()) return false;
    const auto& c = it->second;
    return !c.inserted.empty() || !c.updated.empty() || !c.deleted.empty();
}

}  // namespace BrowsingQueries

}  // namespace vardel
